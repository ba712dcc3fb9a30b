#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

struct sqlite3;

namespace zorv::service {

enum class Dialect { Sqlite, Postgres };

struct DbError : std::runtime_error {
    enum class Kind {
        Other,
        Busy,  // another writer holds the store, or the store is out of reach for a moment
        Retry, // the transaction lost a race (serialization failure, deadlock): run it again
        Refused, // a value the store cannot hold as given (a NUL in a PostgreSQL text)
    };
    explicit DbError(const std::string& what, Kind kind = Kind::Other, int code = 0)
        : std::runtime_error(what), kind(kind), code(code) {}
    Kind kind;
    int code; // the SQLite result code, 0 on PostgreSQL
    // The same request may succeed a moment later.
    bool transient() const { return kind == Kind::Busy || kind == Kind::Retry; }
    bool retryable() const { return kind == Kind::Retry; }
};

// The lock that keeps one process's use of its store connection in one line. Re-entrant on
// its thread; a wait for it is bounded (the request answers "busy", 503), and a request
// whose client left while it waited is not started.
class StoreMutex {
public:
    void lock()
    {
        if (owner_.load() == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + wait_.load();
        while (!mutex_.try_lock_for(std::chrono::milliseconds(100))) {
            if (interrupted_ || std::chrono::steady_clock::now() >= until)
                throw DbError("the store is busy", DbError::Kind::Busy);
        }
        owner_ = std::this_thread::get_id();
        depth_ = 1;
        if (abandoned_ && abandoned_()) {
            unlock();
            throw DbError("the client left before its request was started", DbError::Kind::Busy);
        }
    }
    bool try_lock()
    {
        if (owner_.load() == std::this_thread::get_id()) {
            ++depth_;
            return true;
        }
        if (!mutex_.try_lock())
            return false;
        owner_ = std::this_thread::get_id();
        depth_ = 1;
        return true;
    }
    void unlock()
    {
        if (--depth_ > 0)
            return;
        owner_ = std::thread::id();
        mutex_.unlock();
    }

    void setWaitLimit(std::chrono::milliseconds wait) { wait_ = wait; }
    // Every wait ends at once from now on, for a stop that cannot wait any longer.
    void interrupt() { interrupted_ = true; }
    bool interrupted() const { return interrupted_; }
    // Asked once the lock is taken by a thread that did not hold it; set before serving.
    void setAbandoned(std::function<bool()> abandoned) { abandoned_ = std::move(abandoned); }

private:
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_ {};
    int depth_ = 0;
    std::atomic<std::chrono::milliseconds> wait_ {std::chrono::milliseconds(5000)};
    std::atomic<bool> interrupted_ {false};
    std::function<bool()> abandoned_;
};

// One store's statement, as the store's own implementation runs it.
class StatementImpl {
public:
    virtual ~StatementImpl() = default;
    virtual void bindText(int index, std::string_view text) = 0;
    virtual void bindInt(int index, std::int64_t value) = 0;
    virtual void bindNull(int index) = 0;
    virtual bool step() = 0;
    virtual void reset() = 0;
    virtual std::string text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
};

struct PostgresOptions {
    // A transaction that waits longer than this for a lock answers "busy" (503), as a
    // SQLite store does after its busy timeout.
    int lockTimeoutMs = 5000;
    // A statement unanswered this long, or a connection not made in this time, answers
    // "busy" too: a server that stopped answering (stopped, cut off) holds no request longer.
    int answerTimeoutMs = 5000;
};

// A connection to the service's store: SQLite (a file) or PostgreSQL (a URL). SQL is written
// once for both: "?" placeholders, standard upserts ("ON CONFLICT"), "RETURNING" for new ids.
class Db {
public:
    virtual ~Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The PostgreSQL database named by a "postgresql://..." (or "postgres://...") address, or
    // the SQLite file when no address is given; any other address is refused.
    static std::unique_ptr<Db> open(const std::string& database, const std::string& sqliteFile,
                                    PostgresOptions postgres = {});

    virtual Dialect dialect() const = 0;
    // Statements without parameters, several separated by ";".
    virtual void exec(std::string_view sql) = 0;
    virtual std::unique_ptr<StatementImpl> prepare(std::string_view sql) = 0;
    // Inside a transaction: waits until no other transaction, in this process or another one
    // on the same store, holds the same name, until this transaction ends.
    virtual void lock(std::string_view name) = 0;
    // The hidden row identity (for deleting one of several equal rows).
    virtual const char* rowId() const = 0;

    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    // One connection serves the whole process; the lock keeps its use in one line. Across
    // processes on one PostgreSQL database, order comes from lock() inside transactions.
    StoreMutex& mutex() { return mutex_; }

protected:
    Db() = default;

private:
    StoreMutex mutex_;
};

// A prepared statement; values are always bound, never spliced into the SQL text.
class Stmt {
public:
    Stmt(Db& db, std::string_view sql) : impl_(db.prepare(sql)) {}

    Stmt& bind(int index, std::string_view text)
    {
        impl_->bindText(index, text);
        return *this;
    }
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, std::int64_t value)
    {
        impl_->bindInt(index, value);
        return *this;
    }
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bindNull(int index)
    {
        impl_->bindNull(index);
        return *this;
    }
    Stmt& bind(int index, const std::optional<std::string>& text)
    {
        return text ? bind(index, std::string_view(*text)) : bindNull(index);
    }

    // True while a row is available.
    bool step() { return impl_->step(); }
    void run() // steps to the end
    {
        while (step()) {
        }
    }
    void reset() { impl_->reset(); }

    std::string text(int column) const { return impl_->text(column); }
    std::optional<std::string> optText(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return text(column);
    }
    std::int64_t integer(int column) const { return impl_->integer(column); }
    bool isNull(int column) const { return impl_->isNull(column); }

private:
    std::unique_ptr<StatementImpl> impl_;
};

class SqliteDb : public Db {
public:
    explicit SqliteDb(const std::string& path);
    ~SqliteDb() override;

    sqlite3* handle() const { return db_; }

    Dialect dialect() const override { return Dialect::Sqlite; }
    void exec(std::string_view sql) override;
    std::unique_ptr<StatementImpl> prepare(std::string_view sql) override;
    // A write transaction (BEGIN IMMEDIATE) already excludes every other writer.
    void lock(std::string_view) override {}
    const char* rowId() const override { return "rowid"; }
    void begin() override;
    void commit() override;
    void rollback() override;

private:
    sqlite3* db_ = nullptr;
};

class PostgresDb : public Db {
public:
    explicit PostgresDb(const std::string& url, PostgresOptions options = {});
    ~PostgresDb() override;

    Dialect dialect() const override { return Dialect::Postgres; }
    void exec(std::string_view sql) override;
    std::unique_ptr<StatementImpl> prepare(std::string_view sql) override;
    void lock(std::string_view name) override;
    const char* rowId() const override { return "ctid"; }
    void begin() override;
    void commit() override;
    void rollback() override;

    struct Connection;

private:
    std::unique_ptr<Connection> conn_;
};

class Transaction {
public:
    explicit Transaction(Db& db) : db_(db) { db_.begin(); }
    ~Transaction()
    {
        if (!done_) {
            try {
                db_.rollback();
            } catch (...) {
            }
        }
    }
    void commit()
    {
        db_.commit();
        done_ = true;
    }

private:
    Db& db_;
    bool done_ = false;
};

// Runs work (which opens and commits its own transaction) again when it lost a race with
// another transaction; after a few losses the error stands, and the request answers 503.
template <class Work>
auto retryingTransaction(Work&& work) -> decltype(work())
{
    for (int attempt = 1;; ++attempt) {
        try {
            return work();
        } catch (const DbError& e) {
            if (!e.retryable() || attempt >= 4)
                throw;
        }
    }
}

} // namespace zorv::service
