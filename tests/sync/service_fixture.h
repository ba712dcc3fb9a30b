#pragma once

#include "../store/store_fixture.h"

#include "../service/postgres_server.h"
#include "server.h"
#include "sync/http_client.h"
#include "sync/request_factory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace zorv::test {

// The event loop that HTTP answers need, made once for the whole test binary.
inline void ensureApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "zorv_sync_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Runs the event loop until the condition holds or the time is up; answers whether it held.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// ZORV_TEST_SERVICE_DATABASE=postgresql puts the service's store on PostgreSQL: one throwaway
// server for the whole run (ctest's "sync.postgresql"), a scratch schema per test.
inline bool serviceOnPostgres()
{
    const char* env = std::getenv("ZORV_TEST_SERVICE_DATABASE");
    return env && std::string(env) == "postgresql";
}

class ServicePostgresEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (serviceOnPostgres())
            service::test::PostgresServer::shared().stop();
    }
};
inline const bool kServicePostgresEnvironment =
    (::testing::AddGlobalTestEnvironment(new ServicePostgresEnvironment), true);

// A scratch store plus the project's own service on 127.0.0.1 (a free port) with one account.
class ServiceFixture : public StoreFixture {
protected:
    static constexpr const char* kEmail = "student@example.org";
    static constexpr const char* kPassword = "correct horse battery";

    void SetUp() override
    {
        ensureApplication();
        StoreFixture::SetUp();
        serviceDir_ = folder() + "/service";
        std::filesystem::create_directories(serviceDir_);
        service::ServerOptions o;
        o.dataDir = serviceDir_;
        if (serviceOnPostgres()) {
            auto& pg = service::test::PostgresServer::shared();
            if (!pg.running())
                GTEST_SKIP() << "PostgreSQL tests skipped: " << pg.problem();
            database_ = pg.scratchUrl();
            o.database = database_;
        }
        o.port = 0;
        o.log = &serviceLog_;
        server_ = std::make_unique<service::Server>(o);
        server_->accounts().add(kEmail, kPassword, service::HashCost::weakForTests());
        server_->bind();
        thread_ = std::thread([this] { server_->run(); });
        base = "http://127.0.0.1:" + std::to_string(server_->port());
        SettingsStore::shared().set("URI", base);
        NetworkRequestFactory::forgetBaseAddress();
    }

    void TearDown() override
    {
        if (server_)
            server_->stop();
        if (thread_.joinable())
            thread_.join();
        server_.reset();
        if (!database_.empty())
            service::test::PostgresServer::shared().dropScratch(database_);
        NetworkRequestFactory::forgetBaseAddress();
        StoreFixture::TearDown();
    }

    // Sends one request and waits for its answer.
    HttpAnswer send(HttpClient& client, std::shared_ptr<ServiceRequest> request)
    {
        std::optional<HttpAnswer> got;
        client.start(request, [&](const std::shared_ptr<ServiceRequest>&, const HttpAnswer& a) { got = a; });
        EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
        return got.value_or(HttpAnswer {});
    }

    // Signs in through the service's page as the application's web view would: the page's
    // cookie and form token, then the form; the session cookie lands in the client's jar.
    bool signIn(HttpClient& client)
    {
        auto page = std::make_shared<ServiceRequest>();
        page->url = base + "/mobile?lang=en&appid=zorvtests";
        HttpAnswer a = send(client, page);
        std::smatch m;
        static const std::regex token("name=\"csrf_token\" value=\"([0-9a-f]+)\"");
        if (!std::regex_search(a.body, m, token))
            return false;
        auto form = std::make_shared<ServiceRequest>();
        form->url = base + "/mobile/login";
        form->body = "&email=" + NetworkRequestFactory::escape(kEmail) + "&password=" +
                     NetworkRequestFactory::escape(kPassword) + "&lang=en&csrf_token=" + m[1].str();
        send(client, form);
        auto names = client.cookieNamesFor(base + "/tasks/list");
        return std::find(names.begin(), names.end(), "zorv_session") != names.end();
    }

    std::string serviceDir_;
    std::string database_;
    std::ostringstream serviceLog_;
    std::unique_ptr<service::Server> server_;
    std::thread thread_;
    std::string base;
};

} // namespace zorv::test
