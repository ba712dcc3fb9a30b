// The list import against a plain baseline measured in the same run:
//   1. importing a list answer of N time entries naming 20 courses, 80 tasks and 30 tags (JSON
//      parsing included), against parsing the same text plus prepared inserts of the same rows
//      in one transaction;
//      and against the same rows written in full into the same schema with the same indexes
//      (links and tag rows included), committed every 100 as the import is;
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
#include <ctime>
#include <unordered_map>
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

// Days "yyyy-MM-dd" as the store keeps them: seconds since 2001-01-01 UTC.
double storeDay(const std::string& text)
{
    std::tm tm {};
    tm.tm_year = std::atoi(text.c_str()) - 1900;
    tm.tm_mon = std::atoi(text.c_str() + 5) - 1;
    tm.tm_mday = std::atoi(text.c_str() + 8);
    return static_cast<double>(timegm(&tm)) - 978307200.0;
}

std::string lowered(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The baseline the import is held to: the same rows written in full into the same schema with the
// same indexes (every field the import stores, the course and task links, the rows of the tag
// join table, the 20 courses, 80 tasks and 30 tags they name), committed every 100 as the import
// must, but with no lookups of records already there and none of the store's own layers.
Timing sameSchemaRun(const std::string& text)
{
    fs::path dir = freshFolder("same");
    PersistentStore::open((dir / "zorv.sqlite").string());
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "zorv.sqlite").string().c_str(), &db) != SQLITE_OK)
        die("cannot open the raw store");
    exec(db, "PRAGMA synchronous = NORMAL");
    const Schema& schema = Schema::instance();
    const EntityDef& e = *schema.entity("TimeEntry");
    auto col = [&](const EntityDef& d, const char* f) { return d.field(f)->column; };
    const LinkDef& tagsLink = *e.link("relatedTags");
    const std::string entrySql = "INSERT INTO " + e.table + " (Z_PK, " + col(e, "key") + ", " + col(e, "desc") + ", "
        + col(e, "normalizedDesc") + ", " + col(e, "dateUTC") + ", " + col(e, "hours") + ", " + col(e, "startTime") + ", "
        + col(e, "nonBillable") + ", " + col(e, "approvedLevel") + ", " + col(e, "modificationDate") + ", "
        + e.link("relatedProject")->column + ", " + e.link("relatedTask")->column + ", " + col(e, "entityDeleted")
        + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";
    const std::string tagSql = "INSERT OR IGNORE INTO " + tagsLink.joinTable + " (" + tagsLink.joinSelfColumn + ", "
        + tagsLink.joinOtherColumn + ") VALUES (?, ?)";
    Timing t;
    t.cpu = cpuSeconds([&] { t.wall = seconds([&] {
        Json answer = Json::parse(text);
        exec(db, "BEGIN IMMEDIATE");
        // The records the entries name, made as they are first named.
        std::unordered_map<std::string, std::int64_t> courses, tasks, tags;
        auto parent = [&](const char* entity, std::unordered_map<std::string, std::int64_t>& made, const std::string& key,
                          const std::string& name, std::int64_t course) {
            auto it = made.find(key);
            if (it != made.end())
                return it->second;
            const EntityDef& d = *schema.entity(entity);
            const bool keyed = d.hasField("key");
            std::string sql = "INSERT INTO " + d.table + " (" + col(d, "name") + ", " + col(d, "normalizedName") + ", "
                + col(d, "entityDeleted") + (keyed ? ", " + col(d, "key") : std::string())
                + (course ? ", " + d.link("relatedProject")->column : std::string()) + ") VALUES (?, ?, 0"
                + (keyed ? ", ?" : "") + (course ? ", ?" : "") + ")";
            sqlite3_stmt* st = prepare(db, sql);
            sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, lowered(name).c_str(), -1, SQLITE_TRANSIENT);
            int at = 3;
            if (keyed)
                sqlite3_bind_text(st, at++, key.c_str(), -1, SQLITE_TRANSIENT);
            if (course)
                sqlite3_bind_int64(st, at++, course);
            if (sqlite3_step(st) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_finalize(st);
            return made[key] = sqlite3_last_insert_rowid(db);
        };
        sqlite3_stmt* entry = prepare(db, entrySql);
        sqlite3_stmt* tag = prepare(db, tagSql);
        std::int64_t pk = 0;
        for (const auto& r : answer["time_cells"]) {
            const std::int64_t course = parent("Project", courses, r["project_key"], r["project_name"], 0);
            const std::int64_t task = parent("Task", tasks, r["task_key"], r["task_name"], course);
            const std::string& desc = r["description"].get_ref<const std::string&>();
            sqlite3_bind_int64(entry, 1, ++pk);
            sqlite3_bind_text(entry, 2, r["key"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(entry, 3, desc.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(entry, 4, lowered(desc).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(entry, 5, storeDay(r["date"]));
            sqlite3_bind_double(entry, 6, r["hours"].get<double>());
            sqlite3_bind_int64(entry, 7, r["start_time"].get<std::int64_t>());
            sqlite3_bind_int(entry, 8, r["non_billable"].get<bool>());
            sqlite3_bind_int(entry, 9, r["approved_level"].get<int>());
            sqlite3_bind_double(entry, 10, 0.0);
            sqlite3_bind_int64(entry, 11, course);
            sqlite3_bind_int64(entry, 12, task);
            if (sqlite3_step(entry) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_reset(entry);
            for (const auto& name : r["tags"]) {
                sqlite3_bind_int64(tag, 1, pk);
                sqlite3_bind_int64(tag, 2, parent("Tag", tags, name, name, 0));
                if (sqlite3_step(tag) != SQLITE_DONE)
                    die(sqlite3_errmsg(db));
                sqlite3_reset(tag);
            }
            if (pk % 100 == 0) {
                exec(db, "COMMIT");
                exec(db, "BEGIN IMMEDIATE");
            }
        }
        sqlite3_finalize(entry);
        sqlite3_finalize(tag);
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
    Timing base{1e300, 1e300}, batched{1e300, 1e300}, same{1e300, 1e300}, import{1e300, 1e300};
    for (int run = 0; run < 3; ++run) {
        const Timing b = baselineRun(text), c = baselineRun(text, 100), f = sameSchemaRun(text), i = importRun(text);
        base = {std::min(base.wall, b.wall), std::min(base.cpu, b.cpu)};
        batched = {std::min(batched.wall, c.wall), std::min(batched.cpu, c.cpu)};
        same = {std::min(same.wall, f.wall), std::min(same.cpu, f.cpu)};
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
    std::printf("  against the same rows in full, same schema and indexes, committed every 100 (goal <= 2):\n");
    std::printf("    wall  baseline %8.3f s  ratio %7.2f\n", same.wall, import.wall / same.wall);
    std::printf("    proc. baseline %8.3f s  ratio %7.2f\n", same.cpu, import.cpu / same.cpu);
    const long small = importGrowthKB(argv[0], 1000), large = importGrowthKB(argv[0], n);
    std::printf("peak memory growth during import: 1,000 entries %ld kB; %d entries %ld kB\n", small, n, large);
    return 0;
}
