/*
 * Checks the per-entity wire records that turn stored records into string-valued JSON, build
 * create and update parameters, and apply JSON back onto records through conditional updates.
 * Expected dictionaries are compared member for member, so each member's exact text, including
 * empty ones, is pinned down. The counting sink's per-URI counts decide whether a reference goes
 * out by name or only by its temporary key. Later tests feed undo payloads with wrong types,
 * unknown URIs and removed records, and expect the records to stay unharmed. One plain test pins
 * the free text readers for bools, integers, floats and tag lists.
 */
#include "wire_fixture.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/wire_support.h"
#include "store/normalize.h"

#include <gmock/gmock.h>

namespace zorv::test {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

// Looks up the wire records registered under the record's entity name and returns its dictionary
// form; every member value there is a string.
Json out(const RecordPtr& r) { return wireRecordsFor(r->entityName())->convertToDictionary(r); }

class WireRecordsTest : public WireFixture {};

TEST_F(WireRecordsTest, TimeEntryChangeRecordHasFixedTexts)
{
    auto course = make("Project", {{"name", "Thesis"}, {"key", "P1"}});
    auto entry = make("TimeEntry", {{"hours", 1.5}, {"startTime", std::int64_t(30600)}, {"nonBillable", true},
                                    {"dateUTC", day("2024-03-05")}, {"desc", "Reading"}});
    entry->setLink("relatedProject", course);
    // Hours print with six decimals (1.5 gives "1.500000"), the start time as a whole number, and
    // the bool as "true"; the unset approval level and tags give "".
    EXPECT_EQ(out(entry), (Json{{"description", "Reading"}, {"approved_level", ""}, {"date", "2024-03-05"},
                                {"project_key", "P1"}, {"tags", ""}, {"hours", "1.500000"}, {"start_time", "30600"},
                                {"non_billable", "true"}}));
}

TEST_F(WireRecordsTest, ChangeRecordsOfEveryEntity)
{
    // The PersonCost case expects person_key "ann", which comes from this setting.
    SettingsStore::shared().set("username", "ann");
    auto client = make("Client", {{"name", "ACME"}, {"email", "a@b.c"}});
    // fromParts(12345, -2) is 12345 × 10^-2 = 123.45, and the budget text is "123.45".
    auto course = make("Project", {{"name", "Thesis"}, {"budget", Decimal::fromParts(12345, -2)}, {"complete", true}});
    course->setLink("relatedClient", client);
    // Task effort and percentage print with two decimals (2.0 gives "2.00", 12.5 gives "12.50");
    // the two tags are joined by ", " as "alpha, beta".
    auto task = make("Task", {{"name", "Write"}, {"key", "T1"}, {"effort", 2.0}, {"percentageComplete", 12.5},
                              {"dueDateUTC", day("2024-12-31")}});
    // A bare task gives "" for its numbers rather than "0.00", and its expected dictionary has no
    // "key" member.
    auto loose = make("Task", {{"name", "Loose"}});
    auto tagA = make("Tag", {{"name", "alpha"}});
    auto tagB = make("Tag", {{"name", "beta"}});
    task->setLink("relatedProject", course);
    task->addLinked("relatedTags", tagA);
    task->addLinked("relatedTags", tagB);
    // Decimals print without trailing zeros: Decimal(10) gives "10" and fromParts(25, -1) gives
    // "2.5"; the unset nonBillable gives "false".
    auto expense = make("Expense", {{"amount", Decimal(10)}, {"expenseType", std::int64_t(1)}, {"quantity", Decimal::fromParts(25, -1)}});
    auto log = make("LogEvent", {{"desc", "Met"}, {"category", "x"}, {"approvedLevel", std::int64_t(2)}});
    log->setLink("relatedTask", task);
    auto fixedIncome = make("FixedIncome", {{"amount", Decimal::fromParts(5, -1)}, {"dateUTC", day("2024-01-02")}});
    fixedIncome->setLink("relatedClient", client);
    auto variable = make("VariableIncome", {{"variableIncomeType", std::int64_t(1)}, {"amountPerUnit", Decimal(80)},
                                            {"startDateUTC", day("2024-01-01")}});
    auto cost = make("PersonCost", {{"key", "C1"}, {"amountPerHour", Decimal(30)}});
    // fromParts(196, -1) is 19.6.
    auto rate = make("TaxRate", {{"name", "VAT"}, {"value", Decimal::fromParts(196, -1)}, {"desc", "full"}});

    struct Case {
        RecordPtr record;
        Json expected;
    };
    const Case cases[] = {
        {client, {{"name", "ACME"}, {"fiscal_number", ""}, {"email", "a@b.c"}, {"phone", ""}, {"fax", ""}, {"address", ""},
                  {"notes", ""}, {"tags", ""}}},
        {course, {{"name", "Thesis"}, {"code", ""}, {"complete", "true"}, {"notes", ""}, {"budget", "123.45"},
                  {"client_name", "ACME"}, {"tags", ""}}},
        {task, {{"key", "T1"}, {"name", "Write"}, {"code", ""}, {"effort", "2.00"}, {"percentage_complete", "12.50"},
                {"due_date", "2024-12-31"}, {"notes", ""}, {"project_name", "Thesis"}, {"tags", "alpha, beta"}}},
        {loose, {{"name", "Loose"}, {"code", ""}, {"effort", ""}, {"percentage_complete", ""}, {"due_date", ""},
                 {"notes", ""}, {"project_name", ""}, {"tags", ""}}},
        {expense, {{"description", ""}, {"approved_level", ""}, {"date", ""}, {"tags", ""}, {"amount", "10"}, {"type", "1"},
                   {"quantity", "2.5"}, {"start_value", ""}, {"tax_rate", ""}, {"non_billable", "false"}}},
        {log, {{"description", "Met"}, {"approved_level", "2"}, {"date", ""}, {"task_key", "T1"}, {"tags", ""}}},
        {fixedIncome, {{"client_name", "ACME"}, {"description", ""}, {"notes", ""}, {"amount", "0.5"}, {"date", "2024-01-02"}}},
        {variable, {{"description", ""}, {"notes", ""}, {"type", "1"}, {"amount_per_unit", "80"}, {"start_date", "2024-01-01"},
                    {"end_date", ""}}},
        {cost, {{"key", "C1"}, {"amount_per_hour", "30"}, {"start_date", ""}, {"end_date", ""}, {"person_key", "ann"}}},
        {rate, {{"value", "19.6"}, {"name", "VAT"}, {"description", "full"}}},
        {tagA, {{"name", "alpha"}}},
    };
    // Adding the entity name to the failure message shows which case differed.
    for (const auto& c : cases)
        EXPECT_EQ(out(c.record), c.expected) << c.record->entityName();
    // Stable: the same record gives the same texts again.
    EXPECT_EQ(out(task), out(task));
    // No wire records exist for QueuedOperation, so the lookup returns null.
    EXPECT_EQ(wireRecordsFor("QueuedOperation"), nullptr);
}

// Wire texts are fixed forms: a decimal-comma locale and a zone far from UTC change nothing.
TEST_F(WireRecordsTest, WireTextsIgnoreLocaleAndTimeZone)
{
    ModelFormatters::setLocaleForTesting(std::string("de_DE"));
    ModelFormatters::setTimeZoneForTesting(std::string("Pacific/Kiritimati"));
    // The current numeric locale is kept as a copy so that it can be put back once the texts have
    // been made.
    const std::string savedNumeric = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // printf-style texts would turn to commas where installed

    // The imported amount 1234.5 and tax rate 19.6 arrive as JSON numbers and must come back out
    // as "1234.5" and "19.6".
    ImportResult r = importListAnswer("Expense", Json{{"expenses", Json::array({Json{{"key", "X1"}, {"date", "2024-03-05"},
                                                                                     {"amount", 1234.5}, {"tax_rate", 19.6}}})}});
    ASSERT_TRUE(r.ok) << r.error;
    auto expense = byKey("Expense", "X1");
    auto entry = make("TimeEntry", {{"hours", 0.25}, {"dateUTC", day("2024-12-31")}});
    auto task = make("Task", {{"effort", 1.5}});
    Json x = out(expense), e = out(entry), t = out(task);
    // Applied while the German locale and the far zone are still in force; the results are checked
    // only after the settings are put back.
    wireRecordsFor("TimeEntry")->conditionalUpdateLocalStoredObject(entry, Json{{"hours", "2.75"}, {"date", "2025-01-01"}});

    // Restored before the checks, so the EXPECTs below only read values captured while the
    // settings were in force.
    std::setlocale(LC_NUMERIC, savedNumeric.c_str());
    ModelFormatters::setLocaleForTesting(std::nullopt);
    ModelFormatters::setTimeZoneForTesting(std::nullopt);

    EXPECT_EQ(x["date"], "2024-03-05");
    EXPECT_EQ(x["amount"], "1234.5");
    EXPECT_EQ(x["tax_rate"], "19.6");
    // 0.25 gives "0.250000" and not "0,250000".
    EXPECT_EQ(e["hours"], "0.250000");
    EXPECT_EQ(e["date"], "2024-12-31");
    EXPECT_EQ(t["effort"], "1.50");
    EXPECT_EQ(entry->real("hours"), 2.75);
    // The day read from "2025-01-01" must not shift by the zone's offset.
    EXPECT_EQ(entry->date("dateUTC"), day("2025-01-01"));
}

TEST_F(WireRecordsTest, CreateParametersNameUnconfirmedReferencesByTemporaryKey)
{
    auto course = make("Project", {{"name", "Thesis"}});
    auto task = make("Task", {{"name", "Write"}});
    auto entry = make("TimeEntry", {{"hours", 1.0}});
    entry->setLink("relatedProject", course);
    entry->setLink("relatedTask", task);
    // Saved so that each record has the URI that is sent as its temporary key.
    save();
    const WireRecords* wire = wireRecordsFor("TimeEntry");

    // Neither has queued operations: sent by name and temporary key.
    Json p = wire->serialize(entry);
    EXPECT_EQ(p["project_name"], "Thesis");
    // The "x_coredata_id-" prefix in front of the member name carries the referenced record's URI.
    EXPECT_EQ(p["x_coredata_id-project_key"], course->uri());
    EXPECT_EQ(p["task_name"], "Write");
    EXPECT_EQ(p["x_coredata_id-task_key"], task->uri());

    // The course waits for its own Create: the temporary key alone names it.
    sink.counts[course->uri()] = 1;
    p = wire->serialize(entry);
    EXPECT_FALSE(p.contains("project_name"));
    EXPECT_EQ(p["x_coredata_id-project_key"], course->uri());
    EXPECT_EQ(p["task_name"], "Write");

    // Confirmed: the key is sent and no temporary entry.
    course->setValue("key", "P9");
    p = wire->serialize(entry);
    EXPECT_EQ(p["project_key"], "P9");
    EXPECT_FALSE(p.contains("x_coredata_id-project_key"));

    // An update carries the changed values, with temporary keys where the member is missing or empty.
    Json u = wire->addKeysOnUpdate(entry, Json{{"project_key", "P9"}, {"task_key", ""}, {"task_name", "Write"}});
    EXPECT_EQ(u, (Json{{"project_key", "P9"}, {"task_key", ""}, {"task_name", "Write"}, {"x_coredata_id-task_key", task->uri()}}));

    // An entry without references has no temporary entries.
    auto bare = make("TimeEntry", {});
    p = wire->serialize(bare);
    EXPECT_FALSE(p.contains("project_name"));
    EXPECT_FALSE(p.contains("x_coredata_id-project_key"));
    // With no links, neither names, keys nor temporary keys appear.
    EXPECT_FALSE(p.contains("task_key"));
}

TEST_F(WireRecordsTest, CourseAndIncomeCreateParametersCoverClientReferences)
{
    auto client = make("Client", {{"name", "ACME"}});
    auto course = make("Project", {{"name", "Thesis"}});
    course->setLink("relatedClient", client);
    auto income = make("FixedIncome", {{"amount", Decimal(5)}});
    income->setLink("relatedClient", client);
    save();
    // A count of 2 works like 1: only nonzero matters.
    sink.counts[client->uri()] = 2;
    for (const auto& r : {course, income}) {
        Json p = wireRecordsFor(r->entityName())->serialize(r);
        EXPECT_FALSE(p.contains("client_name")) << r->entityName();
        // The course and the income both name the client by its temporary key alone, since the
        // client's own Create is still queued.
        EXPECT_EQ(p["x_coredata_id-client_key"], client->uri());
    }
    Json c = wireRecordsFor("Client")->serialize(client);
    // A client references no other record, so its create parameters equal its dictionary form.
    EXPECT_EQ(c, out(client));
}

TEST(WireTextReadings, BoolIntegerFloatAndTagTexts)
{
    struct BoolCase {
        const char* text;
        bool expected;
    };
    for (auto [text, expected] : {BoolCase{"true", true}, {"false", false}, {"  Yes", true}, {"t", true}, {"1", true},
                                  {"-007", true}, {"+0", false}, {"000", false}, {"", false}, {"no", false}, {"0.5", false}})
        EXPECT_EQ(wire::boolFromText(text), expected) << text;

    struct IntCase {
        const char* text;
        std::int64_t expected32, expected64;
    };
    for (auto [text, e32, e64] : {IntCase{"42", 42, 42}, {" -17abc", -17, -17}, {"", 0, 0}, {"x1", 0, 0}, {"3.9", 3, 3},
                                  {"99999999999", INT32_MAX, 99999999999}, {"-99999999999", INT32_MIN, -99999999999}}) {
        EXPECT_EQ(wire::leadingInt32(text), e32) << text;
        // Reading stops at the first character that cannot continue a number ("3.9" gives 3, "
        // -17abc" gives -17), no digits gives 0, and the 32-bit reader clamps out-of-range values
        // to INT32_MAX or INT32_MIN while the 64-bit one keeps them.
        EXPECT_EQ(wire::leadingInt64(text), e64) << text;
    }

    struct FloatCase {
        const char* text;
        double expected;
    };
    for (auto [text, expected] : {FloatCase{"1.5", 1.5}, {" 2.25h", 2.25}, {"-.5", -0.5}, {"1e2", 100}, {"1e", 1}, {"", 0},
                                  {"abc", 0}, {"+3", 3}})
        EXPECT_DOUBLE_EQ(wire::leadingDouble(text), expected) << text;

    EXPECT_THAT(derived::tagStringToNameArray("a, b,c"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(derived::tagStringToNameArray(""), ElementsAre(""));
    // Splits at commas and drops a single following space, so "x,  y" keeps one space in " y"; the
    // empty text gives one empty name, not none.
    EXPECT_THAT(derived::tagStringToNameArray("x,  y"), ElementsAre("x", " y"));
}

TEST_F(WireRecordsTest, ConditionalUpdatesApplyPresentMembersOnly)
{
    auto entry = make("TimeEntry", {{"hours", 2.0}, {"startTime", std::int64_t(60)}, {"nonBillable", true},
                                    {"approvedLevel", std::int64_t(3)}, {"dateUTC", day("2024-01-01")}, {"desc", "Old"}});
    const WireRecords* wire = wireRecordsFor("TimeEntry");

    // An empty approval level sets 0, and members not named leave their fields unchanged.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"non_billable", "false"}, {"approved_level", ""}});
    EXPECT_FALSE(entry->boolValue("nonBillable"));
    EXPECT_EQ(entry->integer("approvedLevel"), 0);
    EXPECT_EQ(entry->real("hours"), 2.0); // not named: unchanged

    wire->conditionalUpdateLocalStoredObject(entry, Json{{"hours", "1.25"}, {"start_time", "30600"}, {"date", "2023-02-03"},
                                                         {"description", "Über Arbeit"}});
    EXPECT_EQ(entry->real("hours"), 1.25);
    EXPECT_EQ(entry->integer("startTime"), 30600);
    EXPECT_EQ(entry->date("dateUTC"), day("2023-02-03"));
    EXPECT_EQ(entry->string("desc"), "Über Arbeit");
    // Setting the description also refreshes its normalized copy.
    EXPECT_EQ(entry->string("normalizedDesc"), normalize("Über Arbeit"));

    // "date_time_fmt" wins over "date"; a date that does not parse clears the field; null clears.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"date", "2020-01-01"}, {"date_time_fmt", "2021-05-06"}});
    EXPECT_EQ(entry->date("dateUTC"), day("2021-05-06"));
    // "05/06/2021" is not a "YYYY-MM-DD" day, so the date is cleared; a null member clears hours.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"date", "05/06/2021"}, {"hours", nullptr}});
    EXPECT_FALSE(entry->date("dateUTC"));
    EXPECT_FALSE(entry->real("hours"));

    auto task = make("Task", {{"dueDateUTC", day("2024-01-01")}, {"name", "a"}});
    wireRecordsFor("Task")->conditionalUpdateLocalStoredObject(task, Json{{"due_date", ""}, {"name", "Ébauche"},
                                                                         {"percentage_complete", "50.5"}});
    EXPECT_FALSE(task->date("dueDateUTC"));
    EXPECT_EQ(task->string("name"), "Ébauche");
    // The normalized name is lower case with the accent removed: "Ébauche" gives "ebauche".
    EXPECT_EQ(task->string("normalizedName"), "ebauche");
    EXPECT_EQ(task->real("percentageComplete"), 50.5);

    auto course = make("Project", {{"budget", Decimal(100)}});
    const WireRecords* cw = wireRecordsFor("Project");
    cw->conditionalUpdateLocalStoredObject(course, Json{{"budget", "12.50"}});
    EXPECT_EQ(course->decimal("budget"), Decimal::fromParts(125, -1));
    // An unreadable decimal keeps the old budget of 12.5, unlike an unreadable date, which clears
    // the field.
    cw->conditionalUpdateLocalStoredObject(course, Json{{"budget", "twelve"}});
    EXPECT_EQ(course->decimal("budget"), Decimal::fromParts(125, -1));
    // The empty text clears the budget.
    cw->conditionalUpdateLocalStoredObject(course, Json{{"budget", ""}});
    EXPECT_FALSE(course->decimal("budget"));
}

TEST_F(WireRecordsTest, UndoWithWrongTypesNeverCrashes)
{
    auto entry = make("TimeEntry", {{"hours", 2.0}, {"desc", "keep"}});
    auto expense = make("Expense", {{"amount", Decimal(7)}});
    auto course = make("Project", {{"name", "C"}});
    entry->setLink("relatedProject", course);
    save();
    // Wrong member types, an unknown URI, a non-string URI, and payloads that are not objects at
    // all.
    const Json odd[] = {
        Json{{"description", 12}, {"hours", Json::array()}, {"project_key", 5}, {"tags", Json::object()}, {"date", true}},
        Json{{"x_coredata_id-project_key", "x-coredata://nowhere/Project/p999"}},
        Json{{"x_coredata_id-project_key", 17}},
        Json::array(),
        Json("text"),
        Json(nullptr),
    };
    for (const auto& undo : odd) {
        wireRecordsFor("TimeEntry")->conditionalUpdateLocalStoredObject(entry, undo);
        wireRecordsFor("Expense")->conditionalUpdateLocalStoredObject(expense, undo);
    }
    // None of these payloads may change the description, the link or the amount.
    EXPECT_EQ(entry->string("desc"), "keep");
    EXPECT_EQ(entry->link("relatedProject"), course);
    EXPECT_EQ(expense->decimal("amount"), Decimal(7));
    // Numbers where texts are expected are read as their text.
    wireRecordsFor("TimeEntry")->conditionalUpdateLocalStoredObject(entry, Json{{"hours", 3}, {"non_billable", true}});
    EXPECT_EQ(entry->real("hours"), 3.0);
    EXPECT_TRUE(entry->boolValue("nonBillable"));
    // A record removed meanwhile is left alone.
    auto gone = make("TimeEntry", {});
    save();
    main->deleteObject(gone);
    save();
    // The test passes as long as this call returns.
    wireRecordsFor("TimeEntry")->conditionalUpdateLocalStoredObject(gone, Json{{"hours", "1"}, {"tags", "a"}});
}

TEST_F(WireRecordsTest, UndoKeysRelinkByKeyOrTemporaryURI)
{
    auto c1 = make("Project", {{"name", "One"}, {"key", "P1"}});
    auto c2 = make("Project", {{"name", "Two"}});
    auto client = make("Client", {{"name", "Cl"}, {"key", "K1"}});
    auto entry = make("TimeEntry", {});
    auto income = make("VariableIncome", {});
    save();
    const WireRecords* wire = wireRecordsFor("TimeEntry");

    // project_key is matched against local records' key fields, so "P1" links c1.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"project_key", "P1"}});
    EXPECT_EQ(entry->link("relatedProject"), c1);
    // A key no local record has: the link is kept.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"project_key", "P404"}});
    EXPECT_EQ(entry->link("relatedProject"), c1);
    // By temporary key when the member is missing.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"x_coredata_id-project_key", c2->uri()}});
    EXPECT_EQ(entry->link("relatedProject"), c2);
    // An empty key: there was no confirmed course before the edit.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"project_key", ""}, {"x_coredata_id-project_key", c2->uri()}});
    EXPECT_EQ(entry->link("relatedProject"), nullptr);
    // A temporary key naming a record of another entity is not followed.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"x_coredata_id-project_key", client->uri()}});
    // The client's URI is not taken for a project, so the link stays null.
    EXPECT_EQ(entry->link("relatedProject"), nullptr);

    // Both keys relink the income, while "key" is not applied, so the income's own key stays
    // unset.
    wireRecordsFor("VariableIncome")->conditionalUpdateLocalStoredObject(income, Json{{"client_key", "K1"}, {"project_key", "P1"},
                                                                                     {"key", "ignored"}});
    EXPECT_EQ(income->link("relatedClient"), client);
    EXPECT_EQ(income->link("relatedProject"), c1);
    EXPECT_FALSE(income->string("key"));
}

TEST_F(WireRecordsTest, UndoTagsBecomeExactlyTheNamedTags)
{
    auto work = make("Tag", {{"name", "work"}});
    auto old = make("Tag", {{"name", "old"}});
    auto entry = make("TimeEntry", {});
    entry->addLinked("relatedTags", old);
    save();
    const WireRecords* wire = wireRecordsFor("TimeEntry");

    // "home" has no record yet, so one is made; "old" is unlinked, leaving exactly "work" and
    // "home" and three tags in all.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"tags", "work, home"}});
    EXPECT_EQ(tagNames(entry), (std::vector<std::string>{"home", "work"}));
    EXPECT_EQ(all("Tag", "name").size(), 3u);
    // Sorted by name, "home" comes before "old" and "work".
    auto home = all("Tag", "name")[0];
    EXPECT_EQ(home->string("normalizedName"), "home");

    // The empty text clears the tags rather than linking a nameless tag.
    wire->conditionalUpdateLocalStoredObject(entry, Json{{"tags", ""}});
    EXPECT_TRUE(entry->linked("relatedTags").empty());
    EXPECT_EQ(all("Tag", "name").size(), 3u);

    // A draft in a worker context sees tags created on the main context.
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    auto draft = worker->existingObjectWithURI(entry->uri());
    ASSERT_TRUE(draft);
    wire->conditionalUpdateLocalStoredObject(draft, Json{{"tags", "new,work"}});
    std::vector<std::string> got;
    // Reads the names straight from the draft's links in the worker context.
    for (const auto& t : draft->linked("relatedTags"))
        got.push_back(*t->string("name"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"new", "work"}));
}

TEST_F(WireRecordsTest, ExpenseUndoRestoresAmountAndQuantity)
{
    // Before the edit: 10 km at 0.50 = 5.00; after: 20 km = 10.00.
    auto expense = make("Expense", {{"quantity", Decimal(20)}, {"amount", Decimal(10)}, {"expenseType", std::int64_t(1)}});
    const WireRecords* wire = wireRecordsFor("Expense");
    // Both amount and quantity are given, so both are restored as sent.
    wire->conditionalUpdateLocalStoredObject(expense, Json{{"quantity", "10"}, {"amount", "5"}});
    EXPECT_EQ(expense->decimal("quantity"), Decimal(10));
    EXPECT_EQ(expense->decimal("amount"), Decimal(5));

    // The quantity alone keeps the rate.
    wire->conditionalUpdateLocalStoredObject(expense, Json{{"quantity", "4"}});
    // The rate from the restored pair is 5 / 10 = 0.5, so 4 km gives 4 × 0.5 = 2.
    EXPECT_EQ(expense->decimal("amount"), Decimal(2));
    EXPECT_EQ(expense->decimal("quantity"), Decimal(4));

    // No rate known: the restored amount is kept all the same.
    auto plain = make("Expense", {{"amount", Decimal(0)}, {"quantity", Decimal(5)}});
    // The amount of 0 gives no rate, so the restored 9 is kept as sent; tax_rate "19.6" is stored
    // as 19.6.
    wire->conditionalUpdateLocalStoredObject(plain, Json{{"quantity", "3"}, {"amount", "9"}, {"tax_rate", "19.6"}, {"type", "0"}});
    EXPECT_EQ(plain->decimal("amount"), Decimal(9));
    EXPECT_EQ(plain->decimal("quantity"), Decimal(3));
    EXPECT_EQ(plain->decimal("taxRate"), Decimal::fromParts(196, -1));

    // The base rate serves when there is no quantity yet.
    auto based = make("Expense", {{"baseMileageRate", Decimal::fromParts(3, -1)}});
    wire->conditionalUpdateLocalStoredObject(based, Json{{"quantity", "10"}});
    // With no quantity, the base rate 0.3 applies: 10 × 0.3 = 3.
    EXPECT_EQ(based->decimal("amount"), Decimal(3));
}

TEST_F(WireRecordsTest, UndoOfOtherEntities)
{
    auto client = make("Client", {{"name", "A"}, {"phone", "1"}});
    wireRecordsFor("Client")->conditionalUpdateLocalStoredObject(client, Json{{"name", "Bé"}, {"phone", nullptr}, {"fax", "2"}});
    // "Bé" gives "be" in normalizedName; the null phone clears the field, and the fax is set from
    // "2".
    EXPECT_EQ(client->string("normalizedName"), "be");
    EXPECT_FALSE(client->string("phone"));
    EXPECT_EQ(client->string("fax"), "2");

    auto rate = make("TaxRate", {});
    wireRecordsFor("TaxRate")->conditionalUpdateLocalStoredObject(rate, Json{{"value", "7"}, {"name", "Low"}, {"description", "Réduit"}});
    EXPECT_EQ(rate->decimal("value"), Decimal(7));
    EXPECT_EQ(rate->string("normalizedName"), "low");
    // The name and description each refresh their normalized copies: "Low" gives "low", "Réduit"
    // gives "reduit".
    EXPECT_EQ(rate->string("normalizedDesc"), "reduit");

    auto cost = make("PersonCost", {});
    wireRecordsFor("PersonCost")->conditionalUpdateLocalStoredObject(cost, Json{{"amount_per_hour", "25.5"}, {"end_date", "2024-02-29"}});
    EXPECT_EQ(cost->decimal("amountPerHour"), Decimal::fromParts(255, -1));
    // A leap day reads as a valid UTC day.
    EXPECT_EQ(cost->date("endDateUTC"), day("2024-02-29"));

    auto income = make("FixedIncome", {});
    wireRecordsFor("FixedIncome")->conditionalUpdateLocalStoredObject(income, Json{{"amount", "1.5"}, {"date", "2024-03-01"}, {"notes", "n"}});
    // "1.5" is read as 15 × 10^-1.
    EXPECT_EQ(income->decimal("amount"), Decimal::fromParts(15, -1));
    EXPECT_EQ(income->date("dateUTC"), day("2024-03-01"));
    EXPECT_EQ(income->string("notes"), "n");
}

} // namespace
} // namespace zorv::test
