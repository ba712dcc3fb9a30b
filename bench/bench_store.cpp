// The store against raw SQLite, each figure a ratio to a baseline measured in the same run:
//   1. saving N time entries (each with a course, a task and a tag) through a worker context in
//      batches of 1,000, against prepared inserts of the same rows in one transaction;
//   2. the first batch (40 records) of the dated time-entry list, against the raw SELECT with the
//      same WHERE, ORDER BY and LIMIT 40;
//   3. the peak memory of a lazy fetch of all N entries reading one field from each, against that
//      of 1,000 (each in a fresh child process).
// Figures 1 and 2 come in elapsed time and, steadier on a shared machine, in processor time.
// Usage: bench_store [N]   (default 100000)
#include "services/mediator_factory.h"
#include "bench_util.h"
#include "store/context.h"
#include "store/database.h"
#include "store/live_list.h"
#include "store/normalize.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv;

using namespace zorv::bench;

namespace {

// Tasks are numbered so that task k belongs to project k / TasksPerProject, which gives 100 tasks.
// FirstBatch is both the LIMIT of the raw SELECT and the number of list objects read in step 2.
constexpr int Projects = 20, TasksPerProject = 5, Tags = 10, Batch = 1000, FirstBatch = 40;

// The values of entry i, shared by both writers.
struct Row {
    std::string desc;
    double day;
    double hours;
    std::int64_t startTime;
    // project and tag index the fixture vectors directly. task indexes the flat task vector and
    // always falls among the five tasks of that project.
    int project, task, tag;
};

// Deterministic in i, so the raw writer and the service writer store identical values. For
// example, i = 23 gives project 3, task 3*5 + (23/20)%5 = 16, tag 3, hours 0.25*(1+7) = 2.0,
// startTime 161, and day the base plus 23 steps of 86400.
Row rowFor(int i)
{
    const int project = i % Projects;
    return {"Entry " + std::to_string(i), 694224000.0 + 86400.0 * (i % 1000), 0.25 * (1 + i % 16), (i * 7) % 600,
            project, project * TasksPerProject + (i / Projects) % TasksPerProject, i % Tags};
}

// Child: opens the store, notes the peak, fetches `limit` entries lazily reading one field, notes it again.
int fetchChild(const std::string& file, size_t limit)
{
    // Runs in its own process, so its peak resident size reflects only this store and this fetch.
    auto store = PersistentStore::open(file);
    ObjectContext context(store);
    FetchRequest request("TimeEntry");
    // main passes 0 for the fetch it reports as one of all entries, and 1000 for the small one.
    request.limit = limit;
    request.batchSize = 500;
    // Read after the store is open, so the later figure minus this one is the growth caused by the
    // fetch alone.
    const long before = vmHWMkB();
    double sum = 0;
    auto result = context.fetch(request);
    // Reading a field from every object touches each entry. The sum is printed so the reads have
    // an observable result.
    for (size_t i = 0; i < result.size(); ++i)
        sum += result.at(i)->doubleValue("hours");
    // These four fields must match the fscanf format in measureFetch, or the parent dies.
    std::printf("%ld %ld %zu %.2f\n", before, vmHWMkB(), result.size(), sum);
    return 0;
}

struct Peak {
    long beforeKB = 0, afterKB = 0;
    size_t rows = 0;
};

// Reruns this same executable through /proc/<pid>/exe. main recognises the four arguments of
// --fetch-child and goes straight to fetchChild.
Peak measureFetch(const fs::path& file, size_t limit)
{
    // The temporary folder's name is ours (mkdtemp), so the command line needs no further quoting.
    std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --fetch-child '" + file.string() + "' " + std::to_string(limit);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        die("cannot start the fetch child");
    Peak peak;
    double sum = 0;
    // Anything other than four parsed figures, such as a crashed child with empty output, stops
    // the benchmark.
    if (std::fscanf(p, "%ld %ld %zu %lf", &peak.beforeKB, &peak.afterKB, &peak.rows, &sum) != 4)
        die("the fetch child gave no figures");
    // A nonzero status from pclose means the child did not exit with 0.
    if (pclose(p) != 0)
        die("the fetch child failed");
    return peak;
}

// Courses, tasks and tags through a context, the same in both stores.
void addFixtures(ObjectContext& context, std::vector<RecordPtr>& projects, std::vector<RecordPtr>& tasks,
                 std::vector<RecordPtr>& tags)
{
    // Each project's tasks are appended right after it, so tasks[p*TasksPerProject + t] is task t
    // of project p, the layout rowFor relies on.
    for (int p = 0; p < Projects; ++p) {
        auto project = context.insert("Project");
        project->setValue("name", "Course " + std::to_string(p));
        project->setValue("entityDeleted", false);
        projects.push_back(project);
        for (int t = 0; t < TasksPerProject; ++t) {
            auto task = context.insert("Task");
            task->setValue("name", "Task " + std::to_string(t));
            task->setValue("entityDeleted", false);
            task->setLink("relatedProject", project);
            tasks.push_back(task);
        }
    }
    for (int g = 0; g < Tags; ++g) {
        auto tag = context.insert("Tag");
        tag->setValue("name", "tag" + std::to_string(g));
        tags.push_back(tag);
    }
    // One save for all fixtures. saveRaw later reads the objectID().pk of these records, so the
    // save must succeed first.
    if (auto error = context.save())
        die("fixtures: " + error->message);
}

// The timed region covers building every record as well as the saves, so the figure is the whole
// cost through the mediator.
double saveThroughService(int n, std::vector<RecordPtr>& projects, std::vector<RecordPtr>& tasks, std::vector<RecordPtr>& tags,
                          ObjectContext& worker)
{
    TimeEntryMediator& mediator = MediatorFactory::instance().timeEntryMediator();
    return seconds([&] {
        for (int i = 0; i < n; ++i) {
            const Row row = rowFor(i);
            auto e = mediator.createDraftLocalStoredObjectInContext(worker);
            e->setValue("desc", row.desc);
            e->setValue("normalizedDesc", normalize(row.desc));
            e->setValue("dateUTC", Date{row.day});
            e->setValue("hours", row.hours);
            e->setValue("startTime", row.startTime);
            e->setValue("entityDeleted", false);
            e->setLink("relatedProject", projects[static_cast<size_t>(row.project)]);
            e->setLink("relatedTask", tasks[static_cast<size_t>(row.task)]);
            e->addLinked("relatedTags", tags[static_cast<size_t>(row.tag)]);
            // Saves after every Batch entries and once more for a final partial batch. With n =
            // 2500 it saves at 1000, 2000 and 2500.
            if ((i + 1) % Batch == 0 || i + 1 == n)
                if (auto error = mediator.saveContext(worker))
                    die("save: " + *error);
        }
    });
}

double saveRaw(int n, const fs::path& file, const std::vector<RecordPtr>& projects, const std::vector<RecordPtr>& tasks,
               const std::vector<RecordPtr>& tags)
{
    // Table and column names come from the schema, so the raw rows land in the same tables and
    // columns the store uses.
    const EntityDef& e = *Schema::instance().entity("TimeEntry");
    const LinkDef& tagLink = *e.link("relatedTags");
    auto col = [&](const char* f) { return e.field(f)->column; };
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        die("cannot open " + file.string());
    double t = seconds([&] {
        // One immediate transaction around all n rows, committed once at the end.
        exec(db, "BEGIN IMMEDIATE");
        // Z_PK is bound explicitly as i + 1, so keys run 1..n. entityDeleted is the literal 0
        // rather than a bound value.
        sqlite3_stmt* insert = prepare(db, "INSERT INTO " + e.table + " (Z_PK, " + col("desc") + ", " + col("normalizedDesc") +
                                               ", " + col("dateUTC") + ", " + col("hours") + ", " + col("startTime") + ", " +
                                               col("entityDeleted") + ", " + e.link("relatedProject")->column + ", " +
                                               e.link("relatedTask")->column + ") VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)");
        sqlite3_stmt* join = prepare(db, "INSERT INTO " + tagLink.joinTable + " (" + tagLink.joinSelfColumn + ", " +
                                             tagLink.joinOtherColumn + ") VALUES (?, ?)");
        for (int i = 0; i < n; ++i) {
            const Row row = rowFor(i);
            // Same normalize call as the service path, so normalizedDesc holds the same text in
            // both stores.
            const std::string folded = normalize(row.desc);
            sqlite3_bind_int64(insert, 1, i + 1);
            sqlite3_bind_text(insert, 2, row.desc.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 4, row.day);
            sqlite3_bind_double(insert, 5, row.hours);
            sqlite3_bind_int64(insert, 6, row.startTime);
            sqlite3_bind_int64(insert, 7, projects[static_cast<size_t>(row.project)]->objectID().pk);
            sqlite3_bind_int64(insert, 8, tasks[static_cast<size_t>(row.task)]->objectID().pk);
            step(db, insert);
            // One join row per entry, pairing the entry's key with its tag's key, as addLinked
            // does on the service side.
            sqlite3_bind_int64(join, 1, i + 1);
            sqlite3_bind_int64(join, 2, tags[static_cast<size_t>(row.tag)]->objectID().pk);
            step(db, join);
        }
        // Records n, the highest key written above, as Z_MAX for this entity's number.
        exec(db, "UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(n) + " WHERE Z_ENT = " + std::to_string(e.number));
        exec(db, "COMMIT");
        // The statements are finalized inside the timed region. The connection is closed outside
        // it.
        sqlite3_finalize(insert);
        sqlite3_finalize(join);
    });
    sqlite3_close(db);
    return t;
}

// The dated list's SQL written out by hand from the same query.
std::string rawFirstBatchSQL()
{
    const EntityDef& e = *Schema::instance().entity("TimeEntry");
    // The mediator's own dated query supplies the sort keys, so the hand-written ORDER BY follows
    // the list's order.
    LiveListQuery q = MediatorFactory::instance().timeEntryMediator().datedQuery(std::nullopt, std::nullopt);
    std::string columns = "Z_PK";
    // Z_PK comes first, then every field in schema order, then the to-one link columns. That is
    // why the hours column is 1 + fieldIndex("hours") in main.
    for (const auto& f : e.fields)
        columns += ", " + f.column;
    for (const auto& l : e.links)
        if (l.kind == LinkKind::ToOne)
            columns += ", " + l.column;
    std::string order;
    // Each sort key ends with ", ", which the final Z_PK tie-breaker completes, giving a total
    // order that is stable between runs.
    for (const auto& s : q.sort)
        order += e.field(s.keyPath)->column + (s.ascending ? " ASC, " : " DESC, ");
    // Only rows with entityDeleted = 0 are selected. Every benchmark row has it false, so all n
    // qualify.
    return "SELECT " + columns + " FROM " + e.table + " WHERE " + e.field("entityDeleted")->column + " = 0 ORDER BY " + order +
           "Z_PK LIMIT " + std::to_string(FirstBatch);
}

// Processor time of this thread: on a machine shared with other work it varies far less than the
// elapsed time, and the list's work is all processor work once the store is in the page cache.
template <class Fn>
double cpuSeconds(Fn&& fn)
{
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    fn();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // tv_nsec may go negative in the difference. Added to the whole seconds, it still gives the
    // right total.
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
}

void report(const char* what, double measured, double baseline, const char* unit)
{
    // The ratio is measured over baseline, so a value above 1 means slower or larger than the
    // baseline.
    std::printf("%-44s %10.4f %s  baseline %10.4f %s  ratio %6.2f\n", what, measured, unit, baseline, unit, measured / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    // Child mode for measureFetch. It skips all setup and prints only its figures.
    if (argc == 4 && std::strcmp(argv[1], "--fetch-child") == 0)
        return fetchChild(argv[2], static_cast<size_t>(std::atol(argv[3])));
    const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
    // At least one full batch of 1000 is required.
    if (n < Batch)
        die("N must be at least 1000");

    // mkdtemp rewrites the XXXXXX in place and creates the folder. The resulting name is used for
    // both stores.
    char tmpl[] = "/tmp/zorv-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("cannot create a temporary folder");
    const fs::path dir(tmpl);
    const fs::path serviceFile = dir / "service" / "zorv.sqlite", rawFile = dir / "raw" / "zorv.sqlite";

    auto& factory = MediatorFactory::instance();
    factory.setSyncModeProvider([] { return false; });

    // 1. Saving.
    auto rawStore = PersistentStore::open(rawFile.string());
    std::vector<RecordPtr> rawProjects, rawTasks, rawTags;
    // The raw store gets the same fixtures through a context, so the project, task and tag keys
    // bound by saveRaw exist there.
    auto rawFixtures = std::make_unique<ObjectContext>(rawStore);
    addFixtures(*rawFixtures, rawProjects, rawTasks, rawTags);
    auto store = PersistentStore::open(serviceFile.string());
    factory.configure(std::make_shared<ObjectContext>(store));
    auto worker = factory.newManagedObjectContext();
    std::vector<RecordPtr> projects, tasks, tags;
    addFixtures(*worker, projects, tasks, tags);

    double rawCpu0 = 0, serviceCpu = 0;
    double raw = 0;
    // The raw save runs first. Its elapsed time comes from seconds inside saveRaw, and its
    // processor time from this wrapper.
    rawCpu0 = cpuSeconds([&] { raw = saveRaw(n, rawFile, rawProjects, rawTasks, rawTags); });
    rawProjects.clear();
    rawTasks.clear();
    rawTags.clear();
    // Drops the raw store's records and context before the service save, so they are not held
    // during it.
    rawFixtures.reset();
    double service = 0;
    serviceCpu = cpuSeconds([&] { service = saveThroughService(n, projects, tasks, tags, *worker); });
    std::printf("%d time entries, batches of %d, folder %s\n", n, Batch, dir.c_str());
    report("save through a worker context vs raw SQLite", service, raw, "s");
    report("  the same in processor time", serviceCpu, rawCpu0, "s");
    worker.reset();
    projects.clear();
    tasks.clear();
    tags.clear();

    // 2. The first batch of the dated list, each run on a fresh context.
    const std::string sql = rawFirstBatchSQL();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(serviceFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open " + serviceFile.string());
    // +1 skips the Z_PK column that leads the SELECT list.
    const int hoursColumn = 1 + Schema::instance().entity("TimeEntry")->fieldIndex("hours");
    double rawSum = 0, listSum = 0;
    // Starts at 1e300 so the first min keeps the first measured figure.
    double rawCpu = 1e300;
    // rawSum accumulates over all five runs, which is why it is divided by 5 in the check below.
    const double rawSelect = bestOf(5, [&] {
        rawCpu = std::min(rawCpu, cpuSeconds([&] {
            sqlite3_stmt* st = prepare(db, sql);
            while (sqlite3_step(st) == SQLITE_ROW)
                rawSum += sqlite3_column_double(st, hoursColumn);
            sqlite3_finalize(st);
        }));
    });
    sqlite3_close(db);
    double listBest = 1e300, listCpu = 1e300;
    size_t listCount = 0;
    for (int run = 0; run < 5; ++run) {
        // A fresh context for each run, so no objects fetched in an earlier run are reused.
        factory.reconfigure(std::make_shared<ObjectContext>(store));
        listBest = std::min(listBest, seconds([&] {
            listCpu = std::min(listCpu, cpuSeconds([&] {
                auto list = factory.timeEntryMediator().setupFetchController(nullptr);
                listCount = list->count();
                // Reads at most FirstBatch objects, matching the raw SELECT's LIMIT.
                for (size_t i = 0; i < std::min<size_t>(FirstBatch, listCount); ++i)
                    listSum += list->objectAt(i)->doubleValue("hours");
            }));
        }));
    }
    std::printf("dated list: %zu entries\n", listCount);
    report("first batch of the dated list vs raw SELECT", listBest, rawSelect, "s");
    report("  the same in processor time", listCpu, rawCpu, "s");
    // The list should count all n entries. The per-run sums of hours over the first batch should
    // agree within 1e-6.
    if (listCount != static_cast<size_t>(n) || std::abs(listSum / 5 - rawSum / 5) > 1e-6)
        std::printf("  warning: the list and the raw SELECT disagree (%zu entries, sums %.2f vs %.2f)\n", listCount,
                    listSum / 5, rawSum / 5);

    // 3. Peak memory of lazy fetches, each in a fresh process.
    const Peak all = measureFetch(serviceFile, 0), few = measureFetch(serviceFile, 1000);
    std::printf("peak memory (VmHWM): opened %ld kB; fetch of %zu -> %ld kB; fetch of %zu -> %ld kB\n", all.beforeKB, all.rows,
                all.afterKB, few.rows, few.afterKB);
    report("peak memory, lazy fetch of all vs of 1,000", static_cast<double>(all.afterKB) / 1024,
           static_cast<double>(few.afterKB) / 1024, "MiB");
    report("growth over the opened store, all vs 1,000", static_cast<double>(all.afterKB - all.beforeKB) / 1024,
           std::max(1.0, static_cast<double>(few.afterKB - few.beforeKB)) / 1024, "MiB");

    std::error_code ec;
    // The error_code overload, so a failure to remove the folder does not throw at the end of a
    // finished run.
    fs::remove_all(dir, ec);
    return 0;
}
