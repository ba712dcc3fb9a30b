/*
 * Tests the application's Qt list, calendar and editor models against a real store. The
 * AppModelTest cases create records through the mediators' services, then read counts, role data,
 * summary texts and day marks back from the models. A global environment creates a
 * QCoreApplication before any test runs, because the models start timers. Those cases share the
 * StoreFixture's store and main context, and each resets the calendar's test date in teardown. The
 * ListsFollowTheStore tests instead start a whole AppController in a temporary folder. They spin
 * the event loop until the window's models reflect demo data, its removal, writes from a second
 * context on the same file, or the running clock.
 */
#include "../store/live_list_replica.h"
#include "../shell/app_fixture.h"
#include "../store/store_fixture.h"

#include "calendar/calendar_model.h"
#include "calendar/entry_list_model.h"
#include "editors/entry_editor_model.h"
#include "format/model_formatters.h"
#include "lists/drill_down_list_model.h"
#include "lists/entity_list_model.h"
#include "models/live_list_model.h"
#include "services/derived_values.h"
#include "shell/app_controller.h"
#include "shell/app_shell.h"
#include "shell/demo_mode.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/user_settings.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace zorv;
using namespace zorv::test;

namespace {

// The models start timers (midnight, the running entry's minute), which need an application.
class ApplicationEnvironment : public ::testing::Environment {
public:
    // Runs once before every test; argc and argv are static because QCoreApplication keeps
    // referring to them for its whole lifetime, so locals would dangle.
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "zorv_app_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Destroys the application after the last test, while the rest of the test program is still
    // alive.
    void TearDown() override { app_.reset(); }

private:
    // Owns the application; it is null before SetUp and after TearDown.
    std::unique_ptr<QCoreApplication> app_;
};
// Registering at namespace scope adds the environment before the tests start; googletest takes
// ownership of the raw pointer.
[[maybe_unused]] const auto* applicationEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Turns the formatters' std::string results into QString, so they can be compared with model role
// values.
QString text(const std::string& s) { return QString::fromStdString(s); }

// The window's models, made before the first run's data arrives, as the window makes them.
struct WindowModels {
    // One calendar drives both entry lists, so selecting a day or showing a month changes what day
    // and month hold.
    CalendarModel calendar;
    EntryListModel day, month;
    EntityListModel tasks, courses, tags;
    WindowModels()
    {
        // The calendar is attached before month mode is set; the month list then spans the
        // calendar's shown month rather than its selected day.
        day.setCalendar(&calendar);
        month.setCalendar(&calendar);
        month.setMonthMode(true);
        // Each list's kind picks its mediator and query; until a kind is set, the list holds
        // nothing.
        tasks.setKind("tasks");
        courses.setKind("courses");
        tags.setKind("tags");
    }
    // The order is day, month, tasks, courses, tags, so a single vector such as {0, 0, 0, 0, 0}
    // checks all five lists at once.
    std::vector<int> counts() const { return {day.count(), month.count(), tasks.count(), courses.count(), tags.count()}; }
};

// Adds record builders and a settings helper to the store fixture; every record goes through a
// mediator, so lists see the same change reports the screens cause.
class AppModelTest : public StoreFixture {
protected:
    void TearDown() override
    {
        // The test date is static on CalendarModel, so it is cleared here; otherwise the next test
        // would see a fixed day.
        CalendarModel::setTodayForTesting(std::nullopt);
        StoreFixture::TearDown();
    }

    // Records are created through their services, as the screens' editors do.
    RecordPtr create(Mediator& mediator, const std::function<void(const RecordPtr&)>& fill)
    { return createThroughService(mediator, fill); }
    // An archived course is stored with "complete" set; the sort test expects such a course in the
    // "Archived" segment only.
    RecordPtr course(const std::string& name, bool archived = false)
    {
        return create(MediatorFactory::instance().projectMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            if (archived)
                r->setValue("complete", true);
        });
    }
    // Creates a tag that carries only a name, through the tag mediator.
    RecordPtr tag(const std::string& name)
    {
        return create(MediatorFactory::instance().tagMediator(), [&](const RecordPtr& r) { derived::setNameForUpdate(r, name); });
    }
    // The entity names used here are "TimeEntry", "Expense" and "LogEvent". Hours are set only
    // when given. Every expense gets the same amount, 12.50, which the summary texts expect as
    // "$12.50".
    RecordPtr entry(const char* entity, Date d, const RecordPtr& project, std::optional<double> hours = std::nullopt,
                    const std::string& desc = {}, const RecordPtr& withTag = nullptr)
    {
        // Looks up the mediator by entity name, so a single helper serves all three entry kinds.
        auto& f = MediatorFactory::instance();
        return create(*f.getMediatorForEntityNamed(entity), [&](const RecordPtr& r) {
            r->setValue("dateUTC", d);
            if (project)
                r->setLink("relatedProject", r->context()->existingObjectWithID(project->objectID()));
            if (hours)
                r->setValue("hours", *hours);
            // entity is a const char*, so it is wrapped in std::string to compare the text rather
            // than the pointer.
            if (entity == std::string("Expense"))
                r->setValue("amount", *Decimal::fromString("12.50"));
            if (!desc.empty())
                derived::setDescForUpdate(r, desc);
            if (withTag)
                r->addLinked("relatedTags", r->context()->existingObjectWithID(withTag->objectID()));
        });
    }
    // Writing the setting alone is not enough: readSettings makes UserSettings pick up the new
    // daily hours that the calendar's marks depend on.
    void setDailyWorkHours(const char* hours)
    {
        SettingsStore::shared().set(settings_keys::LocalDailyWorkHours, *Decimal::fromString(hours));
        UserSettings::instance().readSettings();
    }
};

// The model's rows, section by section, as "section:uri".
std::vector<ObjectID> modelIDs(LiveListModel& model)
{
    // Collects each row's object ID in row order; section names are checked separately through
    // SectionRole.
    std::vector<ObjectID> out;
    for (int i = 0; i < model.rowCount(); ++i)
        out.push_back(model.recordAt(i)->objectID());
    return out;
}

} // namespace

// Random edits through the main context and merged worker contexts; every list model applies
// each report as row and section changes that the model tester accepts, and ends as a fresh
// fetch of its query.
TEST_F(AppModelTest, ListModelsFollowRandomEditsStepByStep)
{
    // Each seed drives its own random edit sequence on its own store; the models are rebuilt for
    // every seed.
    auto& f = MediatorFactory::instance();
    for (std::uint32_t seed : {11u, 12u, 13u}) {
        // The seed is added to every failure message, so a failing sequence can be replayed.
        SCOPED_TRACE("seed " + std::to_string(seed));
        struct Opened {
            std::string label;
            std::unique_ptr<LiveListModel> model;
            std::unique_ptr<QAbstractItemModelTester> tester;
        };
        std::vector<Opened> models;
        // Each model shows a row as the record's uri and gets a model tester in Fatal mode, which
        // aborts on the first inconsistent row or section signal.
        auto open = [&](std::string label, std::unique_ptr<LiveList> list) {
            auto model = std::make_unique<LiveListModel>();
            model->setRowFormatter([](const RecordPtr& r) { return RowTexts{QString::fromStdString(r->uri())}; });
            model->setList(std::move(list));
            auto tester = std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
            models.push_back({std::move(label), std::move(model), std::move(tester)});
        };
        // Three sort orders each for tasks and courses, so six of the eleven lists differ only in
        // ordering or filtering by sort.
        for (int sort = 0; sort < 3; ++sort) {
            open("tasks " + std::to_string(sort), f.taskMediator().fetchControllerForSort(sort, nullptr));
            open("courses " + std::to_string(sort), f.projectMediator().fetchControllerForSort(sort, nullptr));
        }
        open("tags", f.tagMediator().setupFetchController(nullptr));
        open("time entries by day", f.timeEntryMediator().setupFetchController(nullptr));
        // The expense list gets an upper date bound inside the driver's month, so edits also move
        // rows across a query boundary.
        open("expenses until", f.expenseMediator().setupFetchController(nullptr, std::nullopt, day(2012, 3, 4)));

        // The driver edits through the main context; the lambda turns its day numbers into dates
        // in March 2012.
        ListDriver driver(*main, seed, [](int d) { return day(2012, 3, d); });
        // run returns an empty value on success, or a message that is printed when the sequence
        // fails.
        auto fault = driver.run(200);
        ASSERT_FALSE(fault) << *fault;

        for (auto& m : models) {
            SCOPED_TRACE(m.label);
            // Zero resyncs means that every report was applied as row and section changes, never
            // as a full reload.
            EXPECT_EQ(m.model->resyncs(), 0);
            // A second list on the same request and section key path gives the expected rows from
            // a fresh fetch.
            LiveList fresh(*main, m.model->list()->request(), m.model->list()->sectionKeyPath());
            fresh.detach();
            ASSERT_TRUE(fresh.performFetch());
            EXPECT_EQ(modelIDs(*m.model), fresh.ids());
            std::vector<std::string> sections;
            // Reads the section name of every row, one entry per row.
            for (int i = 0; i < m.model->rowCount(); ++i)
                sections.push_back(m.model->data(m.model->index(i), LiveListModel::SectionRole).toString().toStdString());
            std::vector<std::string> expected;
            // Each fresh section's name is repeated count times, so a section named A with 2 rows
            // gives A, A, matching the per-row list.
            for (const auto& s : fresh.sections())
                expected.insert(expected.end(), s.count, s.name);
            EXPECT_EQ(sections, expected);
        }
        // The models and their testers are destroyed before the store and main context they
        // observe are replaced.
        models.clear();
        // The next seed on a fresh store.
        std::filesystem::create_directories(folder() + "/s" + std::to_string(seed));
        // Each later seed gets its own database in a subfolder named after the seed; the factory
        // is reconfigured so the mediators write to the new main context.
        store = PersistentStore::open(folder() + "/s" + std::to_string(seed) + "/zorv.sqlite");
        main = std::make_shared<ObjectContext>(store);
        f.configure(main);
    }
}

TEST_F(AppModelTest, CountLineFollowsTheRows)
{
    // countLine uses "No entries" for zero, the singular for one and the plural from two up.
    EXPECT_EQ(EntityListModel::countLine(0), "No entries");
    EXPECT_EQ(EntityListModel::countLine(1), "1 entry");
    EXPECT_EQ(EntityListModel::countLine(3), "3 entries");

    // countText is read while courses are being created, so it must follow the rows without any
    // reload.
    EntityListModel courses;
    courses.setKind("courses");
    EXPECT_EQ(courses.countText(), "No entries");
    course("Maths");
    EXPECT_EQ(courses.countText(), "1 entry");
    course("Math club");
    course("Mathematical logic");
    course("Physics");
    EXPECT_EQ(courses.countText(), "4 entries");

    // The search term is trimmed and case-insensitive: " MATH " matches Maths, Math club and
    // Mathematical logic but not Physics, giving 3.
    courses.setSearchText(" MATH ");
    EXPECT_EQ(courses.countText(), "3 entries");
    // A course created while searching shows when it matches.
    course("Applied maths");
    EXPECT_EQ(courses.countText(), "4 entries");
    // Clearing the search brings back all five courses, including the one that was added while
    // searching.
    courses.setSearchText("");
    EXPECT_EQ(courses.countText(), "5 entries");
}

// Maps a stored sort type to a segment: for courses 2 is segment 1 "Archived" and 1 is segment 0;
// for tasks 1 is segment 1 "Due Date". A value that no segment uses (7, 5, -1) falls back to
// segment 0 with sort type 0.
TEST_F(AppModelTest, StoredSortTypeChoosesTheSegment)
{
    struct Case {
        const char* kind;
        std::string_view key;
        int stored;
        int segment;
        const char* title;
        int sortType;
    } cases[] = {
        {"courses", settings_keys::ProjectSortOrder, 2, 1, "Archived", 2},
        {"courses", settings_keys::ProjectSortOrder, 1, 0, "A-Z", 1},
        {"courses", settings_keys::ProjectSortOrder, 7, 0, "A-Z", 0},
        {"tasks", settings_keys::CurrentTasksSortOrder, 1, 1, "Due Date", 1},
        {"tasks", settings_keys::CurrentTasksSortOrder, 5, 0, "A-Z", 0},
        {"tasks", settings_keys::CurrentTasksSortOrder, -1, 0, "A-Z", 0},
    };
    // One current and one archived course, so the "Archived" segment holds exactly one row.
    course("Current");
    course("Old", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.stored));
        // The stored value is written before the model is made, because setKind reads it.
        SettingsStore::shared().set(c.key, SettingsValue(c.stored));
        EntityListModel model;
        model.setKind(c.kind);
        EXPECT_EQ(model.sortIndex(), c.segment);
        EXPECT_EQ(model.sortTitles().value(model.sortIndex()), c.title);
        EXPECT_EQ(model.sortType(), c.sortType);
    }

    // Choosing a segment stores its sort type and shows its list.
    EntityListModel courses;
    courses.setKind("courses");
    // Choosing segment 1 for courses stores sort type 2, and the list switches to the archived
    // course.
    courses.setSortIndex(1);
    EXPECT_EQ(SettingsStore::shared().integer(settings_keys::ProjectSortOrder), 2);
    ASSERT_EQ(courses.rowCount(), 1);
    EXPECT_EQ(courses.data(courses.index(0), LiveListModel::TitleRole).toString(), "Old");
}

TEST_F(AppModelTest, ListsReloadOnTheirSendersUpdates)
{
    // The task links to the course; its DetailRole shows the course's name.
    auto maths = course("Maths");
    create(MediatorFactory::instance().taskMediator(), [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, std::string("Homework"));
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
    });
    EntityListModel tasks;
    tasks.setKind("tasks");
    ASSERT_EQ(tasks.rowCount(), 1);
    EXPECT_EQ(tasks.data(tasks.index(0), LiveListModel::DetailRole).toString(), "Maths");

    // The course's new name reaches the task's row although the task itself did not change.
    QSignalSpy changed(&tasks, &QAbstractItemModel::dataChanged);
    auto& mediator = MediatorFactory::instance().projectMediator();
    // The rename goes through a draft in a worker context and the mediator's update, as an editor
    // would do it.
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    auto draft = Mediator::getDraftObjectForLocalStoredObject(maths, *worker);
    derived::setNameForUpdate(draft, std::string("Algebra"));
    mediator.updateEntity(draft, Json::object(), Json::object(), [](const Json&) {});
    // The task record itself is unchanged, so the row is refreshed by the course's update report.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(tasks.data(tasks.index(0), LiveListModel::DetailRole).toString(), "Algebra");
}

// Each case gets its own day from the 1st on. The marks show that a day with time below a nonzero
// daily target, or with only an expense, is red. A day that meets its target, or that has no
// target, is grey. An empty day has no mark.
TEST_F(AppModelTest, DayTileMarks)
{
    struct Case {
        const char* name;
        std::vector<double> hours;
        bool expense;
        const char* dailyWorkHours;
        int mark;
    } cases[] = {
        {"8 h of 8", {5, 3}, false, "8", CalendarModel::GreyDot},
        {"7.5 h of 8", {7.5}, false, "8", CalendarModel::RedDot},
        {"7.5 h of 0", {7.5}, false, "0", CalendarModel::GreyDot},
        {"only an expense", {}, true, "8", CalendarModel::RedDot},
        {"only an expense, no work hours", {}, true, "0", CalendarModel::GreyDot},
        {"nothing", {}, false, "8", CalendarModel::NoMark},
    };
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto c = course("Maths");
    int d = 1;
    // Pairs each day with its case; the pointers stay valid because cases is a fixed array.
    std::vector<std::pair<int, const Case*>> days;
    for (const auto& k : cases) {
        for (double h : k.hours)
            entry("TimeEntry", day(2024, 3, d), c, h);
        if (k.expense)
            entry("Expense", day(2024, 3, d), c);
        days.emplace_back(d++, &k);
    }
    // A single calendar reads all the days; the setting is changed per case before each read.
    CalendarModel calendar;
    for (auto [dd, k] : days) {
        SCOPED_TRACE(k->name);
        setDailyWorkHours(k->dailyWorkHours);
        EXPECT_EQ(calendar.dayMark(2024, 3, dd), k->mark);
    }
    // A new entry changes the day's mark without any reload.
    setDailyWorkHours("8");
    // Day 2 had 7.5 hours; 0.5 more makes 8.0 of 8, so its mark turns from red to grey.
    entry("TimeEntry", day(2024, 3, 2), c, 0.5);
    EXPECT_EQ(calendar.dayMark(2024, 3, 2), CalendarModel::GreyDot);
}

TEST_F(AppModelTest, MonthSwitchingSelectsTodayOrTheFirstDay)
{
    // With today fixed at 13 March 2024, any other month selects its 1st, and returning to March
    // selects the 13th again.
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    CalendarModel calendar;
    EXPECT_EQ(calendar.selectedKey(), "2024-03-13");
    calendar.nextMonth();
    EXPECT_EQ(calendar.selectedKey(), "2024-04-01");
    calendar.showMonth(2023, 12);
    EXPECT_EQ(calendar.selectedKey(), "2023-12-01");
    calendar.showMonth(2024, 3);
    EXPECT_EQ(calendar.selectedKey(), "2024-03-13");
    EXPECT_EQ(calendar.monthTitle(), "March 2024");

    // Entries dated outside the first month's window appear once their month is shown.
    auto c = course("Maths");
    entry("TimeEntry", day(2024, 9, 2), c, 1.0);
    EXPECT_EQ(calendar.dayMark(2024, 9, 2), CalendarModel::NoMark);
    calendar.showMonth(2024, 9);
    EXPECT_NE(calendar.dayMark(2024, 9, 2), CalendarModel::NoMark);
}

TEST_F(AppModelTest, DaySummaryTexts)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto c = course("Maths");
    // The count text comes from the formatter, so the test does not depend on its wording.
    std::string two = ModelFormatters::entriesCountForDisplay(2);
    struct Case {
        const char* name;
        int day;
        std::vector<const char*> entities;
        std::vector<double> hours;
        // Time is summed as h:mm (1 + 0.5 gives 1:30), and expenses follow after " - ". Events
        // count as entries but add no total. An empty day shows a two-line prompt.
        QString expected;
    } cases[] = {
        {"two time entries", 1, {"TimeEntry", "TimeEntry"}, {1, 0.5}, text(two) + " (1:30)"},
        {"time and an expense", 2, {"TimeEntry", "Expense"}, {2}, text(two) + " (2:00 - $12.50)"},
        {"an expense and an event", 3, {"Expense", "LogEvent"}, {}, text(two) + " ($12.50)"},
        {"only events", 4, {"LogEvent", "LogEvent"}, {}, text(two)},
        {"nothing", 5, {}, {}, "No entries.\nPress the + button to start reporting time and expenses."},
    };
    for (const auto& k : cases) {
        // h advances only on time entries: in the second case the TimeEntry takes hours[0] = 2 and
        // the Expense takes no hours.
        size_t h = 0;
        for (const char* e : k.entities)
            entry(e, day(2024, 3, k.day), c, std::string(e) == "TimeEntry" ? std::optional<double>(k.hours[h++]) : std::nullopt);
    }
    CalendarModel calendar;
    EntryListModel list;
    list.setCalendar(&calendar);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        calendar.selectDay(2024, 3, k.day);
        EXPECT_EQ(list.summaryText(), k.expected);
        EXPECT_EQ(list.rowCount(), static_cast<int>(k.entities.size()));
    }
}

TEST_F(AppModelTest, DayListShowsTimeThenExpensesThenEvents)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto c = course("Maths");
    entry("LogEvent", day(2024, 3, 13), c, std::nullopt, "event");
    entry("Expense", day(2024, 3, 13), c, std::nullopt, "expense");
    entry("TimeEntry", day(2024, 3, 13), c, 1.0, "time");
    CalendarModel calendar;
    EntryListModel list;
    list.setCalendar(&calendar);
    QStringList details;
    for (int i = 0; i < list.rowCount(); ++i)
        details << list.data(list.index(i), EntryListModel::DetailRole).toString();
    EXPECT_EQ(details, (QStringList{"time", "expense", "event"}));
}

TEST_F(AppModelTest, MonthSearchMatchesDescriptionCourseOrTag)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto maths = course("Maths");
    auto chemistry = course("Chemistry");
    auto exam = tag("Exam");
    entry("TimeEntry", day(2024, 3, 4), maths, 1.0, "reading");
    entry("TimeEntry", day(2024, 3, 5), chemistry, 1.0, "Lab", exam);
    entry("Expense", day(2024, 3, 6), chemistry, std::nullopt, "Prüfung fee");
    // The April entry lies outside March's month view, so the list holds 3 rows although 4 entries
    // exist.
    entry("TimeEntry", day(2024, 4, 1), chemistry, 1.0, "next month", exam);
    CalendarModel calendar;
    EntryListModel month;
    month.setMonthMode(true);
    month.setCalendar(&calendar);
    EXPECT_EQ(month.rowCount(), 3);

    struct Case {
        const char* term;
        int rows;
    } cases[] = {{"exam", 1}, {"MATHS", 1}, {"chem", 2}, {"pruf", 1}, {"nothing like it", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        month.setSearchTerm(c.term);
        EXPECT_EQ(month.rowCount(), c.rows);
        // While a term is set, the summary ends with a line that names it; clearing the term
        // removes that line.
        EXPECT_TRUE(month.summaryText().endsWith(QStringLiteral("\nFiltering by: %1").arg(c.term)));
    }
    month.setSearchTerm("");
    EXPECT_EQ(month.rowCount(), 3);
    EXPECT_FALSE(month.summaryText().contains("Filtering by:"));
}

TEST_F(AppModelTest, MonthListScrollsToTheSelectedDayOrTheLastGroup)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto c = course("Maths");
    entry("TimeEntry", day(2024, 3, 4), c, 1.0);
    entry("TimeEntry", day(2024, 3, 4), c, 2.0);
    entry("TimeEntry", day(2024, 3, 8), c, 1.0);
    entry("TimeEntry", day(2024, 3, 8), c, 1.0);
    CalendarModel calendar;
    EntryListModel month;
    month.setMonthMode(true);
    month.setCalendar(&calendar);
    // Today is the 13th; no group is on or after it, so the first row of the last group (row 2) is
    // chosen.
    EXPECT_EQ(month.selectedRow(), 2); // every day earlier than the 13th: the last group
    calendar.selectDay(2024, 3, 5);
    EXPECT_EQ(month.selectedRow(), 2); // the first later day
    calendar.selectDay(2024, 3, 1);
    EXPECT_EQ(month.selectedRow(), 0);
    calendar.selectDay(2024, 3, 8);
    // A summary is expected for the selected day's key, and none for the 4th, which has entries
    // but is not selected.
    EXPECT_FALSE(month.daySummary("2024-03-08").isEmpty());
    EXPECT_TRUE(month.daySummary("2024-03-04").isEmpty());
}

TEST_F(AppModelTest, DrillDownListsOfACourseATaskAndATag)
{
    auto& f = MediatorFactory::instance();
    auto maths = course("Maths");
    auto physics = course("Physics");
    // The archived course is the only course tagged, so "courses of a tag" finds just that one,
    // with the detail "Archived".
    auto old = course("Old maths", true);
    auto exam = tag("exam");
    auto task = [&](const std::string& name, const RecordPtr& c, const RecordPtr& t = nullptr) {
        return create(f.taskMediator(), [&](const RecordPtr& r) {
            derived::setNameForUpdate(r, name);
            r->setLink("relatedProject", r->context()->existingObjectWithID(c->objectID()));
            if (t)
                r->addLinked("relatedTags", r->context()->existingObjectWithID(t->objectID()));
        });
    };
    auto proofs = task("Proofs", maths, exam);
    task("Series", maths);
    task("Optics", physics, exam);
    // The tag is added through a worker draft and the mediator's update, so the change is saved as
    // an edit.
    auto tagCourse = [&](const RecordPtr& c) {
        auto worker = f.newManagedObjectContext();
        auto draft = Mediator::getDraftObjectForLocalStoredObject(c, *worker);
        draft->addLinked("relatedTags", worker->existingObjectWithID(exam->objectID()));
        f.projectMediator().updateEntity(draft, Json::object(), Json::object(), [](const Json&) {});
    };
    tagCourse(old);
    auto timeEntry = [&](Date d, const RecordPtr& t, const std::string& desc) {
        return create(f.timeEntryMediator(), [&](const RecordPtr& r) {
            r->setValue("dateUTC", d);
            r->setValue("hours", 1.0);
            // The entry takes the task's own course, so Proofs' entries also count under Maths.
            r->setLink("relatedProject", r->context()->existingObjectWithID(t->link("relatedProject")->objectID()));
            r->setLink("relatedTask", r->context()->existingObjectWithID(t->objectID()));
            derived::setDescForUpdate(r, desc);
        });
    };
    timeEntry(day(2024, 3, 2), proofs, "induction");
    timeEntry(day(2024, 3, 1), proofs, "contradiction");
    // The third entry passes main's copy of the task; the helper resolves it by ID all the same.
    timeEntry(day(2024, 3, 1), main->existingObjectWithID(proofs->objectID()), "more induction");

    struct Case {
        const char* name;
        const char* kind;
        const char* query;
        RecordPtr owner;
        const char* search;
        QStringList titles;
        QStringList details;
        QStringList sections;
    } cases[] = {
        {"tasks of a course", "tasks", "entityDeleted = 0 and relatedProject=%@", maths, "", {"Proofs", "Series"}, {}, {}},
        {"tasks of a tag", "tasks", "entityDeleted = 0 and ANY relatedTags = %@", exam, "", {"Optics", "Proofs"},
         {"Physics", "Maths"}, {}},
        {"searched tasks of a course", "tasks", "entityDeleted = 0 and relatedProject=%@", maths, "SER", {"Series"}, {}, {}},
        {"courses of a tag", "courses", "entityDeleted = 0 and ANY relatedTags = %@", exam, "", {"Old maths"}, {"Archived"}, {}},
        {"time of a course, by day", "timeEntries", "entityDeleted = 0 and relatedProject=%@", maths, "",
         {"Proofs", "Proofs", "Proofs"}, {"contradiction", "more induction", "induction"},
         {"2024-03-01", "2024-03-01", "2024-03-02"}},
        {"time of a task searched by description", "timeEntries", "entityDeleted = 0 and relatedTask==%@", proofs, "induct",
         {"", ""}, {"more induction", "induction"}, {}},
        {"a course has no courses", "courses", "", maths, "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrillDownListModel list;
        list.setKind(c.kind);
        // The owner is passed as a uri string, as a screen passes it.
        list.setOwnerUri(QString::fromStdString(c.owner->uri()));
        list.setSearchText(c.search);
        EXPECT_EQ(list.query(), c.query);
        QStringList titles, details, sections;
        for (int i = 0; i < list.rowCount(); ++i) {
            titles << list.data(list.index(i), LiveListModel::TitleRole).toString();
            details << list.data(list.index(i), LiveListModel::DetailRole).toString();
            sections << list.data(list.index(i), LiveListModel::SectionRole).toString();
        }
        EXPECT_EQ(titles, c.titles);
        // An empty details or sections list in a case means that part is not checked.
        if (!c.details.isEmpty())
            EXPECT_EQ(details, c.details);
        if (!c.sections.isEmpty()) {
            QStringList expected;
            for (const auto& key : c.sections)
                expected << text(ModelFormatters::dateForDetailledDisplay(*parseUtcDayString(key.toStdString())));
            EXPECT_EQ(sections, expected);
        }
        // The count line must agree with the number of rows, whatever the kind or search.
        EXPECT_EQ(list.countText(), EntityListModel::countLine(static_cast<int>(c.titles.size())));
    }

    // A new task of the course shows in its open list at once.
    DrillDownListModel tasks;
    tasks.setKind("tasks");
    tasks.setOwnerUri(QString::fromStdString(maths->uri()));
    // Maths has Proofs and Series; a third task must appear without reopening the list.
    EXPECT_EQ(tasks.countText(), "2 entries");
    task("Limits", maths);
    EXPECT_EQ(tasks.countText(), "3 entries");
}

namespace {

// Each editor row is a map holding at least "label", "code" and "value".
QStringList rowLabels(const EntryEditorModel& editor)
{
    QStringList out;
    for (const auto& r : editor.rows())
        out << r.toMap().value("label").toString();
    return out;
}

// Returns the value of the first row with that code, or "<no row>", so a missing row fails the
// comparison visibly.
QString rowValue(const EntryEditorModel& editor, int code)
{
    for (const auto& r : editor.rows())
        if (r.toMap().value("code").toInt() == code)
            return r.toMap().value("value").toString();
    return "<no row>";
}

} // namespace

TEST_F(AppModelTest, EditorAddsATimeEntryOnlyWhenTheValidatorAgrees)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto maths = course("Maths");
    CalendarModel calendar;
    EntryListModel day;
    day.setCalendar(&calendar);
    ASSERT_EQ(day.rowCount(), 0);

    EntryEditorModel editor;
    QSignalSpy finished(&editor, &EntryEditorModel::finished);
    // Starting an add needs an entity name and a day key; it fails if the editor refuses them.
    ASSERT_TRUE(editor.startAdd("TimeEntry", "2024-03-13"));
    EXPECT_EQ(editor.title(), "Add Time");
    EXPECT_EQ(rowLabels(editor), (QStringList{"Course", "Task", "Hours", "Description", "Date", "Tags"}));
    // With no course chosen, the save is refused, an error text is set and nothing is stored.
    EXPECT_FALSE(editor.save());
    EXPECT_FALSE(editor.errorText().isEmpty());
    EXPECT_EQ(main->count(FetchRequest("TimeEntry")), 0u);

    // Only one course exists, so exactly one choice is offered; its uri picks it.
    auto choices = editor.choices(EntryEditorModel::Course);
    ASSERT_EQ(choices.size(), 1);
    editor.choose(EntryEditorModel::Course, choices[0].toMap().value("uri").toString());
    // Hours typed as "1:30" are stored as 1.5.
    editor.setText(EntryEditorModel::Hours, "1:30");
    editor.setText(EntryEditorModel::Description, "Revision");
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(finished.count(), 1);
    // After adding, finished fires once and the editor leaves every mode.
    EXPECT_EQ(editor.mode(), "");

    // The day list picks up the new entry without any reload.
    ASSERT_EQ(day.rowCount(), 1);
    EXPECT_EQ(day.data(day.index(0), EntryListModel::DetailRole).toString(), "Revision");
    auto stored = main->fetchAll(FetchRequest("TimeEntry"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->real("hours"), 1.5);
    EXPECT_EQ(stored[0]->link("relatedProject")->objectID(), maths->objectID());
}

TEST_F(AppModelTest, EditorEditsCancelsAndDeletes)
{
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    auto maths = course("Maths");
    auto physics = course("Physics");
    auto& f = MediatorFactory::instance();
    auto proofs = create(f.taskMediator(), [&](const RecordPtr& r) {
        derived::setNameForUpdate(r, std::string("Proofs"));
        r->setLink("relatedProject", r->context()->existingObjectWithID(maths->objectID()));
    });
    auto spent = entry("Expense", day(2024, 3, 13), maths, std::nullopt, "Book");

    EntryEditorModel editor;
    // With no tax rate, the expense view shows four rows.
    ASSERT_TRUE(editor.openRecord(QString::fromStdString(spent->uri())));
    EXPECT_EQ(rowLabels(editor), (QStringList{"Course", "Amount", "Description", "Date"}));

    // Cancelling leaves the record as it was.
    ASSERT_TRUE(editor.beginEdit());
    editor.setText(EntryEditorModel::Description, "Changed");
    // cancel drops the typed description and returns to view mode.
    editor.cancel();
    EXPECT_EQ(editor.mode(), "view");
    EXPECT_EQ(rowValue(editor, EntryEditorModel::Description), "Book");

    // Once a tax rate exists, expenses are typed as pre-tax amount, rate and total.
    create(f.taxRateMediator(), [](const RecordPtr& r) {
        r->setValue("value", Decimal(20));
        derived::setNameForUpdate(r, std::string("Standard"));
    });
    // beginEdit rebuilds the rows, so the new tax rate adds tax, task, tags and photo rows.
    ASSERT_TRUE(editor.beginEdit());
    EXPECT_EQ(rowLabels(editor), (QStringList{"Course", "Task", "Pre-tax amount", "Tax rate", "Total amount", "Description", "Date", "Tags", "Photo"}));
    editor.setText(EntryEditorModel::TaxRate, "20");
    editor.setText(EntryEditorModel::Amount, "120");
    // A total of 120 at a rate of 20 gives a pre-tax amount of 120 / 1.2 = 100.
    EXPECT_EQ(rowValue(editor, EntryEditorModel::PreTaxAmount), text(ModelFormatters::amountForDisplay(Decimal(100))));
    // Text that is not a number is rejected, and the amount keeps 120.
    EXPECT_FALSE(editor.setText(EntryEditorModel::Amount, "no number"));
    EXPECT_EQ(rowValue(editor, EntryEditorModel::Amount), text(ModelFormatters::amountForDisplay(Decimal(120))));
    EXPECT_TRUE(editor.setText(EntryEditorModel::Amount, "120"));

    // A task belongs to its course: choosing another course clears it.
    editor.choose(EntryEditorModel::Task, QString::fromStdString(proofs->uri()));
    EXPECT_EQ(rowValue(editor, EntryEditorModel::Task), "Proofs");
    // Choosing a different course clears the task, since the task belongs to Maths.
    editor.choose(EntryEditorModel::Course, QString::fromStdString(physics->uri()));
    EXPECT_EQ(rowValue(editor, EntryEditorModel::Task), "");
    editor.choose(EntryEditorModel::Course, QString::fromStdString(maths->uri()));
    editor.choose(EntryEditorModel::Task, QString::fromStdString(proofs->uri()));
    ASSERT_TRUE(editor.save()) << editor.errorText().toStdString();
    EXPECT_EQ(editor.mode(), "view");
    // main's copy of the expense is refreshed so it shows what the editor saved.
    main->refresh(spent, false);
    EXPECT_EQ(spent->decimal("amount"), Decimal(120));
    EXPECT_EQ(spent->link("relatedTask")->objectID(), proofs->objectID());

    ASSERT_TRUE(editor.beginEdit());
    // An empty refusal means the entry may be deleted.
    EXPECT_TRUE(editor.deleteRefusal().isEmpty());
    ASSERT_TRUE(editor.deleteEntry());
    // Counted with the entityDeleted = 0 filter that the lists also use.
    EXPECT_EQ(main->count(FetchRequest("Expense", Predicate::parse("entityDeleted = 0"))), 0u);
}

// Every list follows the store through whatever reaches it: the first run's demo data loaded on a
// worker thread, its removal (each a store reset under the lists), and another program writing
// the store file while the application runs.
TEST(ListsFollowTheStore, DemoLoadDemoRemovalAndAnotherProgram)
{
    QTemporaryDir folder;
    // The controller owns the store in the temporary folder and starts the first run, which loads
    // demo data.
    AppController controller(folder.path());
    ASSERT_TRUE(controller.start()) << controller.lastError().toStdString();
    // The models are made right after start, before the demo data arrives, as the window makes
    // them.
    WindowModels w;
    // Waits up to 60 seconds for demo mode to be on and loading to be done.
    ASSERT_TRUE(spinUntil([&] { return AppController::isInDemoMode() && !controller.isLoadingDemoData(); }, 60000));

    EXPECT_EQ(w.courses.count(), 4);
    EXPECT_EQ(w.tasks.count(), 13);
    EXPECT_EQ(w.tags.count(), 8);
    EXPECT_EQ(w.courses.countText(), "4 entries");
    EXPECT_GT(w.month.count(), 60);
    // Today holds the entry the demo's clock runs on, marked so from the first row.
    ASSERT_GE(w.day.count(), 1);
    // The running clock's entry must be among today's rows and flagged by RunningRole.
    const QString running = controller.runningClock()->entryUri();
    int runningRow = -1;
    for (int i = 0; i < w.day.count(); ++i)
        if (w.day.uriAt(i) == running)
            runningRow = i;
    ASSERT_GE(runningRow, 0);
    EXPECT_TRUE(w.day.data(w.day.index(runningRow), EntryListModel::RunningRole).toBool());
    // The first row of each entity list must resolve to a record in the controller's context.
    for (EntityListModel* list : {&w.courses, &w.tasks, &w.tags})
        EXPECT_TRUE(controller.managedObjectContext()->existingObjectWithURI(list->uriAt(0).toStdString()));

    controller.removeDemoData();
    // The removal empties all five lists and the day list.
    EXPECT_EQ(w.counts(), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(w.courses.countText(), "No entries");
    EXPECT_TRUE(w.day.empty());

    // Another program (the command line) adds a course and an entry of today, then renames the
    // course: the lists show both within the check's second, and the entry's row the new name.
    auto elsewhere = std::make_shared<ObjectContext>(PersistentStore::open(controller.persistentStorePath().toStdString()));
    RecordPtr course = elsewhere->insert("Project");
    derived::setNameForUpdate(course, std::string("Thermodynamics"));
    course->setValue("entityDeleted", false);
    RecordPtr entry = elsewhere->insert("TimeEntry");
    entry->setLink("relatedProject", course);
    entry->setValue("entityDeleted", false);
    const CivilDate today = utcCivilDate(ModelFormatters::utcToday());
    // The calendar's selected day must be today's UTC date, or the entry would not belong to the
    // day list.
    ASSERT_EQ(QDate(today.year, today.month, today.day), w.calendar.selectedDate());
    entry->setValue("dateUTC", Date{ModelFormatters::utcToday()});
    entry->setValue("hours", 1.5);
    ASSERT_FALSE(elsewhere->save());
    // The lists must take up the other context's save within 5 seconds.
    ASSERT_TRUE(spinUntil([&] { return w.courses.count() == 1 && w.day.count() == 1; }, 5000)) << w.courses.count() << " " << w.day.count();
    EXPECT_EQ(w.courses.data(w.courses.index(0), LiveListModel::TitleRole).toString(), "Thermodynamics");
    EXPECT_EQ(w.day.data(w.day.index(0), EntryListModel::TitleRole).toString(), "Thermodynamics");

    // Renaming the course from outside must reach the entry's row, whose title is the course name.
    derived::setNameForUpdate(course, std::string("Heat"));
    ASSERT_FALSE(elsewhere->save());
    ASSERT_TRUE(spinUntil([&] { return w.day.data(w.day.index(0), EntryListModel::TitleRole).toString() == "Heat"; }, 5000));
    EXPECT_EQ(w.courses.data(w.courses.index(0), LiveListModel::TitleRole).toString(), "Heat");
}

// The running entry's row shows the clock from the moment it starts, goes on counting whole
// minutes, and shows the stored hours the moment it stops.
TEST(ListsFollowTheStore, TheRunningRowTicksAndShowsTheStoppedHoursAtOnce)
{
    QTemporaryDir folder;
    AppController controller(folder.path());
    controller.setFirstActionEnabled(false);
    ASSERT_TRUE(controller.start()) << controller.lastError().toStdString();
    auto& f = MediatorFactory::instance();
    auto worker = f.newManagedObjectContext();
    // The course is made in a worker context through the mediator, so the clock can reference it
    // by uri.
    RecordPtr course = f.projectMediator().createDraftLocalStoredObjectInContext(*worker);
    derived::setNameForUpdate(course, std::string("Optics"));
    f.projectMediator().createEntity(course, [](const nlohmann::json&) {});
    RunningClock* clock = controller.runningClock();

    // The models are held by pointer so they can be destroyed and rebuilt, as after a restart.
    auto w = std::make_unique<WindowModels>();
    auto cell = [&](int role) { return w->day.data(w->day.index(0), role); };
    // SubValueRole holds a start and an end joined by " - ".
    auto times = [&] { return cell(EntryListModel::SubValueRole).toString().split(" - "); };
    ASSERT_TRUE(clock->start(QString::fromStdString(course->uri()), {}, {})) << clock->lastError().toStdString();
    ASSERT_EQ(w->day.count(), 1);
    EXPECT_TRUE(cell(EntryListModel::RunningRole).toBool());
    EXPECT_EQ(times().size(), 2);

    // As after a restart an hour later: started 61 min 59 s ago, the row turns to 62 minutes
    // within the next seconds.
    w.reset();
    const std::string uri = clock->entryUri().toStdString();
    // A start of 61 min 59 s ago shows 61 minutes, and one second later it turns into 62.
    clock->updateRunningTimeEntry(uri, ModelFormatters::utcTimestampString(ModelFormatters::now() - 61 * 60 - 59));
    w = std::make_unique<WindowModels>();
    ASSERT_EQ(w->day.count(), 1);
    EXPECT_TRUE(cell(EntryListModel::RunningRole).toBool());
    const QString at61 = cell(EntryListModel::ValueRole).toString();
    EXPECT_EQ(at61.toStdString(), ModelFormatters::hoursForDisplay(61.0 / 60));
    EXPECT_NE(times().value(0), times().value(1)) << "the end is now, not the start";
    // Waits up to 5 seconds for the minute to change.
    ASSERT_TRUE(spinUntil([&] { return cell(EntryListModel::ValueRole).toString() != at61; }, 5000));
    EXPECT_EQ(cell(EntryListModel::ValueRole).toString().toStdString(), ModelFormatters::hoursForDisplay(62.0 / 60));

    // Stopping stores the hours; the row loses its running flag and keeps showing 62 minutes as
    // the stored value.
    ASSERT_TRUE(clock->stop()) << clock->lastError().toStdString();
    EXPECT_FALSE(cell(EntryListModel::RunningRole).toBool());
    EXPECT_EQ(cell(EntryListModel::ValueRole).toString().toStdString(), ModelFormatters::hoursForDisplay(62.0 / 60));
    EXPECT_EQ(times().size(), 2);
}

