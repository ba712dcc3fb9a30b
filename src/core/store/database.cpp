/*
 * Wraps SQLite for the store: statements are prepared, bound, stepped and read through
 * `Statement`, and `Connection` owns one database handle and reuses prepared statements keyed by
 * their SQL text. Values are converted to and from SQLite by declared field type. A decimal is
 * stored as an integer, a double or its text in a BLOB, depending on its digit count.
 * `PersistentStore::open` checks or creates the file and its schema on a short-lived handle,
 * refuses newer schemas, reads the store identifier and switches the file to WAL. The identifier
 * then appears in record URIs built and parsed by the two functions at the end.
 */
#include "store/database.h"

#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zorv {

namespace {

// A null handle means SQLite could not even allocate one, so there is no message to ask it for.
[[noreturn]] void fail(sqlite3* db, const std::string& what)
{
    throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Decimals of up to 15 significant digits round-trip exactly through a double, so they are
// stored as numbers; longer ones are kept as their text in a BLOB, which SQLite leaves
// unconverted yet still reads as a number in sums.
constexpr int ExactDoubleDigits = 15;

// Printing with 15 significant digits undoes the binary rounding of a stored REAL: 0.1 comes back
// as the text "0.1" rather than 0.1000000000000000055…. Text that `fromString` rejects yields NaN.
Decimal decimalFromDouble(double d)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    auto parsed = Decimal::fromString(buf);
    return parsed ? *parsed : Decimal::notANumber();
}

} // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db), sql_(sql)
{
    // On failure the SQL text goes into the error, which is what identifies the faulty query.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db, "cannot prepare \"" + sql + "\"");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::reset()
{
    // Clearing the bindings as well as rewinding means a statement reused from the connection's
    // cache starts with every parameter NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }
void Statement::bind(int index, std::int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
void Statement::bind(int index, double v) { sqlite3_bind_double(stmt_, index, v); }
void Statement::bind(int index, const std::string& v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed before the
    // statement is stepped.
    sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void Statement::bindBlob(int index, const void* data, size_t size)
{
    // SQLite binds NULL when given a null pointer, so an empty buffer passes "" to store a
    // zero-length BLOB instead.
    sqlite3_bind_blob(stmt_, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
}

// Coerces by the field's declared type rather than by the value's alternative. A null value binds
// NULL for every type.
void Statement::bindValue(int index, const Value& v, FieldType type)
{
    if (zorv::isNull(v)) {
        bindNull(index);
        return;
    }
    switch (type) {
    case FieldType::Decimal: {
        Decimal d;
        if (auto p = std::get_if<Decimal>(&v))
            d = *p;
        else if (auto n = numericValue(v))
            d = Decimal::fromDouble(*n);
        // An unrepresentable decimal is stored as NULL.
        if (d.isNaN()) {
            bindNull(index);
        } else if (d.significantDigits() <= ExactDoubleDigits) {
            std::string s = d.toString();
            std::int64_t i = 0;
            auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
            if (ec == std::errc() && ptr == s.data() + s.size())
                bind(index, i);
            else
                bind(index, d.toDouble());
        } else {
            // Beyond 15 digits a double would lose precision, so the exact text is kept; `value`
            // reads it back via `fromString` because the column type is BLOB.
            std::string s = d.toString();
            bindBlob(index, s.data(), s.size());
        }
        return;
    }
    case FieldType::Float:
        // A value `numericValue` cannot read is stored as 0.
        bind(index, storedFloat(numericValue(v).value_or(0)));
        return;
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::Boolean:
        // An `int64_t` alternative binds unchanged. Anything else is cast, which truncates toward
        // zero, and binds 0 when it has no numeric reading.
        if (auto i = std::get_if<std::int64_t>(&v))
            bind(index, *i);
        else
            bind(index, static_cast<std::int64_t>(numericValue(v).value_or(0)));
        return;
    case FieldType::Date:
        // Dates are stored as plain numbers; `value` turns the REAL back into `Date{seconds}`.
        bind(index, numericValue(v).value_or(0));
        return;
    case FieldType::String:
        if (auto s = std::get_if<std::string>(&v))
            bind(index, *s);
        else
            bind(index, describe(v));
        return;
    case FieldType::Bytes:
        if (auto b = std::get_if<Bytes>(&v))
            bindBlob(index, b->data(), b->size());
        else if (auto s = std::get_if<std::string>(&v))
            bindBlob(index, s->data(), s->size());
        else
            bindNull(index);
        return;
    }
}

// Binds by the value's own alternative, with no field type. Booleans become 0 or 1, dates their
// seconds, and decimals follow the same three-way rule as `bindValue`.
void Statement::bindAny(int index, const Value& v)
{
    struct B {
        Statement& s;
        int i;
        void operator()(std::monostate) { s.bindNull(i); }
        void operator()(bool b) { s.bind(i, std::int64_t(b ? 1 : 0)); }
        void operator()(std::int64_t v) { s.bind(i, v); }
        void operator()(double v) { s.bind(i, v); }
        void operator()(const Decimal& d) { s.bindValue(i, d, FieldType::Decimal); }
        void operator()(const std::string& v) { s.bind(i, v); }
        void operator()(const Date& d) { s.bind(i, d.seconds); }
        void operator()(const Bytes& b) { s.bindBlob(i, b.data(), b.size()); }
    };
    std::visit(B{*this, index}, v);
}

bool Statement::step()
{
    // Returns true for each row and false once the statement is done. Errors throw, carrying the
    // message taken before the reset that leaves the cached statement usable again.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw StoreError(message);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const
{
    // Calls `column_text` before `column_bytes`, so the length matches the converted text and
    // embedded NULs are kept. A NULL column yields an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::string_view Statement::textView(int col) const
{
    // The view points into SQLite's buffer and is valid only until the next step, reset or type
    // conversion of that column.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}

Value Statement::value(int col, FieldType type) const
{
    int stype = sqlite3_column_type(stmt_, col);
    // A NULL column reads as the empty Value whatever the field type.
    if (stype == SQLITE_NULL)
        return {};
    switch (type) {
    case FieldType::String: return text(col);
    case FieldType::Boolean: return int64(col) != 0;
    case FieldType::Int32:
    case FieldType::Int64: return int64(col);
    case FieldType::Float: return storedFloat(real(col));
    case FieldType::Date: return Date{real(col)};
    case FieldType::Bytes: {
        // A zero-length BLOB gives a null pointer with 0 bytes, which yields empty Bytes.
        auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        return Bytes(p, p + sqlite3_column_bytes(stmt_, col));
    }
    case FieldType::Decimal:
        // Reads back each form `bindValue` writes: INTEGER exactly, REAL through 15-digit text,
        // and the long-decimal BLOB through its text. Unparsable text gives NaN.
        if (stype == SQLITE_INTEGER)
            return Decimal(int64(col));
        if (stype == SQLITE_FLOAT)
            return decimalFromDouble(real(col));
        if (auto d = Decimal::fromString(text(col)))
            return *d;
        return Decimal::notANumber();
    }
    return {};
}

Connection::Connection(const std::string& path, Mode mode) : path_(path)
{
    // Never creates the file; creation is done only by `PersistentStore::open`.
    int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // NOMUTEX drops SQLite's own locking; the connection must be used by one thread at a time.
    flags |= SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open store " + path + ": " + msg);
    }
    // Waits up to 5 seconds for other connections' locks before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    // With a write-ahead log this keeps every commit atomic and consistent; only the last
    // commits before a power cut may be lost, and each save no longer waits for the disk.
    if (mode == Mode::ReadWrite) {
        sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        // A save of 1,000 records dirties about as many pages: with the usual 1,000-page log
        // every such save would also copy the log into the store and wait for the disk twice.
        sqlite3_exec(db_, "PRAGMA wal_autocheckpoint = 4000", nullptr, nullptr, nullptr);
    }
}

Connection::~Connection()
{
    // Statements are finalized first; `sqlite3_close` refuses to close a handle that still has
    // live statements.
    statements_.clear();
    sqlite3_close(db_);
}

// Cached statements live as long as the connection, so returned references stay valid. Asking
// again for the same SQL resets that one statement, which ends any stepping still in progress on
// it.
Statement& Connection::prepare(const std::string& sql)
{
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        it->second->reset();
        return *it->second;
    }
    auto stmt = std::make_unique<Statement>(db_, sql);
    return *statements_.emplace(sql, std::move(stmt)).first->second;
}

void Connection::exec(const std::string& sql)
{
    // `sqlite3_exec` may run several `;`-separated statements; its own message is preferred, and
    // it must be released with `sqlite3_free`.
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError(msg);
    }
}

std::string Connection::errorMessage() const { return sqlite3_errmsg(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

std::shared_ptr<PersistentStore> PersistentStore::open(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path file(path);
    fs::path folder = file.parent_path();
    // A missing parent folder is created first; a path with no folder part uses the current
    // directory.
    if (!folder.empty() && !fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec)
            throw StoreError("cannot create the folder " + folder.string() + ": " + ec.message());
    }
    bool existed = fs::exists(file, ec);
    if (existed && fs::is_directory(file, ec))
        throw StoreError("cannot open store " + path + ": it is a folder");
    // Writing a throwaway file reports an unwritable folder with the system's reason, before
    // SQLite creates anything there.
    if (!existed) {
        // Probe the folder before SQLite creates anything in it.
        fs::path probe = folder.empty() ? fs::path(".zorv-probe") : folder / ".zorv-probe";
        std::FILE* f = std::fopen(probe.c_str(), "w");
        if (!f)
            throw StoreError("cannot create store " + path + ": " + std::strerror(errno));
        std::fclose(f);
        fs::remove(probe, ec);
    }

    sqlite3* db = nullptr;
    // CREATE is requested only when the file was absent.
    int flags = SQLITE_OPEN_READWRITE | (existed ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw StoreError("cannot open store " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db, 2000);
    // Closes the temporary handle on every return and throw; the returned store keeps only the
    // path and the identifier.
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close(db); }
    } closer{db};

    auto query = [&](const char* sql, auto&& onRow) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                onRow(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE && rc != SQLITE_OK) {
            // Masking to the primary code maps extended variants of NOTADB, BUSY and LOCKED to the
            // readable messages below.
            int code = rc & 0xff;
            std::string why = code == SQLITE_NOTADB ? "the file is not a SQLite database"
                : code == SQLITE_BUSY || code == SQLITE_LOCKED ? "the store is locked by another program"
                : sqlite3_errmsg(db);
            throw StoreError("cannot open store " + path + ": " + why);
        }
    };
    auto exec = [&](const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db);
            sqlite3_free(err);
            int code = sqlite3_errcode(db) & 0xff;
            if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
                msg = "the store is locked by another program";
            throw StoreError("cannot open store " + path + ": " + msg);
        }
    };

    int tables = 0;
    bool hasMetadata = false;
    query("SELECT name FROM sqlite_master WHERE type = 'table'", [&](sqlite3_stmt* st) {
        ++tables;
        if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Z_METADATA") == 0)
            hasMetadata = true;
    });
    // A database with tables but no Z_METADATA belongs to something else and is refused. A file
    // with no tables is treated as new.
    if (tables > 0 && !hasMetadata)
        throw StoreError("cannot open store " + path + ": the database is not a Zorv store");

    if (!hasMetadata) {
        // IMMEDIATE takes the write lock before any table exists, so two processes creating the
        // same store cannot interleave. On any failure the rollback leaves no tables, and the next
        // open tries again.
        exec("BEGIN IMMEDIATE");
        try {
            for (const auto& sql : Schema::instance().createStatements())
                exec(sql);
            exec("CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)");
            exec("CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)");
            for (const auto& e : Schema::instance().entities())
                exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (" + std::to_string(e.number) + ", '" +
                     e.name + "', 0, 0)");
            std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
            exec("INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, '" + uuid + "', NULL)");
            // Recording the schema version lets the check below refuse files from newer releases.
            exec("PRAGMA user_version = " + std::to_string(SchemaVersion));
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    int version = 0;
    query("PRAGMA user_version", [&](sqlite3_stmt* st) { version = sqlite3_column_int(st, 0); });
    if (version > SchemaVersion)
        throw StoreError("cannot open store " + path + ": it was written by a newer release (schema " +
                         std::to_string(version) + ")");

    auto store = std::shared_ptr<PersistentStore>(new PersistentStore);
    store->path_ = path;
    // The identifier is read from the oldest metadata row; an empty one makes the store unusable
    // for URIs, so it is refused.
    query("SELECT Z_UUID FROM Z_METADATA ORDER BY Z_VERSION LIMIT 1", [&](sqlite3_stmt* st) {
        store->identifier_ = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    });
    if (store->identifier_.empty())
        throw StoreError("cannot open store " + path + ": its identifier is missing");
    // WAL mode is persistent in the file, so every later `Connection` on it uses the log.
    query("PRAGMA journal_mode = WAL", [](sqlite3_stmt*) {});
    return store;
}

std::string PersistentStore::uriFor(const ObjectID& id) const
{
    // A null ID has no URI and yields an empty string.
    if (id.isNull())
        return {};
    const auto& e = Schema::instance().entity(id.entity);
    if (id.isTemporary())
        return "x-coredata:///" + e.name + "/t" + std::to_string(id.temp);
    return "x-coredata://" + identifier_ + "/" + e.name + "/p" + std::to_string(id.pk);
}

ObjectID PersistentStore::parseURI(std::string_view uri) const
{
    constexpr std::string_view scheme = "x-coredata://";
    // Each malformed part returns a null ObjectID rather than throwing.
    if (uri.substr(0, scheme.size()) != scheme)
        return {};
    uri.remove_prefix(scheme.size());
    auto slash = uri.find('/');
    if (slash == std::string_view::npos)
        return {};
    std::string_view host = uri.substr(0, slash);
    uri.remove_prefix(slash + 1);
    slash = uri.find('/');
    if (slash == std::string_view::npos)
        return {};
    const EntityDef* e = Schema::instance().entity(uri.substr(0, slash));
    std::string_view rest = uri.substr(slash + 1);
    if (!e || rest.size() < 2)
        return {};
    std::int64_t n = 0;
    // Everything after the one-letter prefix must be the number: "p7x" and "p0" are both rejected.
    auto [ptr, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
    if (ec != std::errc() || ptr != rest.data() + rest.size() || n <= 0)
        return {};
    // A permanent URI is accepted only for this store's identifier, so URIs of another store parse
    // as null.
    if (rest[0] == 'p' && host == identifier_)
        return {e->number, n, 0};
    if (rest[0] == 't' && host.empty())
        return {e->number, 0, n};
    return {};
}

} // namespace zorv
