#include "db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include <poll.h>

namespace zorv::service {

namespace {

DbError::Kind kindOf(const char* sqlstate, bool connectionLost)
{
    std::string_view s = sqlstate ? sqlstate : "";
    if (s == "40001" || s == "40P01")
        return DbError::Kind::Retry;
    // A lock not granted in time, a server going down or out of resources, a lost connection:
    // the same request may pass a moment later.
    if (s == "55P03" || s == "57014" || s.starts_with("08") || s.starts_with("53") || s == "57P01" || s == "57P02" || s == "57P03"
        || connectionLost)
        return DbError::Kind::Busy;
    return DbError::Kind::Other;
}

// "?" placeholders become "$1", "$2", ... outside quoted texts and names.
std::string numberedPlaceholders(std::string_view sql, int& count)
{
    std::string out;
    out.reserve(sql.size() + 16);
    char quote = 0;
    count = 0;
    for (char ch : sql) {
        if (quote) {
            if (ch == quote)
                quote = 0;
            out.push_back(ch);
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
            out.push_back(ch);
        } else if (ch == '?') {
            out += '$' + std::to_string(++count);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

void ignoreNotice(void*, const char*) {}

} // namespace

struct PostgresDb::Connection {
    PGconn* conn = nullptr;
    std::string url;
    PostgresOptions options;
    const StoreMutex* interruptible = nullptr;
    // Statements are prepared once per connection and text; texts built from lists of varying
    // length must not grow the server's set for ever.
    std::map<std::string, std::string, std::less<>> prepared;
    static constexpr std::size_t MaxPrepared = 512;
    bool inTransaction = false;

    void connect()
    {
        if (conn)
            PQfinish(conn);
        prepared.clear();
        // The address may set its own time-out: it comes later, and the later value counts.
        const std::string timeout = std::to_string(std::max(2, (options.answerTimeoutMs + 999) / 1000));
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), url.c_str(), nullptr};
        conn = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn);
            PQfinish(conn);
            conn = nullptr;
            throw DbError("cannot connect to PostgreSQL: " + msg, DbError::Kind::Busy);
        }
        PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
        command("SET lock_timeout = " + std::to_string(options.lockTimeoutMs));
        command("SET statement_timeout = " + std::to_string(options.answerTimeoutMs));
        // A generic plan made while a table was small keeps scanning it whole as it grows
        // (creates slowed threefold over 20,000 entries); planning each run with its values and
        // the table's present size costs far less.
        command("SET plan_cache_mode = force_custom_plan");
    }

    // Outside a transaction a lost connection is made again; inside one the transaction is lost.
    void ensureConnected()
    {
        if (conn && PQstatus(conn) == CONNECTION_OK)
            return;
        if (inTransaction)
            throw DbError("the connection to PostgreSQL was lost", DbError::Kind::Busy);
        connect();
    }

    [[noreturn]] void fail(PGresult* res, const std::string& what)
    {
        std::string msg = res ? PQresultErrorMessage(res) : "";
        if (msg.empty())
            msg = PQerrorMessage(conn);
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        auto kind = kindOf(state, PQstatus(conn) != CONNECTION_OK);
        if (res)
            PQclear(res);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
            msg.pop_back();
        throw DbError(what + ": " + msg, kind);
    }

    PGresult* check(PGresult* res, const std::string& what)
    {
        auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(res, what);
        return res;
    }

    void command(const std::string& sql)
    {
        ensureConnected();
        PQclear(check(await(PQsendQuery(conn, sql.c_str()) == 1), "PostgreSQL"));
    }

    // The server cancels a statement after statement_timeout itself; a server that answers
    // nothing at all (stopped, or cut off by the network) is given up here a second later, and
    // its connection with it.
    PGresult* await(bool sent)
    {
        if (!sent)
            return nullptr;
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(options.answerTimeoutMs + 1000);
        PGresult *last = nullptr, *error = nullptr;
        while (true) {
            while (PQisBusy(conn)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                if (left <= 0 || (interruptible && interruptible->interrupted())) {
                    PQclear(last);
                    PQclear(error);
                    abandon();
                    throw DbError("PostgreSQL did not answer in time", DbError::Kind::Busy);
                }
                pollfd p {PQsocket(conn), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
                if (PQconsumeInput(conn) == 0) {
                    PQclear(last);
                    return error;
                }
            }
            PGresult* r = PQgetResult(conn);
            if (!r)
                break;
            auto status = PQresultStatus(r);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !error) {
                error = r;
            } else if (error) {
                PQclear(r);
            } else {
                PQclear(last);
                last = r;
            }
        }
        if (error) {
            PQclear(last);
            return error;
        }
        return last;
    }

    void abandon()
    {
        PQfinish(conn);
        conn = nullptr;
        prepared.clear();
    }

    // The prepared statement's name for the text, or empty when it is run unprepared.
    const std::string* preparedName(const std::string& text, int params)
    {
        if (auto it = prepared.find(text); it != prepared.end())
            return &it->second;
        if (prepared.size() >= MaxPrepared)
            return nullptr;
        std::string name = "zorv_" + std::to_string(prepared.size() + 1);
        PQclear(check(await(PQsendPrepare(conn, name.c_str(), text.c_str(), params, nullptr) == 1), "prepare"));
        return &prepared.emplace(text, name).first->second;
    }
};

namespace {

class PostgresStatement : public StatementImpl {
public:
    PostgresStatement(PostgresDb::Connection& c, std::string_view sql)
        : c_(c)
    {
        int count = 0;
        text_ = numberedPlaceholders(sql, count);
        params_.resize(static_cast<std::size_t>(count));
    }
    ~PostgresStatement() override { clear(); }

    // A text's NUL would end the parameter there, and PostgreSQL holds no NUL in a text at all.
    void bindText(int i, std::string_view text) override
    {
        if (text.find('\0') != std::string_view::npos)
            throw DbError("a text holds a NUL character", DbError::Kind::Refused);
        param(i) = std::string(text);
    }
    void bindInt(int i, std::int64_t v) override { param(i) = std::to_string(v); }
    void bindNull(int i) override { param(i).reset(); }

    bool step() override
    {
        if (!result_) {
            execute();
            row_ = 0;
        } else {
            ++row_;
        }
        return row_ < PQntuples(result_);
    }
    void reset() override
    {
        clear();
        for (auto& p : params_)
            p.reset();
    }

    std::string text(int c) const override
    {
        return std::string(PQgetvalue(result_, row_, c), static_cast<std::size_t>(PQgetlength(result_, row_, c)));
    }
    std::int64_t integer(int c) const override
    {
        const char* v = PQgetvalue(result_, row_, c);
        // Counts and ids come as decimal text; flags of boolean type as "t" or "f".
        if (v[0] == 't')
            return 1;
        if (v[0] == 'f')
            return 0;
        return std::strtoll(v, nullptr, 10);
    }
    bool isNull(int c) const override { return PQgetisnull(result_, row_, c) != 0; }

private:
    std::optional<std::string>& param(int i)
    {
        if (i < 1 || static_cast<std::size_t>(i) > params_.size())
            throw DbError("bind: no parameter " + std::to_string(i));
        return params_[static_cast<std::size_t>(i - 1)];
    }

    void clear()
    {
        if (result_)
            PQclear(result_);
        result_ = nullptr;
        row_ = 0;
    }

    void execute()
    {
        c_.ensureConnected();
        std::vector<const char*> values;
        values.reserve(params_.size());
        for (const auto& p : params_)
            values.push_back(p ? p->c_str() : nullptr);
        const int n = static_cast<int>(values.size());
        PGresult* res = nullptr;
        if (const std::string* name = c_.preparedName(text_, n))
            res = c_.await(PQsendQueryPrepared(c_.conn, name->c_str(), n, values.data(), nullptr, nullptr, 0) == 1);
        else
            res = c_.await(PQsendQueryParams(c_.conn, text_.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) == 1);
        result_ = c_.check(res, "statement");
    }

    PostgresDb::Connection& c_;
    std::string text_;
    std::vector<std::optional<std::string>> params_;
    PGresult* result_ = nullptr;
    int row_ = 0;
};

} // namespace

PostgresDb::PostgresDb(const std::string& url, PostgresOptions options)
{
    const int count = std::max(1, options.connections);
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Connection>();
        c->url = url;
        c->options = options;
        c->interruptible = &mutex();
        conns_.push_back(std::move(c));
    }
    mutex().setCapacity(conns_.size());
    // The first at once, so that a store out of reach is known at start; the others when needed.
    conns_.front()->connect();
}

PostgresDb::~PostgresDb()
{
    for (auto& c : conns_)
        if (c->conn)
            PQfinish(c->conn);
}

PostgresDb::Connection& PostgresDb::conn() { return *conns_[std::min(mutex().slot(), conns_.size() - 1)]; }

void PostgresDb::exec(std::string_view sql) { conn().command(std::string(sql)); }

std::unique_ptr<StatementImpl> PostgresDb::prepare(std::string_view sql)
{
    return std::make_unique<PostgresStatement>(conn(), sql);
}

void PostgresDb::lock(std::string_view name)
{
    Stmt(*this, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))").bind(1, name).run();
}

void PostgresDb::begin()
{
    Connection& c = conn();
    c.command("BEGIN");
    c.inTransaction = true;
}

void PostgresDb::commit()
{
    Connection& c = conn();
    // Whatever the outcome, the transaction is over.
    c.inTransaction = false;
    // A failed transaction would answer COMMIT with a silent rollback.
    if (c.conn && PQtransactionStatus(c.conn) == PQTRANS_INERROR) {
        c.command("ROLLBACK");
        throw DbError("commit of a failed transaction");
    }
    c.command("COMMIT");
}

void PostgresDb::rollback()
{
    Connection& c = conn();
    c.inTransaction = false;
    if (c.conn && PQstatus(c.conn) == CONNECTION_OK)
        c.command("ROLLBACK");
}

} // namespace zorv::service
