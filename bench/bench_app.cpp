// The application on a store of N time entries (default 100,000) over the three years up to this
// month, offscreen, each against a baseline measured in the same run:
//   1. start to the first frame of the calendar with its dots (the controller opening the store,
//      the window loading, the calendar's three window queries, the first frame drawn), against
//      the raw SQL of those queries stepped through by the sqlite3 C API alone; the absolute time
//      is printed too, as it is the wait a person sees;
//   2. scrolling the month list of the busiest month from top to bottom, a frame per screenful,
//      against the raw SQL of that month's rows with their course and task names;
//   3. opening an entry editor on a row of the day list (model, sheet, first frame), against the
//      raw SQL of that one row with its course, task and tags.
// Usage: bench_app [N [start]]
#include "bench_util.h"
#include "calendar/calendar_model.h"
#include "calendar/entry_list_model.h"
#include "qml_plugins.h"
#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "format/datetime.h"
#include "shell/display_settings.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/database.h"
#include "store/normalize.h"
#include "store/schema.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::bench;

namespace {

constexpr int Projects = 20, TasksPerProject = 5, Tags = 10, Days = 1096;

const EntityDef& entity(const char* name) { return *Schema::instance().entity(name); }
std::string col(const EntityDef& e, const char* field) { return e.field(field)->column; }
std::string linkCol(const EntityDef& e, const char* link) { return e.link(link)->column; }

// The processor time of this process: on a machine shared with other work, the wall time of a
// frame includes waiting for a core.
double processSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Instant dayInstant(const QDate& d) { return utcDayInstant(CivilDate{d.year(), d.month(), d.day()}); }

// Courses, tasks and tags through the store; the time entries by prepared inserts in its layout,
// spread evenly over the Days days that end with the last day of this month.
void buildStore(const fs::path& file, int n, const QDate& lastDay)
{
    std::vector<std::int64_t> projects, tasks, tags;
    {
        auto store = PersistentStore::open(file.string());
        ObjectContext c(store);
        auto make = [&](const char* kind, const std::string& name) {
            RecordPtr r = c.insert(kind);
            r->setValue("name", name);
            r->setValue("normalizedName", normalize(name));
            r->setValue("entityDeleted", false);
            return r;
        };
        std::vector<RecordPtr> p, t, g;
        for (int i = 0; i < Projects; ++i) {
            p.push_back(make("Project", "Course " + std::to_string(i)));
            for (int k = 0; k < TasksPerProject; ++k) {
                t.push_back(make("Task", "Task " + std::to_string(i) + "." + std::to_string(k)));
                t.back()->setLink("relatedProject", p.back());
            }
        }
        for (int i = 0; i < Tags; ++i)
            g.push_back(make("Tag", "tag" + std::to_string(i)));
        if (auto error = c.save())
            die("fixtures: " + error->message);
        for (auto& r : p)
            projects.push_back(r->objectID().pk);
        for (auto& r : t)
            tasks.push_back(r->objectID().pk);
        for (auto& r : g)
            tags.push_back(r->objectID().pk);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        die("cannot open " + file.string());
    exec(db, "BEGIN IMMEDIATE");
    const EntityDef& te = entity("TimeEntry");
    sqlite3_stmt* time = prepare(
        db, "INSERT INTO " + te.table + " (Z_PK, " + col(te, "desc") + ", " + col(te, "normalizedDesc") + ", " +
                col(te, "dateUTC") + ", " + col(te, "hours") + ", " + col(te, "startTime") + ", " + col(te, "nonBillable") +
                ", " + col(te, "entityDeleted") + ", " + linkCol(te, "relatedProject") + ", " + linkCol(te, "relatedTask") +
                ") VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)");
    const LinkDef& timeTags = *te.link("relatedTags");
    sqlite3_stmt* timeTag = prepare(db, "INSERT INTO " + timeTags.joinTable + " (" + timeTags.joinSelfColumn + ", " +
                                            timeTags.joinOtherColumn + ") VALUES (?, ?)");
    const Instant first = dayInstant(lastDay.addDays(1 - Days));
    for (int i = 0; i < n; ++i) {
        const int project = i % Projects;
        const std::string desc = "Work item " + std::to_string(i);
        const std::string folded = normalize(desc);
        sqlite3_bind_int64(time, 1, i + 1);
        sqlite3_bind_text(time, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(time, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(time, 4, first + 86400.0 * (static_cast<std::int64_t>(i) * Days / n));
        sqlite3_bind_double(time, 5, 0.25 * (1 + i % 16));
        sqlite3_bind_int64(time, 6, (480 + (i * 7) % 600) * 60);
        sqlite3_bind_int64(time, 7, projects[static_cast<size_t>(project)]);
        sqlite3_bind_int64(time, 8, tasks[static_cast<size_t>(project * TasksPerProject + (i / Projects) % TasksPerProject)]);
        step(db, time);
        sqlite3_bind_int64(timeTag, 1, i + 1);
        sqlite3_bind_int64(timeTag, 2, tags[static_cast<size_t>(i % Tags)]);
        step(db, timeTag);
    }
    exec(db, "UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(n) + " WHERE Z_ENT = " + std::to_string(te.number));
    exec(db, "COMMIT");
    sqlite3_finalize(time);
    sqlite3_finalize(timeTag);
    sqlite3_close(db);
}

// Rows of a statement stepped to the end, the columns read as the screens would need them.
double stepAll(sqlite3* db, const std::string& sql, const std::vector<double>& binds)
{
    return seconds([&] {
        sqlite3_stmt* st = prepare(db, sql);
        for (size_t i = 0; i < binds.size(); ++i)
            sqlite3_bind_double(st, static_cast<int>(i + 1), binds[i]);
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        sqlite3_finalize(st);
        if (bytes == 0)
            die("no rows: " + sql);
    });
}

// The rows of the time entries, expenses and events dated in [from, to), with their course and
// task names, as the calendar's lists take them.
std::string entriesSql(const char* kind)
{
    const EntityDef& e = entity(kind);
    const EntityDef& p = entity("Project");
    const EntityDef& t = entity("Task");
    std::string sql = "SELECT e.*, p." + col(p, "name") + ", t." + col(t, "name") + " FROM " + e.table + " e LEFT JOIN " +
                      p.table + " p ON p.Z_PK = e." + linkCol(e, "relatedProject") + " LEFT JOIN " + t.table +
                      " t ON t.Z_PK = e." + linkCol(e, "relatedTask") + " WHERE e." + col(e, "dateUTC") + " >= ?1 AND e." +
                      col(e, "dateUTC") + " < ?2 AND e." + col(e, "entityDeleted") + " = 0 ORDER BY e." + col(e, "dateUTC");
    return sql;
}

// Runs the event loop until the window has drawn a frame after `action`.
double untilFrame(QQuickWindow* window, const std::function<void()>& action)
{
    QEventLoop loop;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] { die("no frame within 30 s"); });
    const double s = seconds([&] {
        action();
        window->update();
        guard.start(30000);
        loop.exec();
    });
    QObject::disconnect(connection);
    return s;
}

QQuickItem* findItem(QObject* root, const char* name)
{
    auto* item = root->findChild<QQuickItem*>(name);
    if (!item)
        die(std::string("no item ") + name);
    return item;
}

void report(const char* what, double measured, double baseline)
{
    std::printf("%-58s %9.2f ms  baseline %8.2f ms  ratio %7.1f\n", what, measured * 1000, baseline * 1000,
                measured / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
    if (n < 1000)
        die("N must be at least 1000");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);

    char tmpl[] = "/tmp/zorv-abench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("cannot create a temporary folder");
    const fs::path dir(tmpl);
    const fs::path file = dir / "zorv.sqlite";
    qputenv("ZORV_HOME", dir.c_str());

    const QDate today = CalendarModel::currentDay();
    const QDate monthStart(today.year(), today.month(), 1);
    const QDate lastDay = monthStart.addMonths(1).addDays(-1);
    const double built = seconds([&] { buildStore(file, n, lastDay); });
    std::printf("store: %d time entries over %d days up to %s, built in %.2f s, folder %s\n", n, Days,
                qPrintable(lastDay.toString(Qt::ISODate)), built, dir.c_str());

    // Baselines: the raw SQL behind each measurement, best of three, on a warm page cache.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open the store");
    const double windowFrom = dayInstant(monthStart.addDays(-38)), windowTo = dayInstant(monthStart.addDays(69));
    const double monthFrom = dayInstant(monthStart), monthTo = dayInstant(lastDay.addDays(1));
    double calendarSql = bestOf(3, [&] {
        stepAll(db, entriesSql("TimeEntry"), {windowFrom, windowTo});
        for (const char* kind : {"Expense", "LogEvent"}) {
            sqlite3_stmt* st = prepare(db, entriesSql(kind));
            sqlite3_bind_double(st, 1, windowFrom);
            sqlite3_bind_double(st, 2, windowTo);
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            sqlite3_finalize(st);
        }
    });
    double monthSql = bestOf(3, [&] { stepAll(db, entriesSql("TimeEntry"), {monthFrom, monthTo}); });
    const EntityDef& te = entity("TimeEntry");
    const LinkDef& tagLink = *te.link("relatedTags");
    const EntityDef& tag = entity("Tag");
    const std::string oneSql = entriesSql("TimeEntry") + " LIMIT 1";
    const std::string tagSql = "SELECT g." + col(tag, "name") + " FROM " + tagLink.joinTable + " j JOIN " + tag.table +
                               " g ON g.Z_PK = j." + tagLink.joinOtherColumn + " WHERE j." + tagLink.joinSelfColumn + " = 1";
    double oneRowSql = bestOf(3, [&] {
        stepAll(db, oneSql, {monthFrom, monthTo});
        stepAll(db, tagSql, {});
    });
    sqlite3_close(db);

    // 1. Start to the first frame of the calendar.
    QElapsedTimer clock;
    clock.start();
    const double cpuAtStart = processSeconds();
    AppController controller(QString::fromStdString(dir.string()));
    controller.setFirstActionEnabled(false);
    if (!controller.start())
        die("cannot start: " + controller.lastError().toStdString());
    installUserDisplaySettings();
    // Read before the window is built, so that its lists start with the user's settings instead of
    // being built again when the controller reads them after the first frame.
    UserSettings::instance().readSettings();
    const double startedAt = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpuStarted = processSeconds();
    QQuickStyle::setStyle("Material");
    QQmlApplicationEngine engine;
    engine.addImportPath("qrc:/qt/qml");
    engine.load(QUrl("qrc:/qt/qml/Zorv/Shell/Main.qml"));
    if (engine.rootObjects().isEmpty())
        die("the window did not load");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    const double shownAt = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpuShown = processSeconds();
    untilFrame(window, [] {});
    const double startToFrame = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpuFrame = processSeconds();
    auto* calendar = window->findChild<CalendarModel*>();
    if (!calendar || calendar->dayMark(today.year(), today.month(), 1) == CalendarModel::NoMark)
        die("the calendar has no dots");
    report("start to the first frame of the calendar with its dots", startToFrame, calendarSql);
    std::printf("  of which: window shown after %.1f ms, its first frame %.1f ms later\n", shownAt * 1000,
                (startToFrame - shownAt) * 1000);
    // Processor time, which waiting for a core on a busy machine does not inflate.
    std::printf("  processor time: controller and settings %.1f ms, loading the window %.1f ms, first frame %.1f ms\n",
                (cpuStarted - cpuAtStart) * 1000, (cpuShown - cpuStarted) * 1000, (cpuFrame - cpuShown) * 1000);
    std::printf("  wall time: controller and settings %.1f ms, loading the window %.1f ms\n", startedAt * 1000,
                (shownAt - startedAt) * 1000);

    // A second argument "start" ends the run here (for profiling the start).
    if (argc > 2 && std::string(argv[2]) == "start")
        return 0;

    // 2. The month list of the busiest month (this one: every day has entries), top to bottom.
    window->resize(1180, 820);
    untilFrame(window, [] {});
    auto* list = findItem(window, "monthList");
    const double contentHeight = list->property("contentHeight").toDouble();
    const double page = list->height();
    int frames = 0;
    const double cpuBefore = processSeconds();
    const double scroll = seconds([&] {
        for (double y = 0; y + page < contentHeight + page; y += page) {
            untilFrame(window, [&] { list->setProperty("contentY", y); });
            ++frames;
        }
    });
    const double scrollCpu = processSeconds() - cpuBefore;
    const int rows = list->property("count").toInt();
    report("scrolling the month list, every screenful drawn", scroll, monthSql);
    std::printf("  %d rows, %d frames, %.2f ms a frame (%.2f ms of processor time)\n", rows, frames,
                scroll * 1000 / std::max(frames, 1), scrollCpu * 1000 / std::max(frames, 1));

    // 3. Opening an entry editor from the day list (the phone's window).
    window->resize(390, 844);
    untilFrame(window, [] {});
    auto* dayEntries = qobject_cast<EntryListModel*>(window->property("dayEntries").value<QObject*>());
    auto* sheet = window->findChild<QObject*>("editorSheet");
    if (!dayEntries || dayEntries->count() == 0 || !sheet)
        die("no entries in the day list");
    const QVariant uri = dayEntries->uriAt(0);
    double open = 1e300;
    for (int i = 0; i < 3; ++i) {
        open = std::min(open, untilFrame(window, [&] { QMetaObject::invokeMethod(window, "openEntry", Q_ARG(QVariant, uri)); }));
        if (!sheet->property("visible").toBool())
            die("the editor did not open");
        QMetaObject::invokeMethod(sheet, "close");
        // Let the closing transition end before the next opening.
        QEventLoop settle;
        QTimer::singleShot(400, &settle, &QEventLoop::quit);
        settle.exec();
    }
    report("opening an entry editor", open, oneRowSql);

    // 4. The once-a-second look for changes made elsewhere, after a save of the application's own
    // (its worker contexts write through other connections, so the store reports a change).
    auto& factory = MediatorFactory::instance();
    auto ownSave = [&](int i) {
        auto worker = factory.newManagedObjectContext();
        RecordPtr entry = worker->existingObjectWithURI(uri.toString().toStdString());
        if (!entry)
            die("the entry is gone");
        entry->setValue("desc", Value(std::string("Edited ") + std::to_string(i)));
        if (worker->save())
            die("the save failed");
        QCoreApplication::processEvents();
    };
    double afterOwnSave = 1e300, quiet = 1e300;
    for (int i = 0; i < 5; ++i) {
        ownSave(i);
        afterOwnSave = std::min(afterOwnSave, seconds([&] { controller.checkForChangesElsewhere(); }));
        quiet = std::min(quiet, seconds([&] { controller.checkForChangesElsewhere(); }));
    }
    report("store check after one of the application's own saves", afterOwnSave, oneRowSql);
    report("store check when nothing changed", quiet, oneRowSql);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
