#pragma once

#include "store/schema.h"
#include "store/value.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace zorv {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void reset();
    void bindNull(int index);
    void bind(int index, std::int64_t v);
    void bind(int index, double v);
    void bind(int index, const std::string& v);
    void bindBlob(int index, const void* data, size_t size);
    // Binds a field value in its stored form.
    void bindValue(int index, const Value& v, FieldType type);
    // Binds a value whose type comes from the value itself (query arguments).
    void bindAny(int index, const Value& v);
    bool step(); // true while a row is available

    int columnCount() const;
    bool isNull(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // Valid until the next step or reset.
    std::string_view textView(int col) const;
    // Reads a column written by bindValue back into the field's value type.
    Value value(int col, FieldType type) const;
    const std::string& sql() const { return sql_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

// One SQLite connection, with its prepared statements cached by text.
class Connection {
public:
    enum class Mode { ReadWrite, ReadOnly };
    Connection(const std::string& path, Mode mode = Mode::ReadWrite);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    Statement& prepare(const std::string& sql);
    void exec(const std::string& sql);
    std::string errorMessage() const;
    int changes() const;

private:
    sqlite3* db_ = nullptr;
    std::string path_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// The store file: identity, primary-key counters and schema, shared by every context over it.
class PersistentStore {
public:
    static constexpr int SchemaVersion = 1;

    // Opens the store at path, creating the file (and its folder) with the full layout when it does
    // not exist. Throws StoreError naming the path when the file is not a store, is locked, or the
    // folder cannot be written; a file that is refused is left untouched.
    static std::shared_ptr<PersistentStore> open(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& identifier() const { return identifier_; }

    // Object URIs: "x-coredata://" + identifier + "/" + entity + "/p" + pk.
    std::string uriFor(const ObjectID& id) const;
    // Parses an object URI of this store; a null id when the text names no entity of this store.
    ObjectID parseURI(std::string_view uri) const;

private:
    PersistentStore() = default;
    std::string path_;
    std::string identifier_;
};

} // namespace zorv
