/*
 * Tests the demo data loader: the start date of its first block from a given day, the full content
 * it writes for a fixed day, and that a load which cannot save leaves the store empty. Loads go
 * through one context and checks through a second one opened on the same file, so they see only
 * what reached disk. Record names, tag sets, hours and amounts are asserted exactly.
 */
#include "format/datetime.h"
#include "shell/demo_data.h"
#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QTemporaryDir>

#include <map>
#include <set>

using zorv::Date;
using zorv::Decimal;
using zorv::FetchRequest;
using zorv::LoadDummyData;
using zorv::ObjectContext;
using zorv::PersistentStore;
using zorv::RecordPtr;

namespace {

// Turns a day string into UTC seconds; the cases only pass well-formed days.
double day(const char* text) { return *zorv::parseUtcDayString(text); }

class DemoDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("zorv.sqlite").toStdString();
        store = PersistentStore::open(path);
    }
    QTemporaryDir dir;
    std::string path;
    std::shared_ptr<PersistentStore> store;
};

} // namespace

// The first block starts ten weeks, 70 days, before the coming Monday, and a Monday is its own
// coming Monday. For a Wednesday, the coming Monday is five days ahead, so the block starts 65
// days before it.
TEST(DemoDates, FirstBlockIsTenWeeksBeforeTheComingMonday)
{
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-11", "2024-01-01"}, // a Monday counts as the coming one
        {"2024-03-10", "2024-01-01"}, // Sunday
        {"2024-03-06", "2024-01-01"}, // Wednesday
        {"2024-03-05", "2024-01-01"}, // Tuesday
        {"2024-03-12", "2024-01-08"}, // Tuesday after
        {"2024-01-01", "2023-10-23"}, // across a year
    };
    for (const auto& [today, first] : cases)
        EXPECT_EQ(zorv::utcDayString(LoadDummyData::firstBlockStart(day(today))), first) << today;
}

TEST_F(DemoDataTest, ContentAroundThisWeek)
{
    const double today = day("2024-03-06");
    ObjectContext worker(store);
    int lastProgress = 0;
    // The progress callback must count up by one per record, with a fixed total.
    auto loaded = LoadDummyData::loadDummyData(worker, today, [&](int done, int total) {
        EXPECT_EQ(done, lastProgress + 1);
        EXPECT_EQ(total, LoadDummyData::RecordCount);
        lastProgress = done;
    });
    ASSERT_FALSE(loaded.error) << *loaded.error;
    // 4 projects, 13 tasks, 8 tags, 411 entries and 90 expenses make 526 steps, one per record.
    EXPECT_EQ(lastProgress, 4 + 13 + 8 + 411 + 90);

    ObjectContext ctx(PersistentStore::open(path));
    const std::pair<const char*, size_t> counts[] = {
        {"Project", 4}, {"Task", 13}, {"Tag", 8}, {"TimeEntry", 411}, {"Expense", 90},
        {"Client", 0}, {"PersonCost", 0}, {"TaxRate", 0}, {"VariableIncome", 0}, {"FixedIncome", 0}, {"LogEvent", 0},
    };
    for (const auto& [entity, n] : counts)
        EXPECT_EQ(ctx.count(FetchRequest(entity)), n) << entity;

    // Courses: code, tag, tasks with their tags and due dates.
    std::map<std::string, std::string> courseLine;
    // Builds one line per course, code then its tags, then each task with its tags and due date,
    // so a single comparison checks all of them.
    for (const auto& course : ctx.fetchAll(FetchRequest("Project"))) {
        std::string line = *course->string("code") + " #";
        for (const auto& tag : course->linked("relatedTags"))
            line += *tag->string("name");
        for (const auto& task : course->linked("relatedTasks")) {
            line += " " + *task->string("name") + "#";
            for (const auto& tag : task->linked("relatedTags"))
                line += *tag->string("name");
            if (auto due = task->date("dueDateUTC"))
                line += "@" + zorv::utcDayString(due->seconds);
        }
        courseLine[*course->string("name")] = line;
    }
    // The projects fall due in the weeks after today, whatever today is.
    EXPECT_EQ(courseLine["Solid-State Chemistry"],
              "3.091 #chemistry Lectures#lecture Labs#lab Study#study Project#project@2024-03-26");
    EXPECT_EQ(courseLine["Physics I"], "3.091 #physics Lectures#lecture Labs#lab Study#study Project#project@2024-04-16");
    EXPECT_EQ(courseLine["Calculus"], "18.01 #math Lectures#lecture Study#study");
    EXPECT_EQ(courseLine["Introductory Biology"], "7.012 #biology Lectures#lecture Labs#lab Study#study");

    // Time entries: totals, the Saturday rule, the dates, the running entry.
    double hours = 0;
    std::map<std::string, double> saturdays;
    std::set<int> weekdays;
    double first = 1e18, lastBlockDay = -1e18;
    RecordPtr running;
    std::map<std::string, double> hoursByTag;
    auto tagNames = [](const RecordPtr& r) {
        std::set<std::string> out;
        for (const auto& tag : r->linked("relatedTags"))
            out.insert(*tag->string("name"));
        return out;
    };
    // The running entry is set aside before the date checks, so the block bounds and weekday set
    // cover only the planned entries.
    for (const auto& e : ctx.fetchAll(FetchRequest("TimeEntry"))) {
        hours += *e->real("hours");
        // An entry carries its course's and its task's tag, so that the tags' screens have time to show.
        std::set<std::string> expected = tagNames(e->link("relatedTask"));
        expected.merge(tagNames(e->link("relatedProject")));
        EXPECT_EQ(tagNames(e), expected);
        for (const auto& name : tagNames(e))
            hoursByTag[name] += *e->real("hours");
        EXPECT_GE(*e->real("hours"), 1.0);
        EXPECT_FALSE(e->boolValue("nonBillable"));
        ASSERT_TRUE(e->link("relatedTask"));
        EXPECT_EQ(e->link("relatedTask")->link("relatedProject")->objectID(), e->link("relatedProject")->objectID());
        const double d = e->date("dateUTC")->seconds;
        if (e->string("desc") == "Working on the final project report") {
            running = e;
            continue;
        }
        weekdays.insert(zorv::utcWeekday(d));
        first = std::min(first, d);
        lastBlockDay = std::max(lastBlockDay, d);
        if (zorv::utcWeekday(d) == 7)
            saturdays[zorv::utcDayString(d)] = *e->real("hours");
    }
    // The four subject tags cover every hour once, so their sum equals the total, while lab and
    // project hours are counted again on top.
    EXPECT_DOUBLE_EQ(hours, 1096.25);
    EXPECT_DOUBLE_EQ(hoursByTag["lab"], 60 + 60 + 30 + 70); // chemistry, physics, biology
    EXPECT_DOUBLE_EQ(hoursByTag["project"], 2.25);
    EXPECT_DOUBLE_EQ(hoursByTag["math"] + hoursByTag["physics"] + hoursByTag["chemistry"] + hoursByTag["biology"], 1096.25);
    // Entries fall on weekdays 2 through 7, never on 1.
    EXPECT_EQ(weekdays, (std::set<int>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(zorv::utcDayString(first), "2024-01-01");
    EXPECT_EQ(zorv::utcDayString(lastBlockDay), "2024-05-17");
    // Only ten Saturdays carry time; the hours checked grow with the block shown in each comment.
    ASSERT_EQ(saturdays.size(), 10u);
    EXPECT_EQ(saturdays["2024-01-06"], 1);  // block 0
    EXPECT_EQ(saturdays["2024-01-20"], 1);  // block 1
    EXPECT_EQ(saturdays["2024-02-17"], 3);  // block 3
    EXPECT_EQ(saturdays["2024-05-11"], 9);  // block 9
    ASSERT_TRUE(running);
    // The running entry is dated the day the load was given, and its 2.25 hours are all of the
    // project tag's time.
    EXPECT_EQ(running->date("dateUTC")->seconds, today);
    EXPECT_EQ(running->real("hours"), 2.25);
    EXPECT_EQ(*running->link("relatedTask")->string("name"), "Project");
    EXPECT_EQ(*running->link("relatedProject")->string("name"), "Solid-State Chemistry");
    EXPECT_EQ(loaded.runningEntryURI, running->uri());

    // Expenses: exact amounts; the lab components sit in the task and its course.
    Decimal total;
    int inTask = 0;
    // Decimal totals compare exactly, which a double sum of 1519.9 could not guarantee.
    for (const auto& x : ctx.fetchAll(FetchRequest("Expense"))) {
        total += *x->decimal("amount");
        if (auto task = x->link("relatedTask")) {
            ++inTask;
            EXPECT_EQ(*task->string("name"), "Labs");
            EXPECT_EQ(*x->link("relatedProject")->string("name"), "Introductory Biology");
            EXPECT_EQ(x->string("desc"), "Components for tomorrow's lab experiments");
            EXPECT_EQ(tagNames(x), (std::set<std::string>{"biology", "lab"}));
        }
    }
    EXPECT_EQ(total, *Decimal::fromString("1519.9"));
    // Only the ten lab component expenses belong to a task; the rest link to no task.
    EXPECT_EQ(inTask, 10);
}

// A write lock from another connection makes the loader's save fail, and then nothing of the load
// may reach the file and no running entry is reported.
TEST_F(DemoDataTest, ALoadThatCannotBeSavedWritesNothing)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ObjectContext worker(store);
    auto loaded = LoadDummyData::loadDummyData(worker, day("2024-03-06"));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.runningEntryURI.empty());
    ObjectContext ctx(PersistentStore::open(path));
    for (const char* entity : {"Project", "Task", "Tag", "TimeEntry", "Expense"})
        EXPECT_EQ(ctx.count(FetchRequest(entity)), 0u) << entity;
}
