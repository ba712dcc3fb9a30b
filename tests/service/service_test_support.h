#pragma once

#include "postgres_server.h"
#include "server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace zorv::service::test {

using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;
};

enum class Store { Sqlite, Postgres };

inline std::string storeName(const ::testing::TestParamInfo<Store>& info)
{
    return info.param == Store::Sqlite ? "sqlite" : "postgresql";
}

// SQLite always; PostgreSQL too when ZORV_TEST_SERVICE_DATABASE=postgresql, in a run of its own
// (ctest's "service.postgresql"), so that one PostgreSQL server serves all of its tests.
inline bool postgresRequested()
{
    const char* env = std::getenv("ZORV_TEST_SERVICE_DATABASE");
    return env && std::string(env) == "postgresql";
}

inline std::vector<Store> serviceStores()
{
    if (postgresRequested())
        return {Store::Sqlite, Store::Postgres};
    return {Store::Sqlite};
}

// Stops the run's PostgreSQL server (if one was started) once every test is done.
class PostgresEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (postgresRequested())
            PostgresServer::shared().stop();
    }
};
inline const bool kPostgresEnvironment = (::testing::AddGlobalTestEnvironment(new PostgresEnvironment), true);

// A service on 127.0.0.1 with a fresh data folder and two accounts, each signed in; its store
// is the test's parameter.
class ServiceTest : public ::testing::TestWithParam<Store> {
protected:
    static constexpr const char* kAlice = "alice@example.org";
    static constexpr const char* kBob = "bob@example.org";
    static constexpr const char* kPassword = "correct horse battery";

    void SetUp() override
    {
        char tmpl[] = "/tmp/zorv-service-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ServerOptions o;
        o.dataDir = dir_;
        if (GetParam() == Store::Postgres) {
            auto& pg = PostgresServer::shared();
            if (!pg.running())
                GTEST_SKIP() << "PostgreSQL tests skipped: " << pg.problem();
            database_ = pg.scratchUrl();
            o.database = database_;
        }
        o.port = 0;
        o.maxUploadBytes = 64 * 1024;
        o.log = &log_;
        configure(o);
        options_ = o;
        server_ = std::make_unique<Server>(o);
        server_->accounts().add(kAlice, kPassword, HashCost::weakForTests());
        server_->accounts().add(kBob, kPassword, HashCost::weakForTests());
        server_->bind();
        thread_ = std::thread([this] { server_->run(); });
        alice_ = signIn(kAlice, kPassword);
        bob_ = signIn(kBob, kPassword);
        ASSERT_FALSE(alice_.empty());
        ASSERT_FALSE(bob_.empty());
    }

    void TearDown() override
    {
        if (server_)
            stopServer();
        server_.reset();
        if (!database_.empty())
            PostgresServer::shared().dropScratch(database_);
        std::filesystem::remove_all(dir_);
    }

    // Another connection to the service's store, as an administrator would open it.
    std::unique_ptr<Db> openStore() const
    {
        return Db::open(database_, databasePath(dir_).string());
    }

    virtual void configure(ServerOptions&) {}

    void stopServer()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

    // A new service process over the same data folder; whileStopped runs in between.
    void restartServer(const std::function<void()>& whileStopped = {})
    {
        stopServer();
        server_.reset();
        if (whileStopped)
            whileStopped();
        server_ = std::make_unique<Server>(options_);
        server_->bind();
        thread_ = std::thread([this] { server_->run(); });
    }

    httplib::Client client() const
    {
        if (!options_.tlsCert.empty()) {
            httplib::Client c("https://127.0.0.1:" + std::to_string(server_->port()));
            c.enable_server_certificate_verification(false);
            c.set_read_timeout(20);
            return c;
        }
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(20);
        return c;
    }

    // The "name=value" part of the answer's cookie of that name, or empty.
    static std::string setCookie(const httplib::Headers& headers, const std::string& name)
    {
        auto [from, to] = headers.equal_range("Set-Cookie");
        for (auto it = from; it != to; ++it)
            if (it->second.rfind(name + "=", 0) == 0)
                return it->second.substr(0, it->second.find(';'));
        return {};
    }

    // What the sign-in page hands out: its pre-session cookie ("name=value") and the form's token.
    struct SignInForm {
        std::string cookie, token;
    };
    SignInForm signInForm()
    {
        auto c = client();
        auto r = c.Get("/mobile?lang=en&appid=zorviphonestudent");
        if (!r)
            return {};
        std::smatch m;
        static const std::regex token("name=\"csrf_token\" value=\"([0-9a-f]+)\"");
        std::regex_search(r->body, m, token);
        return {setCookie(r->headers, "zorv_signin"), m.size() > 1 ? m[1].str() : std::string()};
    }

    // Posts the sign-in form as the page's own form does.
    Answer postSignIn(const std::string& email, const std::string& password, httplib::Headers headers = {})
    {
        auto form = signInForm();
        headers.emplace("Cookie", form.cookie);
        auto c = client();
        return toAnswer(c.Post("/mobile/login", headers,
                               httplib::Params {{"email", email}, {"password", password}, {"lang", "en"},
                                                {"csrf_token", form.token}}));
    }

    // The session cookie ("name=value") set by a successful sign-in, or empty.
    std::string signIn(const std::string& email, const std::string& password, Answer* keep = nullptr)
    {
        Answer r = postSignIn(email, password);
        if (keep)
            *keep = r;
        return setCookie(r.headers, "zorv_session");
    }

    static Answer toAnswer(const httplib::Result& r)
    {
        Answer a;
        if (!r)
            return a;
        a.status = r->status;
        a.raw = r->body;
        a.headers = r->headers;
        a.body = json::parse(r->body, nullptr, false);
        return a;
    }

    Answer post(const std::string& path, const Fields& fields, const std::string& cookie) const
    {
        std::string body;
        for (const auto& [k, v] : fields)
            body += "&" + encode(k) + "=" + encode(v);
        return postRaw(path, body, cookie);
    }

    Answer postRaw(const std::string& path, const std::string& body, const std::string& cookie,
                   const std::string& type = "application/x-www-form-urlencoded") const
    {
        auto c = client();
        httplib::Headers h {{"Accept", "application/json"}};
        if (!cookie.empty())
            h.emplace("Cookie", cookie);
        return toAnswer(c.Post(path.c_str(), h, body, type.c_str()));
    }

    Answer get(const std::string& path, const std::string& cookie) const
    {
        auto c = client();
        httplib::Headers h;
        if (!cookie.empty())
            h.emplace("Cookie", cookie);
        return toAnswer(c.Get(path.c_str(), h));
    }

    // Percent-escapes like the application: everything outside unreserved characters.
    static std::string encode(const std::string& v)
    {
        std::string out;
        const char* hex = "0123456789ABCDEF";
        for (unsigned char ch : v) {
            if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~')
                out.push_back(static_cast<char>(ch));
            else {
                out.push_back('%');
                out.push_back(hex[ch >> 4]);
                out.push_back(hex[ch & 15]);
            }
        }
        return out;
    }

    // Creates a record and returns its answer; fails the test unless it was accepted.
    json create(const std::string& service, const Fields& fields, const std::string& cookie)
    {
        auto a = post("/" + service + "/create", fields, cookie);
        EXPECT_EQ(a.status, 200) << a.raw;
        EXPECT_EQ(a.body.value("status", ""), "OK") << service << ": " << a.raw;
        return a.body;
    }

    json list(const std::string& service, const std::string& cookie, const Fields& extra = {{"include_deleted", "true"}})
    {
        Fields f {{"lang", "en"}};
        f.insert(f.end(), extra.begin(), extra.end());
        auto a = post("/" + service + "/list", f, cookie);
        EXPECT_EQ(a.status, 200) << a.raw;
        return a.body;
    }

    std::filesystem::path dir_;
    std::string database_; // the scratch PostgreSQL schema's address, when the store is PostgreSQL
    ServerOptions options_;
    std::ostringstream log_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::string alice_, bob_;
};

} // namespace zorv::service::test
