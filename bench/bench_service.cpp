// The service's request paths against a plain static answer of the same size from the
// same server, over one kept-alive connection (ratio), and a list of many time entries
// (time and peak memory).
#include "server.h"
#include "bench_util.h"

#include <httplib.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace zorv::service;

using namespace zorv::bench;

namespace {

// Wall time and the CPU time of the whole process (client and server threads alike): on a
// busy machine the CPU ratio stays meaningful when the wall-clock one does not.
struct Timing {
    double wall = 0, cpu = 0;
};

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Fn>
Timing timed(Fn&& fn)
{
    const double cpu = processCpuSeconds();
    const double wall = seconds(fn);
    return {wall, processCpuSeconds() - cpu};
}

void report(const char* what, Timing measured, Timing baseline)
{
    std::printf("%-32s %7.3f s  baseline %7.3f s  ratio %5.1f   cpu %7.3f s  baseline %7.3f s  cpu ratio %5.1f\n",
                what, measured.wall, baseline.wall, measured.wall / baseline.wall, measured.cpu, baseline.cpu,
                measured.cpu / baseline.cpu);
}

long peakKiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    const int creates = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int bigList = argc > 2 ? std::atoi(argv[2]) : 20000;
    char tmpl[] = "/tmp/zorv-bench-service-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);

    ServerOptions o;
    o.dataDir = dir;
    o.port = 0;
    Server server(o);
    server.accounts().add("bench@example.org", "bench password", HashCost::weakForTests());
    std::string staticBody;
    server.http().Post("/bench-static", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(staticBody, "application/json");
    });
    server.bind();
    std::thread serving([&] { server.run(); });

    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120);
    // The sign-in page is not what is measured: open the session directly.
    std::string cookie = "zorv_session=" + server.accounts().createSession(server.accounts().find("bench@example.org")->id, 3600);
    httplib::Headers h {{"Cookie", cookie}};
    const char* form = "application/x-www-form-urlencoded";

    auto created = c.Post("/projects/create", h, "&lang=en&name=Bench", form);
    std::string project = nlohmann::json::parse(created->body)["key"];
    std::string entry = "&lang=en&project_key=" + project + "&date=2026-03-02&hours=1.500000&start_time=30600"
        + "&non_billable=false&description=Reading%20notes&tags=work%2C%20home";

    std::size_t createSize = c.Post("/time_cells/create", h, entry, form)->body.size();
    staticBody.assign(createSize, 'x');
    // Interleaved rounds, best of each, so that a burst of other work on the machine
    // does not land on one side only.
    const int rounds = 3;
    Timing createTime {1e300, 1e300}, staticCreates {1e300, 1e300};
    auto keepBest = [](Timing& best, Timing t) {
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    };
    for (int r = 0; r < rounds; ++r) {
        keepBest(createTime, timed([&] {
            for (int i = 0; i < creates / rounds; ++i)
                c.Post("/time_cells/create", h, entry, form);
        }));
        keepBest(staticCreates, timed([&] {
            for (int i = 0; i < creates / rounds; ++i)
                c.Post("/bench-static", h, entry, form);
        }));
    }
    report("create (each)", createTime, staticCreates);

    std::size_t listSize = 0;
    Timing listTime = timed([&] { listSize = c.Post("/time_cells/list", h, "&lang=en", form)->body.size(); });
    staticBody.assign(listSize, 'x');
    Timing staticList = timed([&] { c.Post("/bench-static", h, "&lang=en", form); });
    report("list of the created entries", listTime, staticList);
    std::fflush(stdout);

    double fill = seconds([&] {
        for (int i = creates; i < bigList; ++i)
            c.Post("/time_cells/create", h, entry, form);
    });
    std::printf("%d more creates: %.3f s\n", bigList - creates, fill);
    long before = peakKiB();
    double bigTime = seconds([&] { listSize = c.Post("/time_cells/list", h, "&lang=en", form)->body.size(); });
    std::printf("list of %d time entries: %.3f s, %.1f MiB answer, peak memory %.1f MiB (%.1f MiB more)\n", bigList,
                bigTime, listSize / 1048576.0, peakKiB() / 1024.0, (peakKiB() - before) / 1024.0);

    c.stop();
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);
}
