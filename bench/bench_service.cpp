// The service on each store: its request paths against a plain static answer of the same size
// from the same server, over one kept-alive connection (ratio), and a list of many time
// entries (time and peak memory); then PostgreSQL against SQLite (ratios), and 4 concurrent
// clients against 1 and 2 instances on one PostgreSQL database (requests per second, ratio).
// PostgreSQL is a throwaway server of Debian's PostgreSQL 15 started here on 127.0.0.1.
#include "server.h"
#include "bench_util.h"
#include "../tests/service/postgres_server.h"

#include <httplib.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

using namespace zorv::service;

using namespace zorv::bench;

namespace {

// Wall time and the CPU time of the whole process (client and server threads alike): on a
// busy machine the CPU ratio stays meaningful when the wall-clock one does not. PostgreSQL's
// own processes are not in it.
struct Timing {
    double wall = 0, cpu = 0;
};

// CLOCK_PROCESS_CPUTIME_ID adds up the CPU time of every thread in this process, which is why the
// server threads count.
double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Fn>
Timing timed(Fn&& fn)
{
    // CPU is read before and after the wall-clock run, so both figures cover the same call of fn.
    const double cpu = processCpuSeconds();
    const double wall = seconds(fn);
    return {wall, processCpuSeconds() - cpu};
}

void report(const char* what, Timing measured, Timing baseline)
{
    std::printf("  %-30s %7.3f s  baseline %7.3f s  ratio %5.1f   cpu %7.3f s  baseline %7.3f s  cpu ratio %5.1f\n",
                what, measured.wall, baseline.wall, measured.wall / baseline.wall, measured.cpu, baseline.cpu,
                measured.cpu / baseline.cpu);
}

// ru_maxrss is a high-water mark (kilobytes on Linux). It never goes down, so a difference shows
// only growth above the process's earlier peak.
long peakKiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

const char* kForm = "application/x-www-form-urlencoded";
// Starts with '&' so it can be appended after other form fields. The values are percent-encoded
// for the form body.
const std::string kEntry = "&date=2026-03-02&hours=1.500000&start_time=30600&non_billable=false"
                           "&description=Reading%20notes&tags=work%2C%20home";

// A running server with a signed-in account; the sign-in page is not what is measured.
struct Instance {
    std::unique_ptr<Server> server;
    std::thread serving;

    // bind() runs before the serving thread starts, so port() is known as soon as the constructor
    // returns. The destructor stops the server before joining, or join would wait forever.
    explicit Instance(const ServerOptions& o)
        : server(std::make_unique<Server>(o))
    {
        server->bind();
        serving = std::thread([this] { server->run(); });
    }
    ~Instance()
    {
        server->stop();
        serving.join();
    }
    // Creates the account on first use, with a weak hash cost to keep set-up fast. Each call
    // issues a new one-hour session and returns it as a Cookie header value.
    std::string session(const std::string& email)
    {
        if (!server->accounts().find(email))
            server->accounts().add(email, "bench password", HashCost::weakForTests());
        return "zorv_session=" + server->accounts().createSession(server->accounts().find(email)->id, 3600);
    }
};

httplib::Client connect(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    // A 300-second read timeout leaves room for the large list answers measured below.
    c.set_read_timeout(300);
    return c;
}

struct StoreFigures {
    Timing creates, list, bigList;
};

StoreFigures measureStore(const char* label, ServerOptions o, int creates, int bigList)
{
    std::printf("%s\n", label);
    StoreFigures f;
    std::string staticBody;
    Instance instance(o);
    Server& server = *instance.server;
    // The handler returns staticBody by reference at request time. Reassigning staticBody before
    // each static run therefore makes it answer with exactly the size of the real request it is
    // compared with.
    server.http().Post("/bench-static", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(staticBody, "application/json");
    });
    auto c = connect(server.port());
    httplib::Headers h {{"Cookie", instance.session("bench@example.org")}};
    auto created = c.Post("/projects/create", h, "&lang=en&name=Bench", kForm);
    std::string project = nlohmann::json::parse(created->body)["key"];
    std::string entry = "&lang=en&project_key=" + project + kEntry;

    // One create fixes the static body size. Then 3 rounds of creates / 3 each follow (333 with
    // the default of 1000), so 1 + 999 = 1000 entries exist before the list.
    std::size_t createSize = c.Post("/time_cells/create", h, entry, kForm)->body.size();
    staticBody.assign(createSize, 'x');
    // Interleaved rounds, best of each, so that a burst of other work on the machine
    // does not land on one side only.
    const int rounds = 3;
    Timing staticCreates {1e300, 1e300};
    f.creates = {1e300, 1e300};
    auto keepBest = [](Timing& best, Timing t) {
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    };
    // Real and static requests alternate round by round on the same connection. Each side keeps
    // its best wall and its best CPU time separately.
    for (int r = 0; r < rounds; ++r) {
        keepBest(f.creates, timed([&] {
            for (int i = 0; i < creates / rounds; ++i)
                c.Post("/time_cells/create", h, entry, kForm);
        }));
        keepBest(staticCreates, timed([&] {
            for (int i = 0; i < creates / rounds; ++i)
                c.Post("/bench-static", h, entry, kForm);
        }));
    }
    report("create (a third of them)", f.creates, staticCreates);

    std::size_t listSize = 0;
    f.list = timed([&] { listSize = c.Post("/time_cells/list", h, "&lang=en", kForm)->body.size(); });
    staticBody.assign(listSize, 'x');
    Timing staticList = timed([&] { c.Post("/bench-static", h, "&lang=en", kForm); });
    report("list of the created entries", f.list, staticList);
    std::fflush(stdout);

    // Adds bigList - creates more entries (19000 by default), bringing the total to bigList.
    double fill = seconds([&] {
        for (int i = creates; i < bigList; ++i)
            c.Post("/time_cells/create", h, entry, kForm);
    });
    std::printf("  %d more creates: %.3f s\n", bigList - creates, fill);
    // The answer's size and the memory figures are read after the list request, so they describe
    // that single big list.
    long before = peakKiB();
    f.bigList = timed([&] { listSize = c.Post("/time_cells/list", h, "&lang=en", kForm)->body.size(); });
    std::printf("  list of %d time entries: %.3f s (cpu %.3f s), %.1f MiB answer, peak memory %.1f MiB (%.1f MiB "
                "more)\n",
                bigList, f.bigList.wall, f.bigList.cpu, listSize / 1048576.0, peakKiB() / 1024.0,
                (peakKiB() - before) / 1024.0);
    std::fflush(stdout);
    c.stop();
    return f;
}

// Each client works on its own account (the usual case: many students at once) over its own
// kept-alive connection; the clients are spread over the instances in turn.
double requestsPerSecond(const ServerOptions& o, int instances, int clients, int rounds)
{
    // All accounts and courses are set up through instance 0. Clients on the other instance find
    // them only because every instance uses the same database.
    std::vector<std::unique_ptr<Instance>> running;
    for (int i = 0; i < instances; ++i)
        running.push_back(std::make_unique<Instance>(o));
    std::vector<std::string> sessions, projects;
    for (int i = 0; i < clients; ++i) {
        sessions.push_back(running[0]->session("client" + std::to_string(i) + "@example.org"));
        auto c = connect(running[0]->server->port());
        auto r = c.Post("/projects/create", {{"Cookie", sessions.back()}}, "&lang=en&name=Course", kForm);
        projects.push_back(nlohmann::json::parse(r->body)["key"]);
    }
    std::atomic<int> failed {0};
    double wall = seconds([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                // Client i uses instance i % instances. With 4 clients and 2 instances, clients 0
                // and 2 go to the first and 1 and 3 to the second.
                auto c = connect(running[static_cast<std::size_t>(i % instances)]->server->port());
                httplib::Headers h {{"Cookie", sessions[static_cast<std::size_t>(i)]}};
                std::string since = "2000-01-01 00:00:00";
                for (int r = 0; r < rounds; ++r) {
                    auto made = c.Post("/time_cells/create", h,
                                       "&lang=en&project_key=" + projects[static_cast<std::size_t>(i)] + kEntry, kForm);
                    auto listed = c.Post("/time_cells/list", h, "&lang=en&modified_since=" + since, kForm);
                    if (!made || made->status != 200 || !listed || listed->status != 200) {
                        failed++;
                        continue;
                    }
                    // Each list asks only for changes since the previous answer's
                    // modification_date. Its spaces become '+' because the form body decodes '+'
                    // back to a space.
                    since = nlohmann::json::parse(listed->body)["modification_date"].get<std::string>();
                    for (char& ch : since)
                        if (ch == ' ')
                            ch = '+';
                }
            });
        for (auto& t : threads)
            t.join();
    });
    if (failed)
        std::printf("  %d rounds failed\n", failed.load());
    // Each round is one create and one list. By default that is 2 * 4 * 250 = 2000 requests,
    // divided by the wall time.
    return 2.0 * clients * rounds / wall;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments, all optional: creates (default 1000), size of the big list (default 20000), and
    // rounds per client in the concurrent test (default 250).
    const int creates = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int bigList = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 250;
    char tmpl[] = "/tmp/zorv-bench-service-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);

    ServerOptions o;
    // Port 0 lets the system pick a port, and the real one is read back through port().
    o.port = 0;
    o.dataDir = dir / "sqlite";
    StoreFigures sqlite = measureStore("SQLite store", o, creates, bigList);

    zorv::service::test::PostgresServer pg(true);
    // Without a PostgreSQL server, only the SQLite figures are printed, and the run still exits
    // with 0.
    if (!pg.startOwn()) {
        std::printf("PostgreSQL: not measured (%s)\n", pg.problem().c_str());
        std::filesystem::remove_all(dir);
        return 0;
    }
    o.dataDir = dir / "postgresql";
    o.database = pg.scratchUrl();
    StoreFigures postgres = measureStore("PostgreSQL store (synchronous_commit off)", o, creates, bigList);
    std::printf("PostgreSQL against SQLite (time ratio; above 1 is slower)\n");
    std::printf("  %-30s wall %5.2f  cpu of this process %5.2f\n", "create", postgres.creates.wall / sqlite.creates.wall,
                postgres.creates.cpu / sqlite.creates.cpu);
    std::printf("  %-30s wall %5.2f  cpu of this process %5.2f\n", ("list of " + std::to_string(creates)).c_str(),
                postgres.list.wall / sqlite.list.wall, postgres.list.cpu / sqlite.list.cpu);
    std::printf("  %-30s wall %5.2f  cpu of this process %5.2f\n", ("list of " + std::to_string(bigList)).c_str(),
                postgres.bigList.wall / sqlite.bigList.wall, postgres.bigList.cpu / sqlite.bigList.cpu);
    std::fflush(stdout);

    const int clients = 4;
    std::printf("%d concurrent clients, each on its own account, %d rounds of create + list since the last\n", clients,
                rounds);
    {
        // What the pool of connections gives one instance: the same load on a single connection.
        ServerOptions single = o;
        // Each run has its own data folder and calls scratchUrl() again.
        single.dataDir = dir / "single";
        single.database = pg.scratchUrl();
        single.postgres.connections = 1;
        const double one = requestsPerSecond(single, 1, clients, rounds);
        std::printf("  1 instance, 1 store connection:            %8.1f requests/s\n", one);
        std::fflush(stdout);
    }
    std::vector<double> rps;
    for (int instances : {1, 2}) {
        ServerOptions shared = o;
        shared.dataDir = dir / ("instances" + std::to_string(instances));
        shared.database = pg.scratchUrl();
        rps.push_back(requestsPerSecond(shared, instances, clients, rounds));
        std::printf("  %d instance(s) on one PostgreSQL database: %8.1f requests/s (%d store connections each)\n", instances,
                    rps.back(), shared.postgres.connections);
        std::fflush(stdout);
    }
    // The 2-instance rate over the 1-instance rate, printed with the core count because the
    // scaling depends on it.
    std::printf("  2 instances against 1: ratio %.2f (%u cores)\n", rps[1] / rps[0], std::thread::hardware_concurrency());

    pg.stop();
    std::filesystem::remove_all(dir);
}
