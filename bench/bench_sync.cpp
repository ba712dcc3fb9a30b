// The sync client against the project's own service (in this process, on 127.0.0.1), each
// against a baseline measured in the same run:
//   1. a push of N creates (clients) through the queue, against bare HTTP round trips of the
//      same requests to the same service, one at a time (three interleaved rounds of N/3 each,
//      the best of each side counted three times);
//   2. a pull of M time entries into an empty store, against parsing the same list answer plus
//      prepared inserts of its rows in one transaction (as bench_import); and the growth of peak
//      memory during a pull of M against one of 1,000 (each in a fresh child process, best of
//      three); and the pull's time per entry at M/2 and at M, which stays the same while the pull
//      grows linearly.
// Usage: bench_sync [N [M]]   (defaults 1000 and 20000)
//        bench_sync serve M   (prints BASE SESSION; then bench_sync pull BASE SESSION for a profiler)
#include "bench_util.h"
#include "server.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"
#include "store/schema.h"
#include "sync/http_client.h"
#include "sync/operation_queue.h"
#include "sync/request_factory.h"
#include "sync/sync_manager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::bench;
using Json = nlohmann::json;

namespace {

fs::path freshFolder(const std::string& name)
{
    fs::path dir = fs::temp_directory_path() / ("zorv-bench-sync-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void runUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A store signed in to the service with that session, its queue and sync manager.
struct Client {
    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;

    Client(const fs::path& dir, const std::string& base, const std::string& session)
    {
        auto store = PersistentStore::open((dir / "zorv.sqlite").string());
        MediatorFactory::instance().configure(std::make_shared<ObjectContext>(store));
        MediatorFactory::instance().setSyncModeProvider([] { return true; });
        SettingsStore::shared().open(dir / "settings.plist");
        SettingsStore::shared().set("URI", base);
        NetworkRequestFactory::forgetBaseAddress();
        std::ofstream(dir / "zorv.cookies") << "zorv_session=" << session
                                            << "; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/\n";
        queue = std::make_unique<OperationQueueManager>(store);
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside((dir / "zorv.sqlite").string()));
        manager->install();
    }
    ~Client()
    {
        manager.reset();
        queue.reset();
    }
};

// The child's side of a memory reading: a pull into a fresh store; prints seconds and the growth
// of the peak in kB.
int pullChild(const std::string& base, const std::string& session)
{
    int argc = 1;
    char name[] = "bench_sync";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    fs::path dir = freshFolder("pull");
    long grown = 0;
    double took = 0;
    {
        Client c(dir, base, session);
        const long before = vmHWMkB();
        took = seconds([&] {
            c.manager->reload();
            runUntil([&] { return !c.manager->isReloading(); });
        });
        grown = vmHWMkB() - before;
        if (MediatorFactory::instance().context().count(FetchRequest("TimeEntry")) == 0)
            return 1;
    }
    fs::remove_all(dir);
    std::printf("%.6f %ld\n", took, grown);
    return 0;
}

struct PullReading {
    double seconds;
    long grownKB;
};

PullReading pullInChild(const char* self, const std::string& base, const std::string& session)
{
    const std::string command = std::string(self) + " pull " + base + " " + session + " 2>/dev/null";
    PullReading r {-1, -1};
    if (FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%lf %ld", &r.seconds, &r.grownKB) != 2)
            r.grownKB = -1;
        pclose(child);
    }
    if (r.grownKB < 0)
        die("the pull child failed");
    return r;
}

// The baseline of a pull: the same list answer parsed and its rows inserted with one prepared
// statement in one transaction.
double rawInserts(const std::string& answerText)
{
    fs::path dir = freshFolder("raw");
    PersistentStore::open((dir / "zorv.sqlite").string());
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "zorv.sqlite").string().c_str(), &db) != SQLITE_OK)
        die("cannot open the raw store");
    const EntityDef& e = *Schema::instance().entity("TimeEntry");
    auto col = [&](const char* f) { return e.field(f)->column; };
    const std::string sql = "INSERT INTO " + e.table + " (Z_PK, " + col("key") + ", " + col("desc") + ", " + col("hours")
        + ") VALUES (?, ?, ?, ?)";
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    double took = seconds([&] {
        Json answer = Json::parse(answerText);
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* st = prepare(db, sql);
        std::int64_t pk = 0;
        for (const auto& r : answer["time_cells"]) {
            sqlite3_bind_int64(st, 1, ++pk);
            sqlite3_bind_text(st, 2, text(r["key"]).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, text(r.value("description", Json(""))).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 4, std::atof(text(r["hours"]).c_str()));
            if (sqlite3_step(st) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec(db, "COMMIT");
    });
    sqlite3_close(db);
    fs::remove_all(dir);
    return took;
}

// An account with a course and n time entries, created over HTTP; its session.
std::string seededAccount(service::Server& server, const std::string& email, int n)
{
    server.accounts().add(email, "bench password", service::HashCost::weakForTests());
    std::string session = server.accounts().createSession(server.accounts().find(email)->id, 3600 * 24);
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120);
    httplib::Headers h {{"Cookie", "zorv_session=" + session}};
    const char* form = "application/x-www-form-urlencoded";
    auto created = c.Post("/projects/create", h, "&lang=en&name=Bench", form);
    if (!created)
        die("the service does not answer");
    std::string project = Json::parse(created->body)["key"];
    for (int i = 0; i < n; ++i) {
        std::string entry = "&lang=en&project_key=" + project + "&date=2026-03-02&hours=1.500000&start_time=30600"
            + "&non_billable=false&description=Entry%20" + std::to_string(i);
        if (!c.Post("/time_cells/create", h, entry, form))
            die("a seeding create failed");
    }
    return session;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "pull")
        return pullChild(argv[2], argv[3]);
    // "serve M": only the service with an account of M entries, for profiling "pull" on its own.
    const bool serveOnly = argc == 3 && std::string(argv[1]) == "serve";
    const int creates = serveOnly ? 0 : argc > 1 ? std::atoi(argv[1]) : 1000;
    const int pulled = argc > 2 ? std::atoi(argv[2]) : 20000;

    QCoreApplication app(argc, argv);
    fs::path serviceDir = freshFolder("service");
    service::ServerOptions o;
    o.dataDir = serviceDir;
    o.port = 0;
    std::ostringstream serviceLog;
    o.log = &serviceLog;
    service::Server server(o);
    server.bind();
    std::thread serving([&] { server.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    if (serveOnly) {
        const std::string session = seededAccount(server, "big@example.org", std::atoi(argv[2]));
        std::printf("%s %s\n", base.c_str(), session.c_str());
        std::fflush(stdout);
        std::getchar(); // until stdin closes
        server.stop();
        serving.join();
        fs::remove_all(serviceDir);
        return 0;
    }

    // ---- Push
    server.accounts().add("push@example.org", "bench password", service::HashCost::weakForTests());
    const std::string pushSession = server.accounts().createSession(server.accounts().find("push@example.org")->id, 3600);
    fs::path pushDir = freshFolder("push");
    // Interleaved rounds, best of each, so that a burst of other work on the machine does not
    // land on one side only.
    const int rounds = 3, perRound = std::max(1, creates / rounds);
    double push = 1e300, bare = 1e300;
    {
        Client c(pushDir, base, pushSession);
        auto& clients = MediatorFactory::instance().clientMediator();
        for (int round = 0; round < rounds; ++round) {
            c.manager->setNetworkAvailable(false);
            for (int i = 0; i < perRound; ++i) {
                auto record = MediatorFactory::instance().context().insert("Client");
                record->setValue("name", "Client " + std::to_string(round) + "-" + std::to_string(i));
                clients.createEntity(record, {});
            }
            c.manager->setNetworkAvailable(true);
            push = std::min(push, seconds([&] {
                c.manager->sync();
                runUntil([&] { return !c.manager->isSyncInProgress(); });
            }));
            if (c.queue->countQueuedOperations() != 0)
                die("the push left operations queued");

            // The same requests, bare: built alike, sent one at a time through the same client.
            bare = std::min(bare, seconds([&] {
                for (int i = 0; i < perRound; ++i) {
                    auto request = NetworkRequestFactory::allocRequest(RequestClientCreate);
                    NetworkRequestFactory::setRequestParameters(*request);
                    request->body += "&name=Other%20" + std::to_string(round) + "-" + std::to_string(i)
                        + "&address=&email=&fax=&fiscal_number=&notes=&phone=&tags=";
                    bool done = false;
                    c.manager->http().start(std::shared_ptr<ServiceRequest>(std::move(request)),
                                            [&](const std::shared_ptr<ServiceRequest>&, const HttpAnswer&) { done = true; });
                    runUntil([&] { return done; });
                }
            }));
        }
        push *= rounds;
        bare *= rounds;
    }
    fs::remove_all(pushDir);
    std::printf("push of %d creates      %8.3f s (%.0f operations/s)  bare round trips %8.3f s  ratio %5.2f\n",
                perRound * rounds, push, perRound * rounds / push, bare, push / bare);
    std::fflush(stdout);

    // ---- Pull
    const std::string big = seededAccount(server, "big@example.org", pulled);
    const std::string half = seededAccount(server, "half@example.org", pulled / 2);
    const std::string small = seededAccount(server, "small@example.org", 1000);
    std::string answer;
    {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(300);
        auto r = c.Post("/time_cells/list", {{"Cookie", "zorv_session=" + big}}, "&lang=en&include_deleted=true",
                        "application/x-www-form-urlencoded");
        if (!r)
            die("no list answer");
        answer = r->body;
    }
    double raw = 1e300;
    for (int run = 0; run < 3; ++run)
        raw = std::min(raw, rawInserts(answer));
    // The fastest of three, as the baseline is: the machine is shared. Memory: the highest.
    auto bestPull = [&](const std::string& session) {
        PullReading best = pullInChild(argv[0], base, session);
        for (int run = 1; run < 3; ++run) {
            const PullReading again = pullInChild(argv[0], base, session);
            best.seconds = std::min(best.seconds, again.seconds);
            best.grownKB = std::max(best.grownKB, again.grownKB);
        }
        return best;
    };
    PullReading large = bestPull(big), middle = bestPull(half), little = bestPull(small);
    std::printf("pull of %d time entries %8.3f s  raw inserts %8.3f s  ratio %5.1f\n", pulled, large.seconds, raw,
                large.seconds / raw);
    // Equal figures per entry at both sizes: the pull grows linearly.
    const double perHalf = middle.seconds / (pulled / 2) * 1e6, perFull = large.seconds / pulled * 1e6;
    std::printf("pull time per entry: %d entries %.1f us; %d entries %.1f us (ratio %.2f)\n", pulled / 2, perHalf, pulled,
                perFull, perFull / perHalf);
    // Past the few megabytes of SQLite's page cache, which a pull of 1,000 does not fill yet, the
    // peak must not grow with the list: the M/2 and M figures stay equal.
    std::printf("peak memory growth during a pull: 1,000 entries %ld kB; %d entries %ld kB; %d entries %ld kB (ratio to "
                "1,000 %.1f, to %d %.2f)\n",
                little.grownKB, pulled / 2, middle.grownKB, pulled, large.grownKB,
                little.grownKB > 0 ? double(large.grownKB) / little.grownKB : 0.0, pulled / 2,
                middle.grownKB > 0 ? double(large.grownKB) / middle.grownKB : 0.0);

    server.stop();
    serving.join();
    fs::remove_all(serviceDir);
    return 0;
}
