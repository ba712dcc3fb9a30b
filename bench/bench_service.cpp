// The service's request paths against a plain static answer of the same size from the
// same server, over one kept-alive connection (ratio), and a list of many time entries
// (time and peak memory).
#include "server.h"
#include "bench_util.h"

#include <httplib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace zorv::service;

using namespace zorv::bench;

namespace {

void report(const char* what, double measured, double baseline)
{
    std::printf("%-40s %8.3f s  baseline %8.3f s  ratio %7.1f\n", what, measured, baseline, measured / baseline);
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

    std::size_t createSize = 0;
    double createTime = seconds([&] {
        for (int i = 0; i < creates; ++i)
            createSize = c.Post("/time_cells/create", h, entry, form)->body.size();
    });
    staticBody.assign(createSize, 'x');
    double staticCreates = seconds([&] {
        for (int i = 0; i < creates; ++i)
            c.Post("/bench-static", h, entry, form);
    });
    report("create (each)", createTime, staticCreates);

    std::size_t listSize = 0;
    double listTime = seconds([&] { listSize = c.Post("/time_cells/list", h, "&lang=en", form)->body.size(); });
    staticBody.assign(listSize, 'x');
    double staticList = seconds([&] { c.Post("/bench-static", h, "&lang=en", form); });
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
