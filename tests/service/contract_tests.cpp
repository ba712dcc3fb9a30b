/*
 * Checks the service's request contract over HTTP, once for each store that serviceStores()
 * yields. Every record kind is created, updated, listed and deleted; invalid, foreign and
 * malformed input is refused with a JSON error and stores nothing; approval, archiving and use
 * block changes; lists since a modification date miss nothing; resent creates and operation ids
 * apply once. RecordsTest seeds a client, a course under it and a task under that course before
 * each test, and most table rows refer to those three keys. Some tests edit the store directly
 * through openStore and Stmt, or restart the server after a callback that rewrites the store.
 */
#include "service_test_support.h"
#include "util.h"

#include <regex>

namespace zorv::service::test {
namespace {

// Fixture whose tests need records to refer to: the chain client, course and task exists for
// alice_ in every test, so table rows can use the keys without creating them.
class RecordsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // When the base SetUp skipped the test, returning keeps the seeding requests from running.
        if (IsSkipped())
            return;
        // The order is needed: the course names the client by key and the task names the course,
        // so each must exist before the next is created.
        clientKey_ = create("clients", {{"name", "Base client"}}, alice_)["key"];
        projectKey_ = create("projects", {{"name", "Base course"}, {"client_key", clientKey_}}, alice_)["key"];
        taskKey_ = create("tasks", {{"name", "Base task"}, {"project_key", projectKey_}}, alice_)["key"];
    }

    // Keys of the seeded records; RecordsInUseCannotBeDeleted relies on the course holding this
    // task and on this client being used by the course.
    std::string clientKey_, projectKey_, taskKey_;
};

// Linear scan of one named array of a list answer; used where only presence matters, such as
// checking that a deleted record is left out of a list.
bool listed(const json& answer, const std::string& listName, const std::string& key)
{
    for (const auto& r : answer[listName])
        if (r["key"] == key)
            return true;
    return false;
}

// Same scan as listed, but returns a pointer into answer, valid only while answer lives unchanged;
// nullptr when no element carries the key.
const json* find(const json& answer, const std::string& listName, const std::string& key)
{
    for (const auto& r : answer[listName])
        if (r["key"] == key)
            return &r;
    return nullptr;
}

TEST_P(RecordsTest, EveryEntityIsCreatedUpdatedListedAndDeleted)
{
    // One record kind: the fields to create it with, one change, and the member whose value proves
    // the change was stored.
    struct Row {
        std::string service;
        Fields create;
        Fields update;
        std::string member;   // checked after the update
        std::string expected; // as JSON text
    };
    // expected is compared with the member's dump(), so number formatting counts: "2.250000" must
    // come back as 2.25, "15.10" as 15.1 and "50.00" as 50.0.
    const std::vector<Row> rows = {
        {"clients", {{"name", "ACME"}, {"email", "a@b.org"}, {"tags", "work"}}, {{"email", "x@y.org"}}, "email", R"("x@y.org")"},
        {"projects", {{"name", "Physics"}, {"budget", "1200.50"}, {"client_key", clientKey_}}, {{"code", "PHY"}}, "code", R"("PHY")"},
        {"tasks", {{"name", "Lab"}, {"project_key", projectKey_}, {"effort", "2.00"}, {"due_date", "2026-12-01"}},
         {{"percentage_complete", "50.00"}}, "percentage_complete", "50.0"},
        {"time_cells",
         {{"project_key", projectKey_}, {"task_key", taskKey_}, {"date", "2026-03-02"}, {"hours", "1.500000"},
          {"start_time", "30600"}, {"non_billable", "true"}, {"tags", "work, home"}, {"description", "Reading"}},
         {{"hours", "2.250000"}}, "hours", "2.25"},
        {"expenses", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"amount", "12.34"}, {"type", "0"}, {"tax_rate", "19.6"}},
         {{"amount", "15.10"}}, "amount", "15.1"},
        {"log_events", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"description", "Exam"}},
         {{"description", "Oral exam"}}, "description", R"("Oral exam")"},
        {"fixed_incomes", {{"project_key", projectKey_}, {"amount", "100"}, {"date", "2026-03-01"}}, {{"amount", "200.5"}},
         "amount", "200.5"},
        {"derivate_incomes",
         {{"project_key", projectKey_}, {"amount_per_unit", "25"}, {"type", "1"}, {"start_date", "2026-01-01"}, {"end_date", "2026-06-30"}},
         {{"notes", "tutoring"}}, "notes", R"("tutoring")"},
        {"person_costs", {{"amount_per_hour", "30"}, {"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}, {"person_key", kAlice}},
         {{"amount_per_hour", "35.75"}}, "amount_per_hour", "35.75"},
        {"tax_rates", {{"value", "7.5"}, {"name", "Reduced"}, {"description", "books"}}, {{"value", "19.6"}}, "value", "19.6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        // Every create, update and delete in this test carries lang=en ahead of the row's own
        // fields.
        Fields fields {{"lang", "en"}};
        fields.insert(fields.end(), row.create.begin(), row.create.end());
        json created = create(row.service, fields, alice_);
        std::string key = created.value("key", "");
        // Keys are exactly 32 lower-case hex digits; the regex refuses upper case and any other
        // length.
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
        EXPECT_FALSE(created.value("modification_date", "").empty());

        Fields update {{"key", key}, {"lang", "en"}};
        update.insert(update.end(), row.update.begin(), row.update.end());
        // post is used instead of the update helper so the raw answer can be printed when the
        // status is not OK.
        auto updated = post("/" + row.service + "/update", update, alice_);
        ASSERT_EQ(updated.body.value("status", ""), "OK") << updated.raw;
        EXPECT_EQ(updated.body["key"], key);
        // The update answer already holds the new value, before any list is asked for.
        EXPECT_EQ(updated.body[row.member].dump(), row.expected);

        json afterUpdate = list(row.service, alice_);
        const json* inList = find(afterUpdate, row.service, key);
        ASSERT_NE(inList, nullptr);
        EXPECT_EQ((*inList)[row.member].dump(), row.expected);

        auto deleted = post("/" + row.service + "/delete", {{"key", key}, {"lang", "en"}}, alice_);
        // The whole body is compared, so a delete answer carrying any member beyond status, key
        // and deleted fails.
        EXPECT_EQ(deleted.body, (json {{"status", "OK"}, {"key", key}, {"deleted", true}})) << deleted.raw;
        json afterDelete = list(row.service, alice_);
        const json* gone = find(afterDelete, row.service, key);
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ((*gone)["deleted"], true);
        // The default list call returned the record marked deleted just above; with an empty
        // option set it is left out. After this, an update of the deleted key must answer 404.
        EXPECT_FALSE(listed(list(row.service, alice_, {}), row.service, key));
        // A deleted record takes no further change.
        EXPECT_EQ(post("/" + row.service + "/update", update, alice_).status, 404);
    }
}

TEST_P(RecordsTest, TimeEntryRecordCarriesReferencesTagsAndExactNumbers)
{
    json e = create("time_cells",
                    {{"project_key", projectKey_}, {"task_key", taskKey_}, {"date", "2026-03-02"}, {"hours", "1.500000"},
                     {"start_time", "30600"}, {"non_billable", "true"}, {"tags", "work, home"}},
                    alice_);
    // References come back both as keys and as the names of the records they point to.
    EXPECT_EQ(e["project_key"], projectKey_);
    EXPECT_EQ(e["project_name"], "Base course");
    EXPECT_EQ(e["task_key"], taskKey_);
    EXPECT_EQ(e["task_name"], "Base task");
    // The tags text "work, home" is split at the comma and trimmed into a two-element array.
    EXPECT_EQ(e["tags"], (json {"work", "home"}));
    // Hours sent as "1.500000" come back as the JSON number 1.5, and start_time "30600" as an
    // integer.
    EXPECT_EQ(e["hours"], 1.5);
    EXPECT_EQ(e["start_time"], 30600);
    EXPECT_EQ(e["non_billable"], true);
    // No clock was started, so the entry is not current.
    EXPECT_EQ(e["current"], false);
    EXPECT_EQ(e["date"], "2026-03-02");

    // The budget has 29 significant digits, more than a double holds; searching the raw text
    // checks that the number is written back digit for digit, since a double would round it.
    auto p = post("/projects/create", {{"name", "Big"}, {"budget", "12345678901234567890.123456789"}}, alice_);
    EXPECT_NE(p.raw.find("\"budget\":12345678901234567890.123456789"), std::string::npos) << p.raw;
}

TEST_P(RecordsTest, ReferencesByNameAreFoundOrCreatedAndAnsweredWithTheirKeys)
{
    // Neither course nor task exists yet: both are created from their names, and the new task
    // belongs to the new course.
    json e = create("time_cells",
                    {{"project_name", "Chemistry"}, {"task_name", "Titration"}, {"date", "2026-03-02"}, {"hours", "1"}},
                    alice_);
    std::string pk = e.value("project_key", ""), tk = e.value("task_key", "");
    ASSERT_FALSE(pk.empty());
    ASSERT_FALSE(tk.empty());
    auto tasks = list("tasks", alice_);
    const json* task = find(tasks, "tasks", tk);
    ASSERT_NE(task, nullptr);
    // The task found in the task list points at the course made by the same request.
    EXPECT_EQ((*task)["project_key"], pk);

    // The same names, differently written, name the same records.
    json again = create("expenses", {{"project_name", "CHEMISTRY"}, {"task_name", "titration"}, {"date", "2026-03-02"}, {"amount", "3"}},
                        alice_);
    // Names are matched regardless of case, so "CHEMISTRY" and "titration" resolve to the records
    // made above rather than to new ones.
    EXPECT_EQ(again["project_key"], pk);
    EXPECT_EQ(again["task_key"], tk);

    // client_name on a course finds or creates the client the same way, and the answer carries
    // both the client's key and name.
    json course = create("projects", {{"name", "Art"}, {"client_name", "Museum"}}, alice_);
    EXPECT_FALSE(course.value("client_key", "").empty());
    EXPECT_EQ(course["client_name"], "Museum");
}

TEST_P(RecordsTest, InvalidRecordsAreRefusedWithFieldErrors)
{
    // One refused create: the service, the fields sent and the exact errors object expected back.
    struct Row {
        std::string service;
        Fields fields;
        json errors;
    };
    // Each errors object must match exactly, so a row also proves that no other field is reported.
    // Hours or amount of 0 count as missing, a tax value of 0 gets its own message, equal start
    // and end dates mark both date fields, and a negative fixed income amount counts as missing.
    const std::vector<Row> rows = {
        {"time_cells", {{"date", "2026-03-02"}, {"hours", "1"}}, {{"project_key", "Mandatory"}}},
        // Without a course only the course is reported.
        {"time_cells", {}, {{"project_key", "Mandatory"}}},
        {"time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "0"}}, {{"hours", "Mandatory"}}},
        {"time_cells", {{"project_key", projectKey_}, {"hours", "1"}}, {{"date", "Mandatory"}}},
        {"expenses", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"amount", "0"}}, {{"amount", "Mandatory"}}},
        {"expenses", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"type", "1"}, {"amount", "0"}},
         {{"amount", "Mandatory"}}},
        {"log_events", {{"project_key", projectKey_}, {"date", "2026-03-02"}}, {{"description", "Mandatory"}}},
        {"projects", {{"name", "base COURSE"}}, {{"name", "Duplicate"}}},
        {"projects", {{"name", "  "}}, {{"name", "Mandatory"}}},
        {"clients", {{"name", "Base Client"}}, {{"name", "Duplicate"}}},
        {"tasks", {{"name", "base task"}, {"project_key", projectKey_}}, {{"name", "Duplicate"}}},
        {"tasks", {{"name", "Orphan"}}, {{"project_key", "Mandatory"}}},
        {"person_costs", {{"amount_per_hour", "10"}, {"start_date", "2012-02-01"}, {"end_date", "2012-02-01"}},
         {{"start_date", "Start date must be earlier than the end date"}, {"end_date", "Start date must be earlier than the end date"}}},
        {"person_costs", {{"amount_per_hour", "0"}}, {{"amount_per_hour", "Mandatory"}}},
        {"tax_rates", {{"value", "0"}}, {{"value", "Field must be >= 0"}}},
        {"fixed_incomes", {{"project_key", projectKey_}, {"amount", "-1"}, {"date", "2026-01-01"}}, {{"amount", "Mandatory"}}},
        {"derivate_incomes", {{"project_key", projectKey_}}, {{"amount_per_unit", "Mandatory"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service + " " + row.errors.dump());
        // Counted with the same list call as after the create, so an equal count shows the refusal
        // stored no record at all.
        auto before = list(row.service, alice_)[row.service].size();
        auto a = post("/" + row.service + "/create", row.fields, alice_);
        // A refusal of content still answers HTTP 200; only the status member says ERROR.
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.value("status", ""), "ERROR");
        EXPECT_EQ(a.body["errors"], row.errors) << a.raw;
        EXPECT_EQ(list(row.service, alice_)[row.service].size(), before);
    }
    // Names may repeat in different courses, and a mileage with a distance needs no amount.
    json other = create("projects", {{"name", "Other"}}, alice_);
    // Duplicate task names are judged within one course: "Base task" is free in Other.
    create("tasks", {{"name", "Base task"}, {"project_key", other["key"]}}, alice_);
    // Unlike the refused type 1 row above, this one carries a quantity, which makes an amount of 0
    // acceptable.
    create("expenses", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"type", "1"}, {"amount", "0"}, {"quantity", "10"}}, alice_);
    // A course keeps its own name.
    EXPECT_EQ(post("/projects/update", {{"key", projectKey_}, {"name", "BASE course"}}, alice_).body["status"], "OK");
}

TEST_P(RecordsTest, ApprovedAndArchivedRecordsCannotChange)
{
    std::string entry = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_)["key"];
    std::string approved = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_)["key"];
    // Approval is a change of the service's records; here it is made in the store directly.
    {
        // No request grants approval here, so the record's JSON data is read, given approved_level
        // 1 and written back; the store handle goes out of scope before the requests.
        auto db = openStore();
        Stmt q(*db, "SELECT data FROM records WHERE key=?");
        ASSERT_TRUE(q.bind(1, approved).step());
        json data = json::parse(q.text(0));
        data["approved_level"] = 1;
        Stmt(*db, "UPDATE records SET data=? WHERE key=?").bind(1, data.dump()).bind(2, approved).run();
    }
    for (const auto& [path, fields] : std::vector<std::pair<std::string, Fields>> {
             {"/time_cells/update", {{"key", approved}, {"hours", "3"}}}, {"/time_cells/delete", {{"key", approved}}}}) {
        auto a = post(path, fields, alice_);
        // Both an update and a delete of the approved entry answer exactly this body, with no
        // errors member.
        EXPECT_EQ(a.body, (json {{"status", "ERROR"}, {"reason_fmt", "Already approved"}})) << path;
    }
    // An entry cannot approve itself either, nor be created approved.
    EXPECT_EQ(post("/time_cells/update", {{"key", entry}, {"approved_level", "1"}}, alice_).body["reason_fmt"], "Already approved");

    auto archived = post("/projects/archive", {{"key", projectKey_}, {"lang", "en"}}, alice_);
    EXPECT_EQ(archived.body["status"], "OK");
    // An archive answer reports complete as true together with the course's key.
    EXPECT_EQ(archived.body["complete"], true);
    EXPECT_EQ(archived.body["key"], projectKey_);
    auto refused = post("/time_cells/update", {{"key", entry}, {"hours", "2"}}, alice_);
    EXPECT_EQ(refused.body["reason_fmt"], "Project is archived");
    auto taskRefused = post("/tasks/update", {{"key", taskKey_}, {"notes", "x"}}, alice_);
    EXPECT_EQ(taskRefused.body["reason_fmt"], "Project is archived");
    // The task refusal carries the reason twice, at top level and under errors, and both are
    // checked.
    EXPECT_EQ(taskRefused.body["errors"]["reason_fmt"], "Project is archived");

    auto unarchived = post("/projects/unarchive", {{"key", projectKey_}, {"lang", "en"}}, alice_);
    EXPECT_EQ(unarchived.body["status"], "OK");
    // The unarchive answer has no complete member at all, not even complete set to false.
    EXPECT_FALSE(unarchived.body.contains("complete"));
    // Once the course is active again, the entry that was refused above takes the change.
    EXPECT_EQ(post("/time_cells/update", {{"key", entry}, {"hours", "2"}}, alice_).body["status"], "OK");

    // percentage_complete 100 marks the task complete, which blocks new entries on it although the
    // course is active.
    EXPECT_EQ(post("/tasks/update", {{"key", taskKey_}, {"percentage_complete", "100"}}, alice_).body["status"], "OK");
    auto onComplete = post("/time_cells/create", {{"project_key", projectKey_}, {"task_key", taskKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_);
    EXPECT_EQ(onComplete.body["reason_fmt"], "Task is complete");
}

TEST_P(RecordsTest, RecordsInUseCannotBeDeleted)
{
    // The seeded task keeps the course from being deleted, and the course keeps the client from
    // being deleted.
    EXPECT_EQ(post("/projects/delete", {{"key", projectKey_}}, alice_).body["reason_fmt"], "Project has tasks defined");
    EXPECT_EQ(post("/clients/delete", {{"key", clientKey_}}, alice_).body["reason_fmt"], "Client is being used by a project");
    create("log_events", {{"project_key", projectKey_}, {"task_key", taskKey_}, {"date", "2026-03-02"}, {"description", "x"}}, alice_);
    // Once a log event is reported on the course, the course's refusal names actuals instead of
    // tasks, although the task still exists.
    EXPECT_EQ(post("/projects/delete", {{"key", projectKey_}}, alice_).body["reason_fmt"], "Project already has actuals reported");
    auto task = post("/tasks/delete", {{"key", taskKey_}}, alice_);
    EXPECT_EQ(task.body["reason_fmt"], "Task already has actuals reported");
    // As with archiving, the task refusal repeats its reason under errors.
    EXPECT_EQ(task.body["errors"]["reason_fmt"], "Task already has actuals reported");
}

TEST_P(RecordsTest, ListsSinceTheirModificationDateMissNoChange)
{
    json first = list("time_cells", alice_);
    std::string since = first["modification_date"];
    // The date is given to the second, as "YYYY-MM-DD HH:MM:SS".
    ASSERT_TRUE(std::regex_match(since, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // Changes in the same second as the list, and after it, both come with the next list.
    std::string k1 = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_)["key"];
    // include_deleted is sent from the first follow-up list on, so that a later deletion arrives
    // as a record marked deleted.
    json second = list("time_cells", alice_, {{"modified_since", since}, {"include_deleted", "true"}});
    EXPECT_TRUE(listed(second, "time_cells", k1));
    // A plain string comparison is enough, because the fixed-width format sorts in time order.
    EXPECT_GE(std::string(second["modification_date"]), since);

    post("/time_cells/delete", {{"key", k1}}, alice_);
    // Each list's own modification_date is passed to the next one, in the same way the previous
    // list's date was used above.
    json third = list("time_cells", alice_, {{"modified_since", second["modification_date"]}, {"include_deleted", "true"}});
    ASSERT_TRUE(listed(third, "time_cells", k1));
    EXPECT_EQ(find(third, "time_cells", k1)->at("deleted"), true);
    // Records changed before the date are not sent again.
    EXPECT_FALSE(listed(list("time_cells", alice_, {{"modified_since", "2999-01-01 00:00:00"}}), "time_cells", k1));
}

TEST_P(RecordsTest, AStoreOfTheEarlierLayoutKeepsItsClockWhenBroughtUpToDate)
{
    // The earlier layout kept one modification clock for the whole store; each account's clock
    // starts where that one stood, so that no list date goes back across the upgrade.
    const std::string ahead = "2099-01-01 00:00:00";
    // The callback rebuilds the earlier layout: it drops the per-account clock column, removes the
    // schema version so the store is brought up to date again, and keeps one store-wide clock in
    // meta as the number parseTimestamp gives for the date ahead.
    restartServer([&] {
        auto db = openStore();
        db->exec("ALTER TABLE accounts DROP COLUMN clock; DELETE FROM meta WHERE name='schema_version'");
        Stmt(*db, "INSERT INTO meta(name, value) VALUES('clock', ?)")
            .bind(1, std::to_string(*parseTimestamp(ahead)))
            .run();
    });
    // Alice's list date equals the old clock rather than the real time, because that clock stands
    // in 2099.
    EXPECT_EQ(list("time_cells", alice_)["modification_date"], ahead);
    // Bob's clock starts at the same value, and his first change after the upgrade is dated there,
    // since the real time lies behind it.
    EXPECT_EQ(create("projects", {{"name", "After the upgrade"}}, bob_)["modification_date"], ahead);
    // Alice still has only the seeded course: Bob's project went to his own account, and the
    // upgrade kept her record.
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 1u);
}

TEST_P(RecordsTest, RunningClockStartsWithCreateAndStopsAtTheReferenceDate)
{
    // start_clock makes the entry current, with clock_start set to the reference_date that is
    // sent.
    json e = create("time_cells",
                    {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"start_clock", "true"},
                     {"reference_date", "2026-03-02 08:00:00"}},
                    alice_);
    EXPECT_EQ(e["current"], true);
    EXPECT_EQ(e["clock_start"], "2026-03-02 08:00:00");
    json running = list("time_cells", alice_);
    const json* listedEntry = find(running, "time_cells", e["key"]);
    ASSERT_NE(listedEntry, nullptr);
    EXPECT_EQ((*listedEntry)["current"], true);

    // A second clock stops the first one at its own start.
    json other = create("time_cells",
                        {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"start_clock", "true"},
                         {"reference_date", "2026-03-02 08:30:00"}},
                        alice_);
    json afterSecond = list("time_cells", alice_);
    const json* first = find(afterSecond, "time_cells", e["key"]);
    EXPECT_EQ((*first)["current"], false);
    // Starting a second clock at 08:30 stops the first one: 08:00 to 08:30 gives 0.5 hours.
    EXPECT_EQ((*first)["hours"], 0.5);

    auto stopped = post("/time_cells/stop_clock", {{"event_key", other["key"]}, {"reference_date", "2026-03-02 10:00:59"}}, alice_);
    EXPECT_EQ(stopped.body["status"], "OK") << stopped.raw;
    EXPECT_EQ(stopped.body["key"], other["key"]);
    EXPECT_EQ(stopped.body["current"], false);
    // Stopped at 10:00:59 after starting at 08:30:00, the entry gets 1.5 hours; the extra 59
    // seconds do not show in the hours.
    EXPECT_EQ(stopped.body["hours"], 1.5);
    auto again = post("/time_cells/stop_clock", {{"event_key", other["key"]}, {"reference_date", "2026-03-02 11:00:00"}}, alice_);
    // A clock that is no longer running cannot be stopped again.
    EXPECT_EQ(again.body["status"], "ERROR");
    EXPECT_EQ(again.body["reason_fmt"], "The clock is not running");
}

TEST_P(RecordsTest, ClearingATagRemovesItFromEveryRecord)
{
    std::string c = create("clients", {{"name", "Tagged"}, {"tags", "a, b"}}, alice_)["key"];
    std::string t = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}, {"tags", "a"}}, alice_)["key"];
    // Taken after both records exist, so the client appears in the next list only if clearing the
    // tag counts as a change.
    std::string since = list("clients", alice_)["modification_date"];
    auto cleared = post("/tags/clear", {{"lang", "en"}, {"name", "a"}}, alice_);
    EXPECT_EQ(cleared.body["status"], "OK");
    json clients = list("clients", alice_, {{"modified_since", since}});
    ASSERT_TRUE(listed(clients, "clients", c));
    // Only "a" is cleared; "b" stays on the client.
    EXPECT_EQ(find(clients, "clients", c)->at("tags"), (json {"b"}));
    // An entry whose only tag was cleared keeps an empty array rather than losing the member.
    EXPECT_EQ(find(list("time_cells", alice_), "time_cells", t)->at("tags"), json::array());
}

TEST_P(RecordsTest, RepeatedOperationIdAnswersTheFirstAnswerAndAppliesNothingTwice)
{
    Fields f {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}, {"operation_id", "dev1-42"}};
    json first = create("time_cells", f, alice_);
    json second = create("time_cells", f, alice_);
    // The whole answer is equal, modification date included, so the second request is answered
    // with the first answer.
    EXPECT_EQ(first, second);
    EXPECT_EQ(list("time_cells", alice_)["time_cells"].size(), 1u);
    // The id belongs to its account only.
    Fields bobFields {{"name", "Bob's"}, {"operation_id", "dev1-42"}};
    // Bob's create with the same operation_id is applied to his account instead of being answered
    // with Alice's stored entry.
    EXPECT_EQ(create("projects", bobFields, bob_)["name"], "Bob's");
    // A refusal is not remembered: the retry after the cause is gone is judged again.
    Fields g {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "0"}, {"operation_id", "dev1-43"}};
    EXPECT_EQ(post("/time_cells/create", g, alice_).body["status"], "ERROR");
    // g[2] is the hours field; changing it from 0 to 2 removes the cause of the refusal, under the
    // same operation id.
    g[2].second = "2";
    EXPECT_EQ(post("/time_cells/create", g, alice_).body["status"], "OK");
}

TEST_P(RecordsTest, CreateCarryingAKeyChangesThatRecordAndMakesNoTwin)
{
    // One record kind: its first fields, the fields sent again together with its key, and the
    // member whose value proves the second create changed the record.
    struct Row {
        std::string service;
        Fields fields;
        Fields changed;
        std::string member;   // checked after the repeated create
        std::string expected; // as JSON text
    };
    const std::vector<Row> rows = {
        // The record's own name is no duplicate of itself.
        {"projects", {{"name", "Geology"}, {"client_key", clientKey_}}, {{"name", "Geology"}, {"code", "GEO"}}, "code", R"("GEO")"},
        {"tasks", {{"name", "Essay"}, {"project_key", projectKey_}}, {{"name", "Essay"}, {"project_key", projectKey_}, {"effort", "3"}},
         "effort", "3.0"},
        {"time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}},
         {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "2"}}, "hours", "2.0"},
        {"tax_rates", {{"value", "7"}, {"name", "Low"}}, {{"value", "8"}, {"name", "Low"}}, "value", "8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        json first = create(row.service, row.fields, alice_);
        std::string key = first["key"];
        // Counted after the first create, so an unchanged count later shows that the second create
        // made no twin.
        auto before = list(row.service, alice_)[row.service].size();

        Fields again {{"key", key}, {"lang", "en"}};
        again.insert(again.end(), row.changed.begin(), row.changed.end());
        auto a = post("/" + row.service + "/create", again, alice_);
        ASSERT_EQ(a.body.value("status", ""), "OK") << a.raw;
        EXPECT_EQ(a.body["key"], key);
        // The numbers are compared as JSON text again: effort "3" and hours "2" come back as 3.0
        // and 2.0, while a tax value of "8" stays 8.
        EXPECT_EQ(a.body[row.member].dump(), row.expected);
        EXPECT_FALSE(a.body.value("modification_date", "").empty());

        json after = list(row.service, alice_);
        EXPECT_EQ(after[row.service].size(), before);
        const json* stored = find(after, row.service, key);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ((*stored)[row.member].dump(), row.expected);
    }

    // A running clock sent again keeps running once, not beside a twin.
    Fields clock {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"start_clock", "true"}, {"reference_date", "2026-03-02 08:00:00"}};
    std::string running = create("time_cells", clock, alice_)["key"];
    // The same fields are sent again, this time with the running entry's key.
    clock.push_back({"key", running});
    json resent = create("time_cells", clock, alice_);
    EXPECT_EQ(resent["key"], running);
    EXPECT_EQ(resent["current"], true);
    // The clock keeps its first start at 08:00 and stays current.
    EXPECT_EQ(resent["clock_start"], "2026-03-02 08:00:00");

    // Keys the account does not hold: refused, nothing stored.
    std::string gone = create("log_events", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"description", "x"}}, alice_)["key"];
    // The record is deleted first, so its key is one the account held before but no longer holds.
    post("/log_events/delete", {{"key", gone}}, alice_);
    auto projectsBefore = list("projects", alice_)["projects"].size();
    // A made-up key and the key of a deleted record both answer 404 with an ERROR body, so a
    // create carrying a key never brings a record back.
    for (const auto& [service, fields] : std::vector<std::pair<std::string, Fields>> {
             {"projects", {{"key", std::string(32, 'a')}, {"name", "Unknown key"}}},
             {"log_events", {{"key", gone}, {"project_key", projectKey_}, {"date", "2026-03-02"}, {"description", "back"}}}}) {
        auto a = post("/" + service + "/create", fields, alice_);
        EXPECT_EQ(a.status, 404) << service << ": " << a.raw;
        EXPECT_EQ(a.body.value("status", ""), "ERROR");
    }
    EXPECT_EQ(list("projects", alice_)["projects"].size(), projectsBefore);
    // The deleted log event stays out of the list, so it was not restored.
    EXPECT_FALSE(listed(list("log_events", alice_, {}), "log_events", gone));
    // An empty key is no key: a plain create.
    EXPECT_EQ(create("projects", {{"key", ""}, {"name", "Fresh"}}, alice_)["name"], "Fresh");
}

TEST_P(RecordsTest, AnotherAccountsKeysAreRefusedAndNothingIsStored)
{
    std::string entry = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_)["key"];
    struct Row {
        std::string path;
        Fields fields;
    };
    // Each row reaches Alice's records from Bob's session, either by key or through a reference
    // such as task_key or client_key, in creates whose other fields are valid.
    const std::vector<Row> rows = {
        {"/time_cells/create", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}},
        {"/time_cells/create", {{"project_name", "Mine"}, {"task_key", taskKey_}, {"date", "2026-03-02"}, {"hours", "1"}}},
        {"/projects/create", {{"name", "Mine"}, {"client_key", clientKey_}}},
        {"/time_cells/update", {{"key", entry}, {"hours", "5"}}},
        {"/time_cells/create", {{"key", entry}, {"project_name", "Mine"}, {"date", "2026-03-02"}, {"hours", "5"}}},
        {"/projects/create", {{"key", projectKey_}, {"name", "Mine"}}},
        {"/time_cells/delete", {{"key", entry}}},
        {"/time_cells/stop_clock", {{"event_key", entry}, {"reference_date", "2026-03-02 10:00:00"}}},
        {"/projects/archive", {{"key", projectKey_}}},
        {"/tasks/update", {{"key", taskKey_}, {"name", "stolen"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto a = post(row.path, row.fields, bob_);
        // 404 rather than a refusal of rights, so Bob cannot tell a foreign key from an unknown
        // one.
        EXPECT_EQ(a.status, 404) << a.raw;
        EXPECT_FALSE(a.body.value("reason_fmt", "").empty());
    }
    // None of the refused rows left anything in Bob's account, including the course named Mine
    // that two rows would have found or created by name.
    for (const char* service : {"time_cells", "projects", "tasks", "clients"})
        EXPECT_TRUE(list(service, bob_)[service].empty()) << service;
    json alices = list("time_cells", alice_);
    const json* still = find(alices, "time_cells", entry);
    ASSERT_NE(still, nullptr);
    // Alice's entry keeps its hours and is not deleted.
    EXPECT_EQ((*still)["hours"], 1.0);
    EXPECT_FALSE(still->contains("deleted"));
}

TEST_P(RecordsTest, BadInputIsRefusedClearlyAndStoresNothing)
{
    struct Row {
        std::string path;
        std::string body;
        int status;
    };
    // Bodies are sent raw. An unknown or repeated member, a malformed number or flag, February 30,
    // NaN and an out-of-range start_time each give 400; a 300 KiB name gives 413; unknown services
    // and actions, and the last four paths, give 404.
    const std::vector<Row> rows = {
        {"/projects/create", "&name=X&colour=red", 400},
        {"/projects/create", "&name=X&name=Y", 400},
        {"/projects/create", "&name=X&budget=12abc", 400},
        {"/projects/create", "&name=X&complete=maybe", 400},
        {"/tasks/create", "&name=X&project_key=" + projectKey_ + "&due_date=2026-02-30", 400},
        {"/time_cells/create", "&project_key=" + projectKey_ + "&date=2026-03-02&hours=NaN", 400},
        {"/time_cells/create", "&project_key=" + projectKey_ + "&date=2026-03-02&hours=1&start_time=1e99", 400},
        {"/projects/create", "&name=%FF%FE", 400},
        {"/projects/create", "&name=" + std::string(300 * 1024, 'x'), 413},
        {"/projects/list", "&modified_since=yesterday", 400},
        {"/projects/update", "&name=no key", 400},
        {"/projects/frobnicate", "&key=1", 404},
        {"/nothing/list", "", 404},
        {"/events/list", "", 404},
        {"/account/disable", "", 404},
        {"/attachment_info/create", "&filename=x", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " " + row.body.substr(0, 80));
        auto a = postRaw(row.path, row.body, alice_);
        EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 200);
        // Every refusal, whatever its HTTP status, is JSON with status ERROR and a reason.
        EXPECT_EQ(a.body.value("status", ""), "ERROR");
        EXPECT_FALSE(a.body.value("reason_fmt", "").empty());
    }
    // Long texts are fine below the limit.
    std::string notes(60 * 1024, 'n');
    // 60 KiB of notes lies below the limit that the 300 KiB name exceeds.
    auto longNotes = post("/projects/update", {{"key", projectKey_}, {"notes", notes}}, alice_);
    EXPECT_EQ(longNotes.status, 200);
    // Compared inside EXPECT_TRUE, so a failure prints no 60 KiB text. Afterwards, a body declared
    // as text/plain is refused in the same way as a form.
    EXPECT_TRUE(longNotes.body.value("notes", "") == notes);
    // The same refusals whatever the content type the body is declared with.
    EXPECT_EQ(postRaw("/projects/create", "&name=X&colour=red", alice_, "text/plain").status, 400);
    // Only the seeded course and task remain, so no refused body stored a record.
    EXPECT_EQ(list("projects", alice_)["projects"].size(), 1u);
    EXPECT_EQ(list("tasks", alice_)["tasks"].size(), 1u);
    // Changes are refused over GET.
    EXPECT_EQ(get("/projects/create?name=X", alice_).status, 405);
    // After the oversized body and the refusals, the server still serves a normal create.
    EXPECT_EQ(create("projects", {{"name", "Still serving"}}, alice_)["name"], "Still serving");
}

TEST_P(ServiceTest, EveryRequestWithoutAValidSessionIsUnauthorized)
{
    const std::vector<std::string> paths = {
        "/tasks/list", "/time_cells/list", "/expenses/list", "/log_events/list", "/projects/list", "/settings/get",
        "/tasks/delete", "/time_cells/delete", "/expenses/delete", "/log_events/delete", "/projects/delete",
        "/tasks/update", "/time_cells/update", "/expenses/update", "/log_events/update", "/projects/update",
        "/tasks/create", "/time_cells/create", "/expenses/create", "/log_events/create", "/projects/create",
        "/clients/list", "/clients/create", "/clients/update", "/clients/delete", "/projects/archive",
        "/projects/unarchive", "/events/list", "/account/disable", "/tags/clear", "/time_cells/stop_clock",
        "/person_costs/list", "/person_costs/update", "/person_costs/create", "/person_costs/delete",
        "/tax_rates/list", "/tax_rates/update", "/tax_rates/create", "/tax_rates/delete", "/fixed_incomes/list",
        "/fixed_incomes/update", "/fixed_incomes/create", "/fixed_incomes/delete", "/derivate_incomes/list",
        "/derivate_incomes/update", "/derivate_incomes/create", "/derivate_incomes/delete",
        "/attachment_info/list", "/attachment_info/update", "/attachment_info/delete",
        "/attachment_info/get_upload_url"};
    // The cookies are: none, a well-formed but unknown 64-character session, a malformed one, and
    // Alice's real session value under another cookie name. Each must be refused.
    const std::vector<std::string> cookies = {"", "zorv_session=" + std::string(64, 'a'), "zorv_session=forged",
                                              "other=" + alice_.substr(alice_.find('=') + 1)};
    for (const auto& path : paths) {
        for (const auto& cookie : cookies) {
            // Every path gets the same small body; 401 on all of them shows that the session is
            // judged before any fields are.
            auto a = postRaw(path, "&lang=en&name=x", cookie);
            EXPECT_EQ(a.status, 401) << path << " " << cookie;
            EXPECT_EQ(a.body.value("reason_fmt", ""), "Not signed in");
        }
    }
    // GET is refused for want of a session too, on a path that other requests call without fields.
    EXPECT_EQ(get("/attachment_info/get_upload_url", "").status, 401);
}

TEST_P(ServiceTest, AnswersAreCompressedWhenAskedFor)
{
    // Thirty notes of 100 characters alone make 3000 bytes, so a body under 3000 bytes shows that
    // the answer was compressed.
    for (int i = 0; i < 30; ++i)
        create("clients", {{"name", "Client " + std::to_string(i)}, {"notes", std::string(100, 'n')}}, alice_);
    auto c = client();
    // With decompression off, the client sees the encoded body and its Content-Encoding header as
    // sent.
    c.set_decompress(false);
    // Brotli, when offered (Qt offers it), is passed over: the library's took seconds per
    // megabyte of a long list.
    const struct {
        const char* accepted;
        const char* coding;
    } cases[] {{"gzip", "gzip"}, {"gzip, deflate, br", "gzip"}, {"br", ""}, {"", ""}};
    for (const auto& k : cases) {
        httplib::Headers h {{"Cookie", alice_}};
        if (*k.accepted)
            h.emplace("Accept-Encoding", k.accepted);
        auto r = c.Post("/clients/list", h, "&lang=en", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << k.accepted;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), k.coding) << k.accepted;
        if (*k.coding)
            EXPECT_LT(r->body.size(), 3000u) << k.accepted;
        else
            EXPECT_NE(r->body.find("Client 29"), std::string::npos) << k.accepted;
    }
}

TEST_P(ServiceTest, LogHasOneLinePerRequestAndNoSecrets)
{
    post("/projects/list", {{"lang", "en"}}, alice_);
    stopServer();
    std::string log = log_.str();
    // The login that made alice_'s session is logged in the same form as any other request.
    EXPECT_NE(log.find("POST /mobile/login 200"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /projects/list 200"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    // The text after '=' in the cookie is the session value itself, which must not appear in the
    // log.
    EXPECT_EQ(log.find(alice_.substr(alice_.find('=') + 1)), std::string::npos);
}

// Each suite runs once for each store from serviceStores(), named by storeName.
INSTANTIATE_TEST_SUITE_P(Service, RecordsTest, ::testing::ValuesIn(serviceStores()), storeName);
INSTANTIATE_TEST_SUITE_P(Service, ServiceTest, ::testing::ValuesIn(serviceStores()), storeName);

} // namespace
} // namespace zorv::service::test
