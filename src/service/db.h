#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The lock that keeps one process's use of its store connections in line: at most as many
// threads as there are connections hold it at once, each with a connection of its own (SQLite
// has one). Re-entrant on its thread; a wait for it is bounded (the request answers "busy",
// 503), and a request whose client left while it waited is not started.
class StoreMutex {
public:
    void lock()
    {
        std::unique_lock guard(m_);
        if (Slot* own = held()) {
            ++own->depth;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + wait_.load();
        Slot* slot = nullptr;
        while (!(slot = vacant())) {
            const auto now = std::chrono::steady_clock::now();
            if (interrupted_ || now >= until)
                throw DbError("the store is busy", DbError::Kind::Busy);
            freed_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
        }
        slot->owner = std::this_thread::get_id();
        slot->depth = 1;
        guard.unlock();
        if (abandoned_ && abandoned_()) {
            unlock();
            throw DbError("the client left before its request was started", DbError::Kind::Busy);
        }
    }
    bool try_lock()
    {
        std::lock_guard guard(m_);
        if (Slot* own = held()) {
            ++own->depth;
            return true;
        }
        Slot* slot = vacant();
        if (!slot)
            return false;
        slot->owner = std::this_thread::get_id();
        slot->depth = 1;
        return true;
    }
    void unlock()
    {
        std::lock_guard guard(m_);
        Slot* own = held();
        if (!own || --own->depth > 0)
            return;
        own->owner = std::thread::id();
        freed_.notify_one();
    }

    // The connection the calling thread holds (0 when it holds none).
    std::size_t slot() const
    {
        std::lock_guard guard(m_);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].owner == std::this_thread::get_id())
                return i;
        return 0;
    }
    // How many threads may hold the lock at once; set by the store before it serves.
    void setCapacity(std::size_t connections)
    {
        std::lock_guard guard(m_);
        slots_.resize(std::max<std::size_t>(1, connections));
    }
    std::size_t capacity() const
    {
        std::lock_guard guard(m_);
        return slots_.size();
    }

    void setWaitLimit(std::chrono::milliseconds wait) { wait_ = wait; }
    // Every wait ends at once from now on, for a stop that cannot wait any longer.
    void interrupt()
    {
        interrupted_ = true;
        freed_.notify_all();
    }
    bool interrupted() const { return interrupted_; }
    // Asked once the lock is taken by a thread that did not hold it; set before serving.
    void setAbandoned(std::function<bool()> abandoned) { abandoned_ = std::move(abandoned); }

private:
    struct Slot {
        std::thread::id owner;
        int depth = 0;
    };
    Slot* held()
    {
        for (auto& s : slots_)
            if (s.owner == std::this_thread::get_id())
                return &s;
        return nullptr;
    }
    // The first free one: a light load keeps to the first connections.
    Slot* vacant()
    {
        for (auto& s : slots_)
            if (s.owner == std::thread::id())
                return &s;
        return nullptr;
    }

    mutable std::mutex m_;
    std::condition_variable freed_;
    std::vector<Slot> slots_ = std::vector<Slot>(1);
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
    // Requests of different accounts run side by side on this many connections at most, each
    // made when first needed; one account's lock wait holds up only its own request.
    int connections = 4;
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

    // Held around every use of the store: it gives the calling thread a connection of its own
    // (SQLite: the one connection, in turn). Between those threads, and across processes on one
    // PostgreSQL database, order comes from lock() inside transactions.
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
    // The calling thread's connection.
    Connection& conn();
    std::vector<std::unique_ptr<Connection>> conns_;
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
