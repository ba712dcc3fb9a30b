// Charts and reports against baselines measured in the same run, over a store of N time entries
// and N/5 expenses spread over three years (courses, clients, tasks, tags, a cost rate, hourly and
// daily incomes, monthly fixed incomes):
//   1. each chart query type (time, money, time and money priced, income) by course, monthly and
//      weekly, against the same SQL stepped through by the sqlite3 C API alone;
//   2. the CSV report of everything (all columns) against `sqlite3 -csv` of the joined rows;
//   3. PDF reports of N/100 and N/10 entries: pages per second and peak memory, each in a fresh
//      child process, the larger against the smaller;
//   4. an Excel report of N/2 entries in a fresh child: time and peak memory, against the CSV of the
//      same entries.
// Usage: bench_reports [N [charts|csv|pdf|excel]]   (default 100000, every part)
#include "reports/chart_query.h"
#include "bench_util.h"
#include "reports/csv_export.h"
#include "reports/excel_export.h"
#include "reports/export.h"
#include "reports/pdf_export.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/database.h"
#include "store/normalize.h"
#include "store/schema.h"

#include <QGuiApplication>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::reports;

using namespace zorv::bench;

namespace {

// Days = 1096 spans 2023-01-01 through 2025-12-31, so FirstDay and LastDay bound every date the
// entries below can get.
constexpr int Clients = 5, Projects = 20, TasksPerProject = 5, Tags = 10, Days = 1096;

const Instant FirstDay = utcDayInstant({2023, 1, 1});
const Instant LastDay = FirstDay + 86400.0 * (Days - 1);

const EntityDef& entity(const char* name) { return *Schema::instance().entity(name); }
std::string col(const EntityDef& e, const char* field) { return e.field(field)->column; }
std::string linkCol(const EntityDef& e, const char* link) { return e.link(link)->column; }

// Inserts a record of the given kind and sets the fields every named fixture needs. An empty name
// leaves name and normalizedName unset, which is how incomes and costs are made. Records only
// reach the file at the context's save().
RecordPtr make(ObjectContext& c, const char* kind, const std::string& name)
{
    RecordPtr r = c.insert(kind);
    if (!name.empty()) {
        r->setValue("name", name);
        r->setValue("normalizedName", normalize(name));
    }
    r->setValue("entityDeleted", false);
    return r;
}

// Primary keys of the saved fixtures, read back after save(). addEntries indexes them by position:
// tasks[p * TasksPerProject + t] is task t of course p.
struct Fixtures {
    std::vector<std::int64_t> projects, tasks, tags;
};

Fixtures addFixtures(ObjectContext& c)
{
    Fixtures f;
    std::vector<RecordPtr> clients, projects, tasks, tags;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(make(c, "Client", "Client " + std::to_string(i)));
    for (int p = 0; p < Projects; ++p) {
        RecordPtr project = make(c, "Project", "Course " + std::to_string(p));
        project->setValue("code", "C" + std::to_string(p));
        project->setLink("relatedClient", clients[static_cast<size_t>(p % Clients)]);
        projects.push_back(project);
        for (int t = 0; t < TasksPerProject; ++t) {
            RecordPtr task = make(c, "Task", "Task " + std::to_string(t));
            task->setValue("code", "T" + std::to_string(p) + "." + std::to_string(t));
            task->setLink("relatedProject", project);
            tasks.push_back(task);
        }
        RecordPtr income = make(c, "VariableIncome", "");
        income->setValue("variableIncomeType", std::int64_t{p % 2});
        income->setValue("amountPerUnit", *Decimal::fromString(p % 2 ? "480" : "75.5"));
        income->setLink("relatedProject", project);
        for (int m = 0; m < 36; ++m) {
            RecordPtr fixed = make(c, "FixedIncome", "");
            fixed->setValue("desc", "Instalment " + std::to_string(m));
            fixed->setValue("amount", *Decimal::fromString("1250.25"));
            // m runs from 0 to 35: m = 14 gives year 2023 + 1 = 2024 and month 14 % 12 + 1 = 3, so
            // the instalment falls on 2024-03-15.
            fixed->setValue("dateUTC", Date{utcDayInstant({2023 + m / 12, m % 12 + 1, 15})});
            fixed->setLink("relatedProject", project);
        }
    }
    for (int g = 0; g < Tags; ++g)
        tags.push_back(make(c, "Tag", "tag" + std::to_string(g)));
    RecordPtr person = make(c, "Person", "Me");
    RecordPtr cost = make(c, "PersonCost", "");
    cost->setValue("amountPerHour", *Decimal::fromString("42.5"));
    cost->setLink("relatedPerson", person);
    // The keys are read only after this save, because the records get their stored primary keys
    // when they are saved.
    if (auto error = c.save())
        die("fixtures: " + error->message);
    for (auto& r : projects)
        f.projects.push_back(r->objectID().pk);
    for (auto& r : tasks)
        f.tasks.push_back(r->objectID().pk);
    for (auto& r : tags)
        f.tags.push_back(r->objectID().pk);
    return f;
}

// Time entries and expenses written with prepared inserts straight into the store's layout.
void addEntries(const fs::path& file, const Fixtures& f, int n)
{
    // Opens its own connection beside the store, so the rows go in through plain SQL and not
    // through the object context.
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        die("cannot open " + file.string());
    // One transaction around all inserts, committed at the end. Without it each step would be its
    // own commit, and building the store would take far longer.
    exec(db, "BEGIN IMMEDIATE");
    const EntityDef& te = entity("TimeEntry");
    const EntityDef& ex = entity("Expense");
    // Column names come from the schema, so the SQL follows the store's real layout. The
    // entityDeleted column is fixed at 0 in the VALUES list, so these statements have only 9 and
    // 13 placeholders.
    sqlite3_stmt* time = prepare(
        db, "INSERT INTO " + te.table + " (Z_PK, " + col(te, "desc") + ", " + col(te, "normalizedDesc") + ", " +
                col(te, "dateUTC") + ", " + col(te, "hours") + ", " + col(te, "startTime") + ", " + col(te, "nonBillable") +
                ", " + col(te, "entityDeleted") + ", " + linkCol(te, "relatedProject") + ", " + linkCol(te, "relatedTask") +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
    sqlite3_stmt* expense = prepare(
        db, "INSERT INTO " + ex.table + " (Z_PK, " + col(ex, "expenseType") + ", " + col(ex, "desc") + ", " +
                col(ex, "normalizedDesc") + ", " + col(ex, "dateUTC") + ", " + col(ex, "amount") + ", " +
                col(ex, "taxRate") + ", " + col(ex, "quantity") + ", " + col(ex, "startValue") + ", " +
                col(ex, "baseMileageRate") + ", " + col(ex, "nonBillable") + ", " + col(ex, "entityDeleted") + ", " +
                linkCol(ex, "relatedProject") + ", " + linkCol(ex, "relatedTask") +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
    const LinkDef& timeTags = *te.link("relatedTags");
    const LinkDef& expenseTags = *ex.link("relatedTags");
    sqlite3_stmt* timeTag = prepare(db, "INSERT INTO " + timeTags.joinTable + " (" + timeTags.joinSelfColumn + ", " +
                                            timeTags.joinOtherColumn + ") VALUES (?, ?)");
    sqlite3_stmt* expenseTag = prepare(db, "INSERT INTO " + expenseTags.joinTable + " (" + expenseTags.joinSelfColumn +
                                               ", " + expenseTags.joinOtherColumn + ") VALUES (?, ?)");
    // Time entry i gets key i + 1, course i % 20 and one tag, i % 10. Every 7th description
    // contains quotes and a comma, which CSV output has to escape. Every 10th entry is
    // non-billable.
    for (int i = 0; i < n; ++i) {
        const int project = i % Projects;
        const std::string desc = "Work item " + std::to_string(i) + (i % 7 == 0 ? ", with \"quotes\"" : "");
        const std::string folded = normalize(desc);
        sqlite3_bind_int64(time, 1, i + 1);
        sqlite3_bind_text(time, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(time, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
        // Dates spread evenly over the days: with n = 100000, entry 50000 lands on day 50000 *
        // 1096 / 100000 = 548. The product is computed in 64 bits so that i * Days cannot overflow
        // int for large n.
        sqlite3_bind_double(time, 4, FirstDay + 86400.0 * (static_cast<std::int64_t>(i) * Days / n));
        // Hours cycle through 0.25, 0.5, and so on up to 4.0. The start value stays within 480 to
        // 1079.
        sqlite3_bind_double(time, 5, 0.25 * (1 + i % 16));
        sqlite3_bind_int64(time, 6, 480 + (i * 7) % 600);
        sqlite3_bind_int64(time, 7, i % 10 == 0);
        sqlite3_bind_int64(time, 8, f.projects[static_cast<size_t>(project)]);
        // Walks a course's tasks as i grows. For example, i = 23 gives course 3 and task (23 / 20)
        // % 5 = 1, which is index 3 * 5 + 1 = 16.
        sqlite3_bind_int64(time, 9, f.tasks[static_cast<size_t>(project * TasksPerProject + (i / Projects) % TasksPerProject)]);
        step(db, time);
        sqlite3_bind_int64(timeTag, 1, i + 1);
        sqlite3_bind_int64(timeTag, 2, f.tags[static_cast<size_t>(i % Tags)]);
        step(db, timeTag);
    }
    const int expenses = n / 5;
    // n / 5 expenses with keys 1 to n / 5. Expense i goes to course (i * 3) % 20. Every 4th
    // expense is a mileage trip: type 1, amount quantity * 0.5, and a quantity, start value and
    // rate. The others are receipts whose mileage columns are bound NULL. Every 8th expense is
    // non-billable.
    for (int i = 0; i < expenses; ++i) {
        const int project = (i * 3) % Projects;
        const bool mileage = i % 4 == 0;
        const std::string desc = (mileage ? "Trip " : "Receipt ") + std::to_string(i);
        const std::string folded = normalize(desc);
        sqlite3_bind_int64(expense, 1, i + 1);
        sqlite3_bind_int64(expense, 2, mileage ? 1 : 0);
        sqlite3_bind_text(expense, 3, desc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(expense, 4, folded.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(expense, 5, FirstDay + 86400.0 * (static_cast<std::int64_t>(i) * Days / expenses));
        const int quantity = 10 + i % 90;
        sqlite3_bind_double(expense, 6, mileage ? quantity * 0.5 : 5.25 + i % 200);
        sqlite3_bind_double(expense, 7, 0.21);
        if (mileage) {
            sqlite3_bind_int64(expense, 8, quantity);
            sqlite3_bind_int64(expense, 9, 10000 + i);
            sqlite3_bind_double(expense, 10, 0.5);
        } else {
            // The statement is reused for every row, so the mileage columns have to be reset to
            // NULL here. Otherwise a receipt would keep the values bound for the previous trip.
            sqlite3_bind_null(expense, 8);
            sqlite3_bind_null(expense, 9);
            sqlite3_bind_null(expense, 10);
        }
        sqlite3_bind_int64(expense, 11, i % 8 == 0);
        sqlite3_bind_int64(expense, 12, f.projects[static_cast<size_t>(project)]);
        sqlite3_bind_int64(expense, 13, f.tasks[static_cast<size_t>(project * TasksPerProject + i % TasksPerProject)]);
        step(db, expense);
        sqlite3_bind_int64(expenseTag, 1, i + 1);
        sqlite3_bind_int64(expenseTag, 2, f.tags[static_cast<size_t>((i * 3) % Tags)]);
        step(db, expenseTag);
    }
    // Writes the highest key used per entity into Z_PRIMARYKEY (n for time entries, n / 5 for
    // expenses). This keeps that table's Z_MAX in step with the keys 1..n inserted above.
    exec(db, "UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(n) + " WHERE Z_ENT = " + std::to_string(te.number));
    exec(db, "UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(expenses) + " WHERE Z_ENT = " + std::to_string(ex.number));
    exec(db, "COMMIT");
    for (auto* st : {time, expense, timeTag, expenseTag})
        sqlite3_finalize(st);
    sqlite3_close(db);
}

// One aligned line per comparison. The ratio is measured / baseline, so for times a ratio above 1
// means slower than the baseline.
void report(const char* what, double measured, double baseline, const char* unit)
{
    std::printf("%-66s %10.4f %-3s baseline %10.4f %-3s ratio %6.2f\n", what, measured, unit, baseline, unit,
                measured / baseline);
}

// ---- 1. Chart queries

struct Statement {
    std::string sql;
    Instant from, to;
    Step step;
};

// The statements that runChartQuery sends for an overall chart by course.
std::vector<Statement> chartStatements(int type, const Step& step)
{
    // For weekly charts the range is widened to whole periods (first to last) and the statements
    // run by day. Every other step uses the data's own first and last days and runs at that step.
    const Period period = periodOf(step);
    const Instant first = periodFirstDay(FirstDay, period), last = periodLastDay(LastDay, period);
    auto atStep = [&](int t, bool nonBillable) {
        if (period == Period::Week)
            return Statement{chartQuery(Step::day(), t, GroupCourse, false, nonBillable), first, last, Step::day()};
        return Statement{chartQuery(step, t, GroupCourse, false, nonBillable), FirstDay, LastDay, step};
    };
    // The daily time statement is shared by the priced types. It passes nonBillable = true, except
    // for the income chart.
    const Statement dailyTime{chartQuery(Step::day(), TypeTime, GroupCourse, false, type != TypeIncome), first, last,
                              Step::day()};
    switch (type) {
    case TypeTime: return {atStep(TypeTime, true)};
    case TypeMoney: return {atStep(TypeMoney, true)};
    case TypeTimeAndMoney: return {dailyTime, atStep(TypeMoney, true)};
    default: return {dailyTime, atStep(TypeIncome, true)};
    }
}

// Runs each statement over the raw connection with its from and to period keys bound to ?1 and ?2.
// Returns the sum of column 2 over all rows and writes the total row count to `rows`. The text and
// extra columns are read but multiplied by zero, so the reads count as work without changing the
// sum.
double rawChart(sqlite3* db, const std::vector<Statement>& statements, size_t& rows)
{
    double sum = 0;
    rows = 0;
    for (const Statement& s : statements) {
        sqlite3_stmt* st = prepare(db, s.sql);
        const std::string fromKey = periodKey(s.from, s.step), toKey = periodKey(s.to, s.step);
        sqlite3_bind_text(st, 1, fromKey.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, toKey.c_str(), -1, SQLITE_TRANSIENT);
        size_t textBytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            textBytes += static_cast<size_t>(sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1));
            sum += sqlite3_column_double(st, 2);
            if (sqlite3_column_count(st) > 3)
                sum += static_cast<double>(sqlite3_column_int64(st, 3)) * 0;
            ++rows;
        }
        sqlite3_finalize(st);
        sum += static_cast<double>(textBytes) * 0;
    }
    return sum;
}

void benchCharts(const fs::path& file)
{
    // Two readers on the same file: the library's chart database and a read-only raw sqlite3
    // handle, so both sides read the same data.
    ChartDatabase charts;
    if (!charts.open(file.string()))
        die("cannot open the store read-only");
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open the store read-only");
    const char* names[] = {"time", "money", "time and money (priced)", "income (priced)"};
    // For each step (month, week) and each chart type, the best of 5 raw runs is compared with the
    // best of 5 library runs. The label shows the raw rows against the number of cells the library
    // returned.
    for (const auto& [stepName, step] : {std::pair{"month", Step::month()}, std::pair{"week", Step::week()}}) {
        for (int type = TypeTime; type <= TypeIncome; ++type) {
            const auto statements = chartStatements(type, step);
            size_t rows = 0;
            const double rawTime = bestOf(5, [&] { rawChart(raw, statements, rows); });
            size_t cells = 0;
            const double libTime = bestOf(5, [&] {
                // A query failure ends the whole run instead of reporting a timing of failed work.
                auto table = runChartQuery({.type = type, .group = GroupCourse, .tags = false, .filter = std::nullopt}, FirstDay, LastDay, step, charts.handle());
                if (!table)
                    die("chart query failed");
                cells = 0;
                for (const auto& [group, values] : *table)
                    cells += values.size();
            });
            char what[96];
            std::snprintf(what, sizeof what, "chart %s by course, %s (%zu rows -> %zu)", names[type], stepName, rows, cells);
            report(what, libTime * 1000, rawTime * 1000, "ms");
        }
    }
    sqlite3_close(raw);
}

// ---- 2. CSV of everything

// Every entry the report gathers, joined to its course, client, task and tags, by day.
std::string joinedRowsSQL()
{
    // Builds the baseline query as one UNION ALL over time entries, expenses, log events and fixed
    // incomes. Each branch has the same column count, padded with NULLs, and the whole is sorted
    // by the date in column 1. Only rows whose entityDeleted is 0 are kept. Tags are gathered per
    // row with group_concat through the link's join table.
    const EntityDef &te = entity("TimeEntry"), &ex = entity("Expense"), &fi = entity("FixedIncome"),
                    &ev = entity("LogEvent"), &pr = entity("Project"), &cl = entity("Client"), &ta = entity("Task"),
                    &tg = entity("Tag");
    auto tagsOf = [&](const EntityDef& e) {
        const LinkDef& l = *e.link("relatedTags");
        return "(SELECT group_concat(g." + col(tg, "name") + ", ', ') FROM " + l.joinTable + " j JOIN " + tg.table +
               " g ON g.Z_PK = j." + l.joinOtherColumn + " WHERE j." + l.joinSelfColumn + " = a.Z_PK)";
    };
    auto joins = [&](const EntityDef& e) {
        return " FROM " + e.table + " a LEFT JOIN " + pr.table + " p ON p.Z_PK = a." + linkCol(e, "relatedProject") +
               " LEFT JOIN " + cl.table + " c ON c.Z_PK = p." + linkCol(pr, "relatedClient") + " LEFT JOIN " + ta.table +
               " t ON t.Z_PK = a." + linkCol(e, "relatedTask") + " WHERE a." + col(e, "entityDeleted") + " = 0";
    };
    auto head = [&](const EntityDef& e) {
        // The date column is dateUTC shifted by 978307200 seconds and formatted by SQLite's
        // 'unixepoch' as YYYY-MM-DD.
        return "SELECT date(a." + col(e, "dateUTC") + " + 978307200, 'unixepoch'), c." +
               col(cl, "name") + ", p." + col(pr, "name") + ", p." + col(pr, "code") + ", t." + col(ta, "name") + ", t." +
               col(ta, "code") + ", a." + col(e, "desc") + ", ";
    };
    // The priced columns use constants taken from the fixtures: 42.5 is the person's cost per
    // hour, and 75.5 is the per-unit amount set on even courses.
    return head(te) + tagsOf(te) + ", 1 - a." + col(te, "nonBillable") + ", NULL, NULL, NULL, NULL, NULL, a." +
           col(te, "startTime") + ", a." + col(te, "startTime") + " + a." + col(te, "hours") + " * 60, a." +
           col(te, "hours") + ", a." + col(te, "hours") + " * 42.5, a." + col(te, "hours") + " * 75.5" + joins(te) +
           " UNION ALL " + head(ex) + tagsOf(ex) + ", 1 - a." + col(ex, "nonBillable") + ", a." + col(ex, "quantity") +
           ", a." + col(ex, "startValue") + ", a." + col(ex, "startValue") + " + a." + col(ex, "quantity") + ", a." +
           col(ex, "amount") + " / (1 + a." + col(ex, "taxRate") + "), a." + col(ex, "taxRate") + ", NULL, NULL, a." +
           col(ex, "amount") + ", NULL, NULL" + joins(ex) + " UNION ALL " + head(ev) + tagsOf(ev) +
           ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL" + joins(ev) + " UNION ALL " + head(fi) +
           "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, a." + col(fi, "amount") + joins(fi) +
           " ORDER BY 1";
}

// Runs a program with its standard output going to the file; false when it fails.
bool runTo(const std::vector<std::string>& args, const fs::path& out)
{
    // The child sends its standard output to `out`, truncating the file and creating it with mode
    // 0600. It exits with 127 if it cannot open or redirect the file or start the program. The
    // parent waits, and counts only a normal exit with status 0 as success.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CSV format with every column index from 0 to ColumnCount - 1 selected. It is also used in the
// report child to touch every field before the measured run.
ExportOptions everything(ExportHelper& helper)
{
    ExportOptions o = helper.defaultExportOptions();
    o.format = FormatCSV;
    for (int c = 0; c < ColumnCount; ++c)
        o.selectedColumns.insert(c);
    return o;
}

void benchCsv(const fs::path& file, const fs::path& dir, const std::shared_ptr<PersistentStore>& store)
{
    const fs::path rawOut = dir / "raw.csv", libOut = dir / "report.csv";
    const std::string sql = joinedRowsSQL();
    // The baseline includes starting the sqlite3 program and writing its file, best of 3. The
    // report side uses a fresh ObjectContext each round, so no round reuses records fetched by the
    // one before.
    const double rawTime = bestOf(3, [&] {
        if (!runTo({"sqlite3", "-readonly", "-csv", file.string(), sql}, rawOut))
            die("sqlite3 -csv failed");
    });
    ExportHelper helper;
    helper.clearEntity();
    helper.processOptionResults(everything(helper));
    const double libTime = bestOf(3, [&] {
        ObjectContext context(store);
        if (!ExportHelper::exportData(csvReport(helper, context), libOut))
            die("cannot write the CSV report");
    });
    // Counts newline-separated lines. A quoted field spanning lines would add to the count, so the
    // two line totals need not match exactly.
    auto lines = [](const fs::path& p) {
        std::ifstream in(p);
        size_t n = 0;
        std::string line;
        while (std::getline(in, line))
            ++n;
        return n;
    };
    std::printf("CSV: report %zu lines, %.1f MB; sqlite3 -csv %zu lines, %.1f MB\n", lines(libOut),
                static_cast<double>(fs::file_size(libOut)) / 1e6, lines(rawOut),
                static_cast<double>(fs::file_size(rawOut)) / 1e6);
    report("CSV report of everything vs sqlite3 -csv", libTime, rawTime, "s");
}

// ---- 3 and 4. PDF and Excel, each in a fresh process

// The first `count` entries by day: five time entries to one expense.
std::vector<RecordPtr> firstEntries(ObjectContext& context, size_t count)
{
    // Each kind is fetched non-deleted, sorted by dateUTC ascending and cut at the limit. The
    // merged list is then stable-sorted by date, so entries on the same day keep time entries
    // before expenses. For count = 1000 this gives 834 time entries and 166 expenses.
    auto fetch = [&](const char* kind, size_t limit) {
        FetchRequest request(kind, Predicate::parse("entityDeleted = 0"), {{"dateUTC", true}});
        request.limit = limit;
        return context.fetchAll(request);
    };
    std::vector<RecordPtr> out = fetch("TimeEntry", count - count / 6);
    auto expenses = fetch("Expense", count / 6);
    out.insert(out.end(), expenses.begin(), expenses.end());
    std::stable_sort(out.begin(), out.end(), [](const RecordPtr& a, const RecordPtr& b) {
        return a->doubleValue("dateUTC") < b->doubleValue("dateUTC");
    });
    return out;
}

// Counts page objects by finding every "/Type /Page" and skipping those that are really "/Type
// /Pages", which share the same 11-character prefix.
size_t pdfPages(const std::string& pdf)
{
    size_t n = 0;
    for (size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1))
        if (pdf.compare(at, 12, "/Type /Pages") != 0)
            ++n;
    return n;
}

// Child: prints "entries pages-or-bytes seconds baseline-seconds hwm-before-kB hwm-after-kB".
int reportChild(const std::string& kind, const std::string& file, size_t count)
{
    // Uses the offscreen platform unless the environment already chose one, so the child needs no
    // display. The QGuiApplication has to live for the whole report.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "bench_reports";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    auto store = PersistentStore::open(file);
    MediatorFactory::instance().setSyncModeProvider([] { return false; });
    MediatorFactory::instance().configure(std::make_shared<ObjectContext>(store));
    derived::clearAllCaches();
    ObjectContext context(store);
    ExportHelper helper;
    helper.clearEntity();
    ExportOptions o = helper.defaultExportOptions();
    o.format = kind == "pdf" ? FormatPDF : FormatExcel;
    helper.processOptionResults(o);
    // Entries, stats and title are all prepared before the high-water mark is read. This way their
    // memory falls in `before`, and after - before is the growth during writing alone.
    const std::vector<RecordPtr> entries = firstEntries(context, count);
    const ExportStats stats = helper.calculateStats(entries);
    const std::string title = helper.reportTitle().value_or("Report");
    // Touch every field the writers read, so the peak below is the writer's own.
    const std::string csv = arrayToCSVString(everything(helper), entries);
    const long before = vmHWMkB();
    std::string bytes;
    double t = 0, baseline = 0;
    size_t measure = 0;
    if (kind == "pdf") {
        t = seconds([&] { bytes = pdfReportBytes(title, entries, stats, helper.options()); });
        measure = pdfPages(bytes);
    } else {
        t = seconds([&] { bytes = excelReportBytes(title, entries, stats, helper.options()); });
        measure = bytes.size();
    }
    const long after = vmHWMkB();
    // The Excel CSV baseline runs after `after` is read, so its memory does not enter the reported
    // peak.
    if (kind != "pdf")
        baseline = seconds([&] { bytes = arrayToCSVString(helper.options(), entries); });
    // The parent's fscanf expects exactly these six fields in this order. The exit status is 1
    // only if the touch-up CSV came out empty.
    std::printf("%zu %zu %.6f %.6f %ld %ld\n", entries.size(), measure, t, baseline, before, after);
    return csv.empty() ? 1 : 0;
}

struct ChildFigures {
    size_t entries = 0, measure = 0;
    double seconds = 0, baseline = 0;
    long beforeKB = 0, afterKB = 0;
};

// Re-runs this program through /proc/self/exe with "--child kind file count", which main sends to
// reportChild. Each report therefore starts in a new process, and its peak memory is its own. The
// child's standard output goes through a pipe. Any failure — fewer than 6 fields read, or an
// abnormal or non-zero exit — ends the run.
ChildFigures runChild(const std::string& kind, const fs::path& file, size_t count)
{
    int fds[2];
    if (pipe(fds) != 0)
        die("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const std::string n = std::to_string(count);
        execl("/proc/self/exe", "bench_reports", "--child", kind.c_str(), file.c_str(), n.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    ChildFigures f;
    const int got = std::fscanf(in, "%zu %zu %lf %lf %ld %ld", &f.entries, &f.measure, &f.seconds, &f.baseline,
                                &f.beforeKB, &f.afterKB);
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != 6 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the " + kind + " child failed");
    return f;
}

// PDF children for N/100 and N/10 entries. The large run is reported against the small one, for
// pages per second, peak memory and growth while writing.
void benchPdf(const fs::path& file, size_t small, size_t large)
{
    const ChildFigures a = runChild("pdf", file, small), b = runChild("pdf", file, large);
    for (const ChildFigures* f : {&a, &b})
        std::printf("PDF of %zu entries: %zu pages in %.3f s = %.1f pages/s; peak %ld kB (%ld kB before writing)\n",
                    f->entries, f->measure, f->seconds, static_cast<double>(f->measure) / f->seconds, f->afterKB,
                    f->beforeKB);
    report("PDF pages/s, large vs small", static_cast<double>(b.measure) / b.seconds,
           static_cast<double>(a.measure) / a.seconds, "p/s");
    report("PDF peak memory, large vs small", static_cast<double>(b.afterKB) / 1024,
           static_cast<double>(a.afterKB) / 1024, "MiB");
    report("PDF growth while writing, large vs small", static_cast<double>(b.afterKB - b.beforeKB) / 1024,
           std::max(1.0, static_cast<double>(a.afterKB - a.beforeKB)) / 1024, "MiB");
}

void benchExcel(const fs::path& file, size_t count)
{
    // Any kind other than "pdf" makes the child write Excel. Running count/10 beside count shows
    // whether growth keeps pace with the file size.
    const ChildFigures small = runChild("xls", file, count / 10), f = runChild("xls", file, count);
    for (const ChildFigures* c : {&small, &f})
        std::printf("Excel of %zu entries: %.1f MB in %.3f s (CSV %.3f s); peak %ld kB (%ld kB before writing)\n",
                    c->entries, static_cast<double>(c->measure) / 1e6, c->seconds, c->baseline, c->afterKB, c->beforeKB);
    report("Excel report vs CSV of the same entries (goal <= 3)", f.seconds, f.baseline, "s");
    report("Excel peak memory vs before writing", static_cast<double>(f.afterKB) / 1024,
           static_cast<double>(f.beforeKB) / 1024, "MiB");
    // Streamed, the writer holds little beyond the file it returns, at any number of entries.
    auto growth = [](const ChildFigures& c) { return std::max(0.0, static_cast<double>(c.afterKB - c.beforeKB) / 1024); };
    auto fileMiB = [](const ChildFigures& c) { return static_cast<double>(c.measure) / (1 << 20); };
    report("Excel growth while writing vs its file, 1/10 of the entries", growth(small), fileMiB(small), "MiB");
    report("Excel growth while writing vs its file (goal flat)", growth(f), fileMiB(f), "MiB");
}

} // namespace

int main(int argc, char** argv)
{
    // The child form (--child kind file count) takes exactly four arguments after the program
    // name, so it cannot be confused with the normal N [part] form.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return reportChild(argv[2], argv[3], static_cast<size_t>(std::atol(argv[4])));
    const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
    // With N ≥ 1000 the smallest child, the PDF at N/100, still gets at least 10 entries.
    if (n < 1000)
        die("N must be at least 1000");

    char tmpl[] = "/tmp/zorv-rbench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("cannot create a temporary folder");
    const fs::path dir(tmpl);
    const fs::path file = dir / "zorv.sqlite";

    auto& factory = MediatorFactory::instance();
    factory.setSyncModeProvider([] { return false; });
    auto store = PersistentStore::open(file.string());
    factory.configure(std::make_shared<ObjectContext>(store));
    const double built = seconds([&] {
        // The fixture context is scoped to this lambda and freed before any measurement. The build
        // time covers both the saved fixtures and the raw inserts.
        auto fixtures = std::make_unique<ObjectContext>(store);
        const Fixtures f = addFixtures(*fixtures);
        addEntries(file, f, n);
    });
    // The entries went in through raw SQL rather than through the context, so the derived caches
    // are cleared before anything reads through the library.
    derived::clearAllCaches();
    std::printf("store: %d time entries, %d expenses, %d days from %s, built in %.2f s, folder %s\n", n, n / 5, Days,
                utcDayString(FirstDay).c_str(), built, dir.c_str());

    // A second argument runs one part only (for profiling): charts, csv, pdf or excel.
    const std::string only = argc > 2 ? argv[2] : "";
    // With no part named, every part runs in order. A name that matches none of the four runs
    // nothing beyond building the store.
    if (only.empty() || only == "charts")
        benchCharts(file);
    if (only.empty() || only == "csv")
        benchCsv(file, dir, store);
    if (only.empty() || only == "pdf")
        benchPdf(file, static_cast<size_t>(n) / 100, static_cast<size_t>(n) / 10);
    if (only.empty() || only == "excel")
        benchExcel(file, static_cast<size_t>(n) / 2);

    std::error_code ec;
    // The error_code form keeps a failed removal from throwing at exit.
    fs::remove_all(dir, ec);
    return 0;
}
