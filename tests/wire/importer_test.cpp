/*
 * These tests check the importer that merges server answer lists into the local store by record
 * key. Each test builds JSON answers and feeds them to importListAnswer or processObjects, either
 * through the pull helper or directly with a worker context. It then reads the store back through
 * fixture helpers such as all, byKey and tagNames. The checks cover created, updated, deleted and
 * skipped counts, the links to courses, tasks, clients and tags, batch saves, the running clock
 * and the stored sync date. Tests share the store file at path, the sync dates kept in
 * SettingsStore under each entity's name, and the main context, which they refresh before reading
 * objects an import changed.
 */
#include "wire_fixture.h"

#include "format/model_formatters.h"
#include "shell/user_settings.h"
#include "store/schema.h"
#include "util/notifications.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <filesystem>

namespace zorv::test {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

class ImporterTest : public WireFixture {
protected:
    // Wraps a bare record list in the answer shape the entity's mediator reads: the list under the
    // mediator's import object name, next to modification_date. Pass date "" to test an answer
    // without a usable date.
    ImportResult pull(const std::string& entity, Json list, const char* date = "2024-05-01 10:00:00")
    {
        // The entity must be one the factory has a mediator for, since m is dereferenced without a
        // check.
        Mediator* m = MediatorFactory::instance().getMediatorForEntityNamed(entity);
        Json answer{{m->importObjectName(), std::move(list)}, {"modification_date", date}};
        return importListAnswer(entity, answer);
    }
    // Sync dates are stored under the bare entity name, so tests can also seed them with
    // SettingsStore::shared().set(entity, ...).
    std::optional<std::string> syncDate(const std::string& entity) { return SettingsStore::shared().string(entity); }

    // Makes the store refuse to insert a record of the entity with that key.
    void refuseKey(const std::string& entity, const std::string& key)
    {
        // Uses a second, raw sqlite connection on the store file, so the trigger binds every later
        // insert, whichever context makes it.
        const EntityDef* def = Schema::instance().entity(entity);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Table and key column come from the schema, not from literals. The key is spliced into
        // the SQL text between quotes, so it must not contain a quote. The trigger is always named
        // refuse, so a second call on the same store would fail to create it.
        std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON " + def->table + " WHEN NEW." + def->field("key")->column +
                          " = '" + key + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        char* error = nullptr;
        // ASSERT/EXPECT inside a helper only end the helper, so the caller goes on even if the
        // trigger was not made.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Builds one TimeEntry record with a zero-padded key, e.g. i = 7 gives "E007". Its parents
    // cycle with i: course P(i%3), task T(i%5), tag t(i%4). For i = 7 that is P1 "Course 1", T2
    // "Task 2" and tag t3, so many entries share each parent.
    static Json entry(int i)
    {
        char key[16];
        std::snprintf(key, sizeof key, "E%03d", i);
        return Json{{"key", key},
                    {"description", "entry " + std::to_string(i)},
                    {"hours", 1.5},
                    {"date", "2024-03-05"},
                    {"project_key", "P" + std::to_string(i % 3)},
                    {"project_name", "Course " + std::to_string(i % 3)},
                    {"task_key", "T" + std::to_string(i % 5)},
                    {"task_name", "Task " + std::to_string(i % 5)},
                    {"tags", Json::array({"t" + std::to_string(i % 4)})}};
    }
};

TEST_F(ImporterTest, LongListIsSavedInBatchesWithLinksAndOneSyncDate)
{
    Json list = Json::array();
    // Filled from 249 down to 0, so the saved order cannot come from ascending input.
    for (int i = 249; i >= 0; --i)
        list.push_back(entry(i));
    Json answer{{"time_cells", list}, {"modification_date", "2024-05-01 10:00:00"}};

    auto worker = MediatorFactory::instance().newManagedObjectContext();
    const int timeEntry = Schema::instance().entity("TimeEntry")->number;
    std::vector<size_t> entriesAtSave;
    size_t inserted = 0;
    // Each save's ChangeList also holds the inserted project, task and tag stubs. Only TimeEntry
    // inserts are counted, and the running total is recorded per save. With batches of 100 this
    // gives 100, 200, then 250 for the last, half-full batch.
    worker->addDidSaveObserver([&](const ChangeList& changes) {
        size_t n = 0;
        for (const auto& id : changes.inserted)
            n += id.entity == timeEntry;
        // Saves that insert no time entries are not recorded, so the list shows only the entry
        // batches.
        if (n) {
            inserted += n;
            entriesAtSave.push_back(inserted);
        }
    });
    // Passes a worker context with both flags true. The last test passes false and no context and
    // gets no sync date stored.
    ImportResult r = processObjects(MediatorFactory::instance().timeEntryMediator(), answer, true, true, worker.get());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(entriesAtSave, ElementsAre(100, 200, 250));
    EXPECT_EQ(r.created, 250u);
    EXPECT_TRUE(r.syncDateStored);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-05-01 10:00:00");

    // Three courses, five tasks and four tags: one per distinct value of i%3, i%5 and i%4 across
    // 250 entries.
    EXPECT_EQ(all("Project").size(), 3u);
    EXPECT_EQ(all("Task").size(), 5u);
    EXPECT_EQ(all("Tag", "name").size(), 4u);
    for (const auto& e : all("TimeEntry")) {
        // The key "E042" gives substr(1) = "042", so i = 42, and the expected parents are P0, Task
        // 2 and t2.
        int i = std::stoi(e->string("key")->substr(1));
        ASSERT_TRUE(e->link("relatedProject"));
        EXPECT_EQ(e->link("relatedProject")->string("key"), "P" + std::to_string(i % 3));
        ASSERT_TRUE(e->link("relatedTask"));
        EXPECT_EQ(e->link("relatedTask")->string("name"), "Task " + std::to_string(i % 5));
        EXPECT_EQ(tagNames(e), std::vector<std::string>{"t" + std::to_string(i % 4)});
        EXPECT_EQ(e->real("hours"), 1.5);
    }
    // Each task follows the course of the first entry naming it.
    for (const auto& t : all("Task"))
        EXPECT_TRUE(t->link("relatedProject")) << *t->string("key");
    // "Course 1" is stored normalized by lower-casing and dropping the space.
    EXPECT_EQ(byKey("Project", "P1")->string("normalizedName"), "course1");
}

// An import lets the write-ahead log grow past its usual length; a worker context used again
// afterwards (a pull of several lists) must find its own setting, and nothing left uncopied.
TEST_F(ImporterTest, ImportLeavesTheWorkersLogSettingAndCopiesTheLog)
{
    Json list = Json::array();
    for (int i = 0; i < 250; ++i)
        list.push_back(entry(i));
    Json answer{{"time_cells", list}, {"modification_date", "2024-05-01 10:00:00"}};
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    // Runs a query on the worker's own connection and returns the first row's columns as integers.
    // The statement is reset afterwards so it can be stepped again.
    auto pragma = [&](const std::string& sql) {
        Statement& st = worker->connection().prepare(sql);
        std::vector<std::int64_t> row;
        if (st.step())
            for (int c = 0; c < st.columnCount(); ++c)
                row.push_back(st.int64(c));
        st.reset();
        return row;
    };
    // A value other than the usual one, so the check after the import can tell that the worker's
    // own setting was put back.
    worker->connection().exec("PRAGMA wal_autocheckpoint = 7");

    ImportResult r = processObjects(MediatorFactory::instance().timeEntryMediator(), answer, true, true, worker.get());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), std::vector<std::int64_t>{7});
    // The store file alone, without its log, holds every entry.
    const std::string copy = path + ".copy";
    // Only the main database file is copied, not its log. A count of 250 in the copy shows the
    // logged pages were written into the file itself.
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + Schema::instance().entity("TimeEntry")->table;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 250);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(ImporterTest, MergeUpdatesCreatesAndDeletesByKey)
{
    // Local state before the pull: A has a desc and hours, B is already marked entityDeleted, Z is
    // not in the answer, and D is plain.
    auto kept = make("TimeEntry", {{"key", "A"}, {"desc", "old"}, {"hours", 3.0}});
    auto gone = make("TimeEntry", {{"key", "B"}, {"entityDeleted", true}});
    auto untouched = make("TimeEntry", {{"key", "Z"}, {"desc", "stay"}});
    auto textDeleted = make("TimeEntry", {{"key", "D"}});
    save();

    // B and D exist locally and are deleted, giving 2. C is a deletion of a key unknown here and
    // counts nothing. A appears twice but counts as one update. E is the only creation.
    ImportResult r = pull("TimeEntry", Json::array({
                                           Json{{"key", "B"}, {"deleted", true}},
                                           Json{{"key", "C"}, {"deleted", "true"}},
                                           Json{{"key", "D"}, {"deleted", "true"}},
                                           Json{{"key", "A"}, {"description", "new"}},
                                           Json{{"key", "A"}, {"description", "twin"}},
                                           Json{{"key", "E"}, {"deleted", false}, {"description", "fresh"}},
                                       }));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(r.updated, 1u);
    EXPECT_EQ(r.deleted, 2u);
    // kept was changed by the import's context, so main must refresh it before reading.
    main->refresh(kept, false);
    auto entries = all("TimeEntry", "desc");
    std::vector<std::string> got;
    for (const auto& e : entries)
        got.push_back(*e->string("key") + ":" + e->string("desc").value_or("-"));
    // Two records of one key in an answer: the last one is the record.
    EXPECT_THAT(got, ElementsAre("E:fresh", "Z:stay", "A:twin"));
    // A deep update reads the members as given: hours missing clears them.
    EXPECT_FALSE(byKey("TimeEntry", "A") ->real("hours"));
    // The import deleted B's object, so the handle made before it no longer refers to a live
    // object.
    EXPECT_FALSE(gone->isValid());
}

TEST_F(ImporterTest, LocalTwinsDoNotMultiplyLaterRecords)
{
    // Two local tasks share key A, so the answer's A record must not create or multiply records.
    make("Task", {{"key", "A"}, {"name", "a1"}});
    make("Task", {{"key", "A"}, {"name", "a2"}});
    auto b = make("Task", {{"key", "B"}, {"name", "b"}});
    save();
    ImportResult r = pull("Task", Json::array({Json{{"key", "A"}, {"name", "a"}}, Json{{"key", "B"}, {"name", "b!"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.updated, 2u);
    EXPECT_EQ(r.created, 0u);
    main->refresh(b, false);
    EXPECT_EQ(b->string("name"), "b!");
    // Three tasks remain: both local A twins and B. The update of B proves the twins did not stop
    // later records from merging.
    EXPECT_EQ(all("Task").size(), 3u);
}

TEST_F(ImporterTest, DeletionMarkers)
{
    struct Case {
        Json deleted;
        bool expected;
    };
    // True, "true" and 1 mark a record deleted. False, "false", "yes", 0 and null do not, and
    // neither does a record without the field.
    for (const auto& [value, expected] : {Case{true, true}, {"true", true}, {1, true}, {false, false}, {"false", false},
                                          {"yes", false}, {0, false}, {nullptr, false}})
        EXPECT_EQ(isImportedObjectDeleted(Json{{"key", "x"}, {"deleted", value}}), expected) << value.dump();
    EXPECT_FALSE(isImportedObjectDeleted(Json{{"key", "x"}}));
}

TEST_F(ImporterTest, ReferencedCoursesTasksClientsAreCreatedOrRenamedByStubs)
{
    // P1 holds a code the stub must not touch. The task T1 belongs to another course, P2, which
    // the income pull below must keep.
    auto course = make("Project", {{"key", "P1"}, {"name", "Old name"}, {"code", "C-1"}});
    auto taskCourse = make("Project", {{"key", "P2"}, {"name", "Home"}});
    auto task = make("Task", {{"key", "T1"}, {"name", "Keep"}});
    task->setLink("relatedProject", taskCourse);
    save();

    // X1 renames the known course P1. X2 names an unknown key P9, so a course is created from the
    // stub, and X2 has no amount.
    ImportResult r = pull("Expense", Json::array({
                                         Json{{"key", "X1"}, {"project_key", "P1"}, {"project_name", "New name"}, {"amount", 12.5}},
                                         Json{{"key", "X2"}, {"project_key", "P9"}, {"project_name", "Unknown"}},
                                     }));
    ASSERT_TRUE(r.ok) << r.error;
    main->refresh(course, false);
    EXPECT_EQ(course->string("name"), "New name");
    EXPECT_EQ(course->string("normalizedName"), "newname");
    EXPECT_EQ(course->string("code"), "C-1"); // a stub reads name and key only
    auto created = byKey("Project", "P9");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->string("name"), "Unknown");
    EXPECT_EQ(byKey("Expense", "X2")->link("relatedProject"), created);
    // 12.5 is stored as the decimal 125 × 10^-1. The missing amount of X2 is stored as 0.
    EXPECT_EQ(byKey("Expense", "X1")->decimal("amount"), Decimal::fromParts(125, -1));
    EXPECT_EQ(byKey("Expense", "X2")->decimal("amount"), Decimal(0));

    // A reference without its name links, and leaves the stored name alone.
    r = pull("LogEvent", Json::array({Json{{"key", "L1"}, {"project_key", "P1"}}}));
    ASSERT_TRUE(r.ok);
    main->refresh(course, false);
    EXPECT_EQ(course->string("name"), "New name");
    EXPECT_EQ(byKey("LogEvent", "L1")->link("relatedProject"), course);

    // Incomes link course, client and task; the task keeps its own course.
    r = pull("VariableIncome", Json::array({Json{{"key", "V1"}, {"project_key", "P1"}, {"project_name", "New name"},
                                                 {"client_key", "K1"}, {"client_name", "ACME"}, {"task_key", "T1"},
                                                 {"task_name", "Keep"}, {"type", 1}, {"amount_per_unit", 80}}}));
    ASSERT_TRUE(r.ok) << r.error;
    auto income = byKey("VariableIncome", "V1");
    EXPECT_EQ(income->link("relatedProject"), course);
    ASSERT_TRUE(income->link("relatedClient"));
    EXPECT_EQ(income->link("relatedClient")->string("name"), "ACME");
    EXPECT_EQ(income->link("relatedTask"), task);
    main->refresh(task, false);
    // The income names course P1 and task T1, but the task keeps its link to P2.
    EXPECT_EQ(task->link("relatedProject"), taskCourse);
    EXPECT_EQ(income->integer("variableIncomeType"), 1);
    EXPECT_EQ(income->decimal("amountPerUnit"), Decimal(80));

    // Courses link their clients; tasks link their courses.
    r = pull("Project", Json::array({Json{{"key", "P5"}, {"name", "Five"}, {"client_key", "K1"}, {"client_name", "ACME"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(byKey("Project", "P5")->link("relatedClient"), income->link("relatedClient"));
    r = pull("Task", Json::array({Json{{"key", "T7"}, {"name", "Seven"}, {"project_key", "P5"}, {"project_name", "Five"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(byKey("Task", "T7")->link("relatedProject"), byKey("Project", "P5"));
    // Client K1 was created once by the income and found again by key for P5.
    EXPECT_EQ(all("Client").size(), 1u);
}

TEST_F(ImporterTest, TagsAreMatchedByExactName)
{
    // stale is linked to P1 before the pull, which then names other tags for it.
    auto stale = make("Tag", {{"name", "stale"}});
    auto course = make("Project", {{"key", "P1"}, {"name", "C"}});
    course->addLinked("relatedTags", stale);
    save();
    ImportResult r = pull("Project", Json::array({Json{{"key", "P1"}, {"name", "C"}, {"tags", {"Work", "home"}}},
                                                  Json{{"key", "P2"}, {"name", "D"}, {"tags", {"work"}}}}));
    ASSERT_TRUE(r.ok) << r.error;
    main->refresh(course, false);
    // The pull replaced P1's tag set, and stale is gone from it. "Work" and "work" are different
    // tags, so the count is stale, Work, home and work: four.
    EXPECT_EQ(tagNames(byKey("Project", "P1")), (std::vector<std::string>{"Work", "home"}));
    EXPECT_EQ(tagNames(byKey("Project", "P2")), (std::vector<std::string>{"work"}));
    EXPECT_EQ(all("Tag", "name").size(), 4u);

    r = pull("Client", Json::array({Json{{"key", "K1"}, {"name", "Cl"}, {"tags", {"home"}}}}));
    ASSERT_TRUE(r.ok);
    // "home" already exists, so the client links it and no tag is added.
    EXPECT_EQ(tagNames(byKey("Client", "K1")), (std::vector<std::string>{"home"}));
    EXPECT_EQ(all("Tag", "name").size(), 4u);
}

TEST_F(ImporterTest, StubMergesLargerThanABatch)
{
    // 120 entries with two tags and a course of their own: the stub merges run in batches too.
    Json list = Json::array();
    for (int i = 0; i < 120; ++i)
        list.push_back(Json{{"key", "E" + std::to_string(1000 + i)}, {"project_key", "P" + std::to_string(i)},
                            {"project_name", "C" + std::to_string(i)},
                            {"tags", {"a" + std::to_string(i), "b" + std::to_string(i)}}});
    ImportResult r = pull("LogEvent", list);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(all("Tag", "name").size(), 240u);
    EXPECT_EQ(all("Project").size(), 120u);
    for (const auto& e : all("LogEvent")) {
        // The key "E1005" gives 1005 - 1000 = 5, so the entry expects tags a5 and b5 and course
        // C5.
        const std::string i = std::to_string(std::stoi(e->string("key")->substr(1)) - 1000);
        EXPECT_EQ(tagNames(e), (std::vector<std::string>{"a" + i, "b" + i}));
        ASSERT_TRUE(e->link("relatedProject"));
        EXPECT_EQ(e->link("relatedProject")->string("name"), "C" + i);
    }
}

TEST_F(ImporterTest, ParentNamedDifferentlyInLaterBatchesTakesTheLastName)
{
    Json list = Json::array();
    for (int i = 0; i < 300; ++i)
        list.push_back(Json{{"key", "E" + std::to_string(1000 + i)}, {"project_key", "P"},
                            {"project_name", i / 100 == 1 ? "Second" : "First"}, {"tags", {"t"}}});
    ImportResult r = pull("LogEvent", list);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(all("Project").size(), 1u);
    // The last batch's name wins, which here is "First", not the name the middle batch gave.
    EXPECT_EQ(byKey("Project", "P")->string("name"), "First");
    for (const auto& e : all("LogEvent")) {
        EXPECT_EQ(e->link("relatedProject"), byKey("Project", "P"));
        EXPECT_EQ(tagNames(e), std::vector<std::string>{"t"});
    }
}

TEST_F(ImporterTest, DeepReadingOfEntityRecords)
{
    // Loads the user settings so currencySymbol has the value the imported cost is compared with
    // below.
    UserSettings::instance().readSettings();
    auto task = make("Task", {{"key", "T1"}, {"code", "keep"}, {"effort", 4.0}, {"percentageComplete", 20.0}});
    save();
    // T1 exists locally with code, effort and percentageComplete, and its record gives none of
    // them. T2 is new, with a null percentage and effort as text.
    ImportResult r = pull("Task", Json::array({Json{{"key", "T1"}, {"name", "N"}, {"due_date", "2024-06-30"}, {"level", 2},
                                                    {"modification_date", "2024-01-02 03:04:05"}},
                                               Json{{"key", "T2"}, {"name", "M"}, {"percentage_complete", nullptr}, {"effort", "3"}}}));
    ASSERT_TRUE(r.ok);
    main->refresh(task, false);
    EXPECT_EQ(task->string("code"), "keep");         // only when present
    EXPECT_FALSE(task->real("effort"));              // missing clears
    EXPECT_EQ(task->real("percentageComplete"), 0);  // missing stores 0
    EXPECT_EQ(task->date("dueDateUTC"), day("2024-06-30"));
    EXPECT_EQ(task->integer("level"), 2);
    // The record's own modification_date is parsed as UTC into the entity's modificationDate.
    EXPECT_EQ(task->date("modificationDate"), Date{*ModelFormatters::parseUtcTimestamp("2024-01-02 03:04:05")});
    auto t2 = byKey("Task", "T2");
    EXPECT_FALSE(t2->real("percentageComplete")); // null clears
    EXPECT_FALSE(t2->real("effort"));             // a text is not converted

    r = pull("PersonCost", Json::array({Json{{"key", "C1"}, {"amount_per_hour", 31.25}, {"start_date", "2024-01-01"}}}));
    ASSERT_TRUE(r.ok);
    auto cost = byKey("PersonCost", "C1");
    // 31.25 is stored as the decimal 3125 × 10^-2.
    EXPECT_EQ(cost->decimal("amountPerHour"), Decimal::fromParts(3125, -2));
    EXPECT_EQ(cost->date("startDateUTC"), day("2024-01-01"));
    // The record has no currency, so the cost takes the user's currency symbol.
    EXPECT_EQ(cost->string("currency"), UserSettings::instance().currencySymbol());

    r = pull("TaxRate", Json::array({Json{{"key", "R1"}, {"name", "Réduit"}, {"value", 5.5}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(byKey("TaxRate", "R1")->decimal("value"), Decimal::fromParts(55, -1));
    // "Réduit" is normalized by lower-casing and dropping the accent.
    EXPECT_EQ(byKey("TaxRate", "R1")->string("normalizedName"), "reduit");

    r = pull("FixedIncome", Json::array({Json{{"key", "F1"}, {"amount", 100}, {"date", "2024-02-01"}, {"description", "Grant"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(byKey("FixedIncome", "F1")->decimal("amount"), Decimal(100));
    EXPECT_EQ(byKey("FixedIncome", "F1")->string("normalizedDesc"), "grant");

    // An imported expense without tax has the rate 0 and sends its formatted zero.
    r = pull("Expense", Json::array({Json{{"key", "X1"}, {"amount", 3}, {"non_billable", true}}}));
    ASSERT_TRUE(r.ok);
    auto expense = byKey("Expense", "X1");
    EXPECT_EQ(wireRecordsFor("Expense")->convertToDictionary(expense)["tax_rate"], "0");
    EXPECT_TRUE(expense->boolValue("nonBillable"));
}

TEST_F(ImporterTest, SyncDateAdvancesOnlyAfterACompleteMerge)
{
    // Seeds an earlier sync date that every case in this test must leave alone unless it stores
    // its own.
    SettingsStore::shared().set("TimeEntry", "2024-01-01 00:00:00");
    // An empty modification date leaves the sync date.
    ImportResult r = pull("TimeEntry", Json::array({Json{{"key", "A"}}}), "");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.syncDateStored);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");

    // An answer without its list changes nothing.
    r = importListAnswer("TimeEntry", Json{{"modification_date", "2024-06-01 00:00:00"}});
    EXPECT_FALSE(r.ok);
    // Here the list name selects the service, and the list is text, not an array, so the import
    // fails too.
    r = importListAnswer("time_cells", Json{{"time_cells", "nope"}, {"modification_date", "2024-06-01 00:00:00"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");

    // Records without key are left out; the others are stored, the sync date stays.
    r = pull("TimeEntry", Json::array({Json{{"description", "no key"}}, Json{{"key", ""}}, Json(5), Json{{"key", "B"}}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.skipped, 3u);
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");
    // Two entries: A from the first pull and B from this one.
    EXPECT_EQ(all("TimeEntry").size(), 2u);

    // The list name selects the service too; an empty list stores the date.
    r = importListAnswer("time_cells", Json{{"time_cells", Json::array()}, {"modification_date", "2024-07-01 00:00:00"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-07-01 00:00:00");
    // No list answer for QueuedOperation is accepted, even an empty one.
    EXPECT_FALSE(importListAnswer("QueuedOperation", Json::object()).ok);
}

TEST_F(ImporterTest, FailedBatchSaveStopsTheMergeAndKeepsTheSyncDate)
{
    SettingsStore::shared().set("TimeEntry", "2024-01-01 00:00:00");
    // E150 falls in the second batch of 100, since entry(i) is added for i from 0 up.
    refuseKey("TimeEntry", "E150");
    Json list = Json::array();
    for (int i = 0; i < 250; ++i)
        list.push_back(entry(i));
    // The second batch's save aborts on the trigger, so the merge stops there and the third batch
    // is never tried.
    ImportResult r = pull("TimeEntry", list);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
    EXPECT_FALSE(r.syncDateStored);
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");
    // The first batch is stored and linked; nothing of the failed batch or after it.
    auto entries = all("TimeEntry");
    ASSERT_EQ(entries.size(), 100u);
    // The last stored entry ends the first batch. The zero-padded keys put E099 last.
    EXPECT_EQ(entries.back()->string("key"), "E099");
    for (const auto& e : entries)
        EXPECT_TRUE(e->link("relatedProject"));

    // The main context is not left with the failed batch pending.
    EXPECT_FALSE(main->hasChanges());
}

TEST_F(ImporterTest, RunningClockIsHandedOverAndStopped)
{
    // Counts posts of ActiveTimeEntryHasChanged: once for the start, then once for each stop.
    int announced = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(notifications::ActiveTimeEntryHasChanged, nullptr,
                                                                 [&](const Notification&) { ++announced; });
    // R is current with a clock start, so it becomes the running entry. S has no current flag and
    // starts nothing.
    ImportResult r = pull("TimeEntry", Json::array({Json{{"key", "R"}, {"current", true}, {"clock_start", "2024-05-01 08:00:00"}},
                                                    Json{{"key", "S"}}}));
    ASSERT_TRUE(r.ok);
    auto running = byKey("TimeEntry", "R");
    EXPECT_EQ(runningTimeEntryURI(), running->uri());
    EXPECT_EQ(SettingsStore::shared().string("runningTimerStartDate"), "2024-05-01 08:00:00");
    EXPECT_EQ(announced, 1);
    // The stored running URI resolves to an object in the main context.
    ASSERT_TRUE(main->existingObjectWithURI(*runningTimeEntryURI()));

    // No longer current: the clock stops.
    r = pull("TimeEntry", Json::array({Json{{"key", "R"}, {"current", false}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(runningTimeEntryURI());
    EXPECT_EQ(announced, 2);

    // A deleted running entry stops the clock as well.
    updateRunningTimeEntry(running->uri(), std::string("2024-05-01 09:00:00"));
    r = pull("TimeEntry", Json::array({Json{{"key", "R"}, {"deleted", "true"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(runningTimeEntryURI());
    EXPECT_EQ(announced, 3);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ImporterTest, SingleRecordInMainContextAndDataNotification)
{
    int updates = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(notifications::DataHasBeenUpdated, nullptr,
                                                                 [&](const Notification&) { ++updates; });
    // An operation's answer record: merged in the main context, no sync date.
    ImportResult r = processObjects(MediatorFactory::instance().projectMediator(),
                                    Json{{"projects", Json::array({Json{{"key", "P1"}, {"name", "Solo"}, {"complete", true}}})}},
                                    true, false, nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.syncDateStored);
    EXPECT_TRUE(byKey("Project", "P1")->boolValue("complete"));
    // The merge in main was saved, not left pending.
    EXPECT_FALSE(main->hasChanges());

    // A pull merges each saved batch into the main context and tells the lists.
    updates = 0;
    r = pull("Project", Json::array({Json{{"key", "P1"}, {"name", "Renamed"}}}));
    ASSERT_TRUE(r.ok);
    EXPECT_GE(updates, 1);
    EXPECT_EQ(byKey("Project", "P1")->string("name"), "Renamed");
    // The pull's record has no complete field, so the flag set by the first merge is cleared.
    EXPECT_FALSE(byKey("Project", "P1")->boolValue("complete"));
    NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
} // namespace zorv::test
