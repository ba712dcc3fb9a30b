/*
 * SQLite side of the database layer, with the choice between SQLite and PostgreSQL made from the
 * database address. SqliteDb owns one connection and registers it with a process-wide
 * StatementCache. Each SqliteStatement takes a compiled statement from that cache, or compiles one
 * when none is free. When the statement is destroyed it hands the compiled statement back. The
 * cache entry of a connection must exist before statements are cached for it, and is dropped
 * before the connection closes.
 */
#include "db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <unordered_map>
#include <vector>

namespace zorv::service {

namespace {

// Compiling a statement costs more than running most of them, so finished statements wait
// here, per connection and text, for the next use. A statement in use is never handed out
// twice: a nested or concurrent use of the same text compiles its own.
class StatementCache {
public:
    static StatementCache& instance()
    {
        static StatementCache cache;
        return cache;
    }

    void open(sqlite3* db)
    {
        std::lock_guard lock(mutex_);
        // The empty entry is what lets take() and give() keep statements for this connection;
        // without it every statement is compiled and finalized afresh.
        byConnection_[db];
    }

    void close(sqlite3* db)
    {
        std::lock_guard lock(mutex_);
        auto it = byConnection_.find(db);
        if (it == byConnection_.end())
            return;
        // Only idle statements are finalized here; one still held by a SqliteStatement finds no
        // entry in give() and is finalized there.
        for (auto& [sql, free] : it->second.free)
            for (sqlite3_stmt* st : free)
                sqlite3_finalize(st);
        byConnection_.erase(it);
    }

    sqlite3_stmt* take(sqlite3* db, std::string_view sql)
    {
        std::lock_guard lock(mutex_);
        auto conn = byConnection_.find(db);
        if (conn == byConnection_.end())
            return nullptr;
        auto it = conn->second.free.find(sql);
        if (it == conn->second.free.end() || it->second.empty())
            return nullptr;
        // The most recently returned statement is reused first.
        sqlite3_stmt* st = it->second.back();
        it->second.pop_back();
        return st;
    }

    // Takes the statement back, or finalizes it when the connection keeps no more.
    void give(sqlite3* db, sqlite3_stmt* st)
    {
        // Reset and unbinding happen before the lock is taken, so the next taker always gets a
        // statement with no row pending and no old values.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        {
            std::lock_guard lock(mutex_);
            auto conn = byConnection_.find(db);
            if (conn != byConnection_.end()) {
                auto& free = conn->second.free;
                // The key is the text the statement was compiled from, so it matches the text
                // later passed to take().
                std::string_view sql = sqlite3_sql(st);
                auto it = free.find(sql);
                // Texts built from lists of varying length must not grow the cache for ever.
                if (it == free.end() && free.size() < MaxTexts)
                    it = free.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
                if (it != free.end() && it->second.size() < MaxPerText) {
                    it->second.push_back(st);
                    return;
                }
            }
        }
        sqlite3_finalize(st);
    }

private:
    // At most 256 texts of 4 idle statements each, so no more than 1024 statements are kept per
    // connection.
    static constexpr std::size_t MaxTexts = 256;
    static constexpr std::size_t MaxPerText = 4;
    struct Connection {
        std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> free;
    };
    std::mutex mutex_;
    std::unordered_map<sqlite3*, Connection> byConnection_;
};

} // namespace

namespace {

DbError::Kind sqliteKind(int rc)
{
    // Extended result codes keep the primary code in the low byte, so every busy or locked variant
    // is reported as Busy.
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED ? DbError::Kind::Busy : DbError::Kind::Other;
}

DbError sqliteError(const std::string& what, int rc) { return DbError(what, sqliteKind(rc), rc); }

class SqliteStatement : public StatementImpl {
public:
    SqliteStatement(sqlite3* db, std::string_view sql)
        : db_(db)
    {
        stmt_ = StatementCache::instance().take(db, sql);
        if (stmt_)
            return;
        // Reached on a cache miss; a failed compile throws before any statement is owned, so
        // nothing is given back.
        if (int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr); rc != SQLITE_OK)
            throw sqliteError(std::string("prepare: ") + sqlite3_errmsg(db), rc);
    }
    ~SqliteStatement() override
    {
        if (stmt_)
            StatementCache::instance().give(db_, stmt_);
    }

    void bindText(int i, std::string_view text) override
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the binding.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bindInt(int i, std::int64_t v) override { sqlite3_bind_int64(stmt_, i, v); }
    void bindNull(int i) override { sqlite3_bind_null(stmt_, i); }

    bool step() override
    {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Errors other than a row or the end are thrown, with Busy marking lock contention that a
        // caller may retry.
        throw sqliteError(std::string("step: ") + sqlite3_errmsg(db_), rc);
    }
    void reset() override
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    std::string text(int c) const override
    {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        // A NULL column reads as an empty string; the byte count keeps any embedded NUL bytes.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
    }
    std::int64_t integer(int c) const override { return sqlite3_column_int64(stmt_, c); }
    bool isNull(int c) const override { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

std::unique_ptr<Db> Db::open(const std::string& database, const std::string& sqliteFile, PostgresOptions postgres)
{
    if (database.empty())
        return std::make_unique<SqliteDb>(sqliteFile);
    // rfind with position 0 tests only for the prefix.
    if (database.rfind("postgresql://", 0) != 0 && database.rfind("postgres://", 0) != 0)
        throw std::runtime_error("--database takes a postgresql:// address");
    return std::make_unique<PostgresDb>(database, postgres);
}

SqliteDb::SqliteDb(const std::string& path)
{
    // Made readable by its owner alone; SQLite gives its journal files the same mode.
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    // The full-mutex mode serializes every call on this connection, which may be used from several
    // threads.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr)
        != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DbError("cannot open " + path + ": " + msg);
    }
    // A locked database is retried for up to 5000 ms before a call fails as Busy.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
    StatementCache::instance().open(db_);
}

SqliteDb::~SqliteDb()
{
    // The cache goes first, so its idle statements are finalized while the connection is still
    // open.
    StatementCache::instance().close(db_);
    sqlite3_close(db_);
}

void SqliteDb::exec(std::string_view sql)
{
    char* err = nullptr;
    if (int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw sqliteError(msg, rc);
    }
}

std::unique_ptr<StatementImpl> SqliteDb::prepare(std::string_view sql)
{
    return std::make_unique<SqliteStatement>(db_, sql);
}

// IMMEDIATE takes the write lock at once, so contention is met at begin rather than at a later
// write inside the transaction.
void SqliteDb::begin() { Stmt(*this, "BEGIN IMMEDIATE").run(); }
void SqliteDb::commit() { Stmt(*this, "COMMIT").run(); }
void SqliteDb::rollback() { exec("ROLLBACK"); }

} // namespace zorv::service
