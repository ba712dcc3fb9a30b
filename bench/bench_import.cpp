// The list import against a plain baseline measured in the same run:
//   1. importing a list answer of N time entries naming 20 courses, 80 tasks and 30 tags (JSON
//      parsing included), against parsing the same text plus prepared inserts of the same rows
//      in one transaction;
//   2. the growth of peak memory during the import of N entries against that of 1,000, the answer
//      read from a file as the command line does; the list is read and merged in released
//      batches, so the growth should stay flat (each in a fresh child).
// Usage: bench_import [N [import]]   (default 50000; "import" runs the import alone, for a profiler)
#include "services/importer.h"
#include "bench_util.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"
#include "store/schema.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv;
using Json = nlohmann::json;

using namespace zorv::bench;

namespace {

constexpr int Courses = 20, Tasks = 80, Tags = 30;

std::string listText(int n)
{
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
        const int task = i % Tasks;
        const int course = task % Courses;
        char key[24];
        std::snprintf(key, sizeof key, "TE%07d", i);
        list.push_back(Json{{"key", key},
                            {"description", "Entry " + std::to_string(i)},
                            {"date", "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)},
                            {"hours", 0.25 * (1 + i % 16)},
                            {"start_time", (i * 300) % 86400},
                            {"non_billable", i % 7 == 0},
                            {"approved_level", 0},
                            {"project_key", "P" + std::to_string(course)},
                            {"project_name", "Course " + std::to_string(course)},
                            {"task_key", "T" + std::to_string(task)},
                            {"task_name", "Task " + std::to_string(task)},
                            {"tags", Json::array({"tag" + std::to_string(i % Tags), "tag" + std::to_string((i / Tags) % Tags)})},
                            {"modification_date", "2024-05-01 10:00:00"}});
    }
    return Json{{"time_cells", std::move(list)}, {"modification_date", "2024-05-01 10:00:00"}}.dump();
}

// Processor time of this process: on a machine shared with other work the wall clock measures the
// others as much as the import, processor time only what each side itself did.
template <class Fn>
double cpuSeconds(Fn&& fn)
{
    auto now = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double start = now();
    fn();
    return now() - start;
}

struct Timing {
    double wall = 0, cpu = 0;
};

fs::path freshFolder(const char* name)
{
    fs::path dir = fs::temp_directory_path() / ("zorv-bench-import-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void openStore(const fs::path& dir)
{
    auto store = PersistentStore::open((dir / "zorv.sqlite").string());
    MediatorFactory::instance().configure(std::make_shared<ObjectContext>(store));
    SettingsStore::shared().open(dir / "settings.plist");
}

Timing importRun(const std::string& text)
{
    fs::path dir = freshFolder("import");
    openStore(dir);
    ImportResult result;
    Timing t;
    t.cpu = cpuSeconds([&] {
        t.wall = seconds([&] {
            std::istringstream in(text);
            result = importListAnswer("TimeEntry", in);
        });
    });
    if (!result.ok)
        die("import failed: " + result.error);
    fs::remove_all(dir);
    return t;
}

void exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        die(sql + ": " + (err ? err : "?"));
}

// commitEvery 0 commits once at the end; 100 commits as often as the import must, so that each
// batch reaches the application's main context while the list is still being merged.
Timing baselineRun(const std::string& text, int commitEvery = 0)
{
    fs::path dir = freshFolder("raw");
    PersistentStore::open((dir / "zorv.sqlite").string()); // the same table layout
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "zorv.sqlite").string().c_str(), &db) != SQLITE_OK)
        die("cannot open the raw store");
    exec(db, "PRAGMA synchronous = NORMAL"); // as the store's own connections
    const EntityDef& e = *Schema::instance().entity("TimeEntry");
    auto col = [&](const char* f) { return e.field(f)->column; };
    const std::string sql = "INSERT INTO " + e.table + " (Z_PK, " + col("key") + ", " + col("desc") + ", " +
                            col("dateUTC") + ", " + col("hours") + ", " + col("startTime") + ", " + col("nonBillable") +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?)";
    Timing t;
    t.cpu = cpuSeconds([&] { t.wall = seconds([&] {
        Json answer = Json::parse(text);
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        std::int64_t pk = 0;
        for (const auto& r : answer["time_cells"]) {
            sqlite3_bind_int64(st, 1, ++pk);
            sqlite3_bind_text(st, 2, r["key"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, r["description"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 4, 0.0);
            sqlite3_bind_double(st, 5, r["hours"].get<double>());
            sqlite3_bind_int64(st, 6, r["start_time"].get<std::int64_t>());
            sqlite3_bind_int(st, 7, r["non_billable"].get<bool>());
            if (sqlite3_step(st) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_reset(st);
            if (commitEvery && pk % commitEvery == 0) {
                exec(db, "COMMIT");
                exec(db, "BEGIN IMMEDIATE");
            }
        }
        sqlite3_finalize(st);
        exec(db, "COMMIT");
    }); });
    sqlite3_close(db);
    fs::remove_all(dir);
    return t;
}

// Peak-memory growth (kB) while importing n entries, measured in a fresh process (this program
// run again), whose heap holds nothing of the texts built here.
long importGrowthKB(const char* self, int n)
{
    const fs::path answerFile = freshFolder(("answer" + std::to_string(n)).c_str()) / "answer.json";
    std::ofstream(answerFile) << listText(n);
    const std::string command = std::string(self) + " " + std::to_string(n) + " memory " + answerFile.string() + " 2>/dev/null";
    long growth = -1;
    if (FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%ld", &growth) != 1)
            growth = -1;
        pclose(child);
    }
    fs::remove_all(answerFile.parent_path());
    if (growth < 0)
        die("the memory child failed");
    return growth;
}

// The child's side: import the file, print the growth of the peak.
int memoryChild(const fs::path& answerFile)
{
    fs::path dir = freshFolder("mem");
    openStore(dir);
    const long before = vmHWMkB();
    std::ifstream in(answerFile, std::ios::binary);
    ImportResult result = importListAnswer("TimeEntry", in);
    fs::remove_all(dir);
    if (!result.ok)
        return 1;
    std::printf("%ld\n", vmHWMkB() - before);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 50'000;
    if (argc > 3 && std::string(argv[2]) == "memory")
        return memoryChild(argv[3]);
    const std::string text = listText(n);
    if (argc > 2 && std::string(argv[2]) == "import") {
        std::printf("import of %d time entries %8.3f s\n", n, importRun(text).wall);
        return 0;
    }
    // The best of three runs of each side: other work on the machine only ever adds time.
    Timing base{1e300, 1e300}, batched{1e300, 1e300}, import{1e300, 1e300};
    for (int run = 0; run < 3; ++run) {
        const Timing b = baselineRun(text), c = baselineRun(text, 100), i = importRun(text);
        base = {std::min(base.wall, b.wall), std::min(base.cpu, b.cpu)};
        batched = {std::min(batched.wall, c.wall), std::min(batched.cpu, c.cpu)};
        import = {std::min(import.wall, i.wall), std::min(import.cpu, i.cpu)};
    }
    std::printf("import of %d time entries, wall       %8.3f s  baseline %8.3f s  ratio %7.1f\n", n, import.wall, base.wall,
                import.wall / base.wall);
    std::printf("import of %d time entries, processor  %8.3f s  baseline %8.3f s  ratio %7.1f\n", n, import.cpu, base.cpu,
                import.cpu / base.cpu);
    std::printf("  against raw inserts committed every 100, wall  baseline %8.3f s  ratio %7.1f\n", batched.wall,
                import.wall / batched.wall);
    std::printf("  against raw inserts committed every 100, proc. baseline %8.3f s  ratio %7.1f\n", batched.cpu,
                import.cpu / batched.cpu);
    const long small = importGrowthKB(argv[0], 1000), large = importGrowthKB(argv[0], n);
    std::printf("peak memory growth during import: 1,000 entries %ld kB; %d entries %ld kB\n", small, n, large);
    return 0;
}
