// The list import read from the answer's text: exact numbers, values that do not fit their
// field, repeated keys, nesting, sync dates, broken answers and the notifications of a pull.
#include "wire_fixture.h"

#include "services/derived_lookups.h"
#include "util/notifications.h"

#include <gmock/gmock.h>

#include <sstream>

namespace zorv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The fixture wraps records in a full list answer and feeds it to importListAnswer. It reads the
// stored sync date back from SettingsStore.
class ImportInputTest : public WireFixture {
protected:
    // `records` is the text of the list's members, as the service would write it.
    ImportResult pullText(const std::string& list, const std::string& records, const std::string& date = "\"2024-05-01 10:00:00\"")
    {
        // The list's records go in an array under its name, then modification_date. The date is
        // inserted as raw JSON text, so a case can pass a bare number such as 20240601 instead of
        // a string.
        std::istringstream in("{\"" + list + "\": [" + records + "], \"modification_date\": " + date + "}");
        return importListAnswer(list, in);
    }
    // Sync dates are kept under the entity name, such as "TimeEntry", not under the list name. The
    // result is nullopt when none is stored.
    std::optional<std::string> syncDate(const std::string& entity) { return SettingsStore::shared().string(entity); }
};

TEST_F(ImportInputTest, DecimalsAreReadFromTheirOwnDigits)
{
    // The literals include long integers, tiny fractions, exponents in both letter cases and a
    // 38-digit integer. Each must equal Decimal::fromString of the same text, so the stored amount
    // has to come from the literal's own digits.
    for (const char* literal : {"0.1", "12345678901234567.89", "-0.000001", "1e2", "2.5E-3", "18446744073709551615",
                                "-9223372036854775808", "99999999999999999999999999999999999999", "0.30000000000000004441"}) {
        // Every pass uses key "X", so each pull updates one Expense rather than adding another.
        ImportResult r = pullText("expenses", std::string(R"({"key": "X", "amount": )") + literal + "}");
        ASSERT_TRUE(r.ok) << r.error;
        // Resetting main between the pull and the read makes the check see the value as reloaded
        // after the pull.
        main->reset();
        EXPECT_EQ(byKey("Expense", "X")->decimal("amount"), Decimal::fromString(literal)) << literal;
    }
    // Other decimal fields take the same way.
    ImportResult r = pullText("derivate_incomes", R"({"key": "V", "amount_per_unit": 80.15})");
    ASSERT_TRUE(r.ok);
    r = pullText("tax_rates", R"({"key": "R", "value": 19.6})");
    ASSERT_TRUE(r.ok);
    // List member names map to entity fields, e.g. amount_per_unit to amountPerUnit. toString
    // gives back "80.15" and "19.6" with no extra digits.
    EXPECT_EQ(byKey("VariableIncome", "V")->decimal("amountPerUnit")->toString(), "80.15");
    EXPECT_EQ(byKey("TaxRate", "R")->decimal("value")->toString(), "19.6");
}

TEST_F(ImportInputTest, NumbersThatDoNotFitTheirFieldAreLeftUnset)
{
    // Each case is one field in one record: member is the name in the answer, field is the stored
    // attribute, and literal is the raw number text.
    struct Case {
        const char* list;
        const char* entity;
        const char* member;
        const char* field;
        const char* literal;
        std::optional<Value> stored; // nothing: the field keeps what it had (here: unset)
    };
    // startTime keeps 2147483647 and -2147483648 but leaves one past either end unset. 3.0 is
    // whole and is stored as 3, while 2.75 and 0.5 in integer fields are dropped, not truncated.
    // hours and effort drop 3.5e38 and beyond, and amount drops -1e38 and 1e300.
    const Case cases[] = {
        {"time_cells", "TimeEntry", "start_time", "startTime", "2147483648", std::nullopt},
        {"time_cells", "TimeEntry", "start_time", "startTime", "-2147483649", std::nullopt},
        {"time_cells", "TimeEntry", "start_time", "startTime", "2147483647", Value(std::int64_t{2147483647})},
        {"time_cells", "TimeEntry", "start_time", "startTime", "-2147483648", Value(std::int64_t{-2147483648LL})},
        {"time_cells", "TimeEntry", "start_time", "startTime", "3.0", Value(std::int64_t{3})},
        {"time_cells", "TimeEntry", "approved_level", "approvedLevel", "18446744073709551615", std::nullopt},
        {"time_cells", "TimeEntry", "approved_level", "approvedLevel", "2.75", std::nullopt},
        {"time_cells", "TimeEntry", "approved_level", "approvedLevel", "1.79e308", std::nullopt},
        {"time_cells", "TimeEntry", "hours", "hours", "1.79e308", std::nullopt},
        {"time_cells", "TimeEntry", "hours", "hours", "-1e39", std::nullopt},
        {"time_cells", "TimeEntry", "hours", "hours", "2.5", Value(2.5)},
        {"tasks", "Task", "level", "level", "4294967296", std::nullopt},
        {"tasks", "Task", "level", "level", "0.5", std::nullopt},
        {"tasks", "Task", "effort", "effort", "3.5e38", std::nullopt},
        {"expenses", "Expense", "type", "expenseType", "-1e10", std::nullopt},
        {"expenses", "Expense", "type", "expenseType", "1", Value(std::int64_t{1})},
        {"derivate_incomes", "VariableIncome", "type", "variableIncomeType", "2147483648.5", std::nullopt},
        {"expenses", "Expense", "amount", "amount", "-1e38", std::nullopt},
        {"expenses", "Expense", "amount", "amount", "1e300", std::nullopt},
    };
    // n gives every case its own key (K0, K1, ...), so a case never updates another's record and
    // the field starts unset.
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "K" + std::to_string(n++);
        ImportResult r = pullText(c.list, "{\"key\": \"" + key + "\", \"name\": \"n\", \"" + c.member + "\": " + c.literal + "}");
        ASSERT_TRUE(r.ok) << r.error;
        auto record = byKey(c.entity, key);
        ASSERT_TRUE(record) << key;
        const Value& got = record->value(c.field);
        // With no expected value the field must be null. describe(got) shows what was written
        // instead.
        if (!c.stored)
            EXPECT_TRUE(isNull(got)) << c.member << " " << c.literal << ": " << describe(got);
        else
            EXPECT_EQ(got, *c.stored) << c.member << " " << c.literal;
    }

    // An update with a value that does not fit keeps the stored one.
    ASSERT_TRUE(pullText("time_cells", R"({"key": "T", "start_time": 600})").ok);
    // 1e300 does not fit startTime, so this update leaves that field alone and the 600 from the
    // first pull remains.
    ASSERT_TRUE(pullText("time_cells", R"({"key": "T", "start_time": 1e300})").ok);
    main->reset();
    EXPECT_EQ(byKey("TimeEntry", "T")->integer("startTime"), 600);
}

TEST_F(ImportInputTest, RepeatedKeysMakeOneRecordTheLastWins)
{
    // Repeats inside the first records read and across far parts of a long answer.
    std::string records;
    for (int i = 0; i < 1600; ++i) {
        // For i below 1200 the key is i % 1000, then i - 1200. So K5 comes at i=5, 1005 and 1205,
        // K350 at 350 and 1550, and K999 only at 999: 1000 distinct keys.
        const int key = i < 1200 ? i % 1000 : i - 1200;
        records += (i ? "," : "") + std::string("{\"key\": \"K") + std::to_string(key) + "\", \"description\": \"d" +
                   std::to_string(i) + "\"}";
    }
    // K7 is deleted after its last description. K8 is deleted and then appears again, so it
    // survives with "back".
    records += R"(,{"key": "K7", "deleted": true},{"key": "K8", "deleted": true},{"key": "K8", "description": "back"})";
    ImportResult r = pullText("log_events", records);
    ASSERT_TRUE(r.ok) << r.error;
    auto events = all("LogEvent");
    // 1000 distinct keys minus the deleted K7 leaves 999.
    EXPECT_EQ(events.size(), 999u);
    std::map<std::string, std::string> desc;
    for (const auto& e : events)
        desc[*e->string("key")] = e->string("desc").value_or("");
    // One map entry per record proves no two records share a key.
    EXPECT_EQ(desc.size(), events.size());
    EXPECT_EQ(desc["K5"], "d1205");    // third of three
    EXPECT_EQ(desc["K350"], "d1550");  // second, in another part
    EXPECT_EQ(desc["K999"], "d999");   // once
    EXPECT_EQ(desc.count("K7"), 0u);
    EXPECT_EQ(desc["K8"], "back");

    // A later deletion reaches the one record there is.
    ASSERT_TRUE(pullText("log_events", R"({"key": "K5", "deleted": "true"})").ok);
    EXPECT_FALSE(byKey("LogEvent", "K5"));
}

TEST_F(ImportInputTest, DeeplyNestedRecordsAreLeftOut)
{
    // A stored record and an earlier sync date show what a skipped record must leave unchanged.
    auto stored = make("TimeEntry", {{"key", "A"}, {"desc", "kept"}});
    save();
    SettingsStore::shared().set("TimeEntry", "2024-01-01 00:00:00");
    const size_t depth = 100'000;
    // 100000 nested empty arrays, far deeper than any real answer.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');

    // Only A holds the deep value. B nests a few levels and is created, so the depth limit drops
    // one record, not the whole answer.
    ImportResult r = pullText("time_cells", R"({"key": "A", "description": "changed", "tags": )" + nested +
                                                R"(}, {"key": "B", "description": "fine", "x": [[{"y": [1]}]]})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(r.created, 1u);
    main->refresh(stored, false);
    EXPECT_EQ(stored->string("desc"), "kept");
    // The answer carries a modification_date, yet the sync date stays old once a record was
    // skipped.
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");

    // The same record already parsed (an operation's answer).
    Json deep = Json::array();
    // The same depth built as an already-parsed tree reaches processObjects without going through
    // the text reader.
    for (size_t i = 0; i < depth; ++i)
        deep = Json::array({std::move(deep)});
    Json answer{{"time_cells", Json::array({Json{{"key", "A"}, {"description", "changed"}, {"notes", std::move(deep)}}})}};
    r = processObjects(MediatorFactory::instance().timeEntryMediator(), answer, true, false, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.skipped, 1u);
    main->refresh(stored, false);
    EXPECT_EQ(stored->string("desc"), "kept");
}

TEST_F(ImportInputTest, OnlyAServerTimestampBecomesTheSyncDate)
{
    // A valid timestamp followed by an escaped control character and more text.
    const std::string control = "\"2024-05-01 10:00:00\\u001b[2J\"";
    struct Case {
        std::string date; // JSON text
        bool stored;
    };
    // Only zero-padded "YYYY-MM-DD HH:MM:SS" with a real month is stored. The 'T'/'Z' form,
    // unpadded parts, month 13, a trailing space, a control character, a 200000-character string
    // and a bare number are all refused.
    const Case cases[] = {
        {"\"2024-06-01 12:30:00\"", true},
        {"\"2024-06-01T12:30:00Z\"", false},
        {"\"2024-6-1 1:2:3\"", false},
        {"\"2024-13-01 00:00:00\"", false},
        {"\"2024-06-01 12:30:00 \"", false},
        {control, false},
        {"\"" + std::string(200'000, '7') + "\"", false},
        {"20240601", false},
    };
    for (const auto& c : cases) {
        // Each case starts from the same earlier date, so a refused date can be checked against
        // it.
        SettingsStore::shared().set("TimeEntry", "2024-01-01 00:00:00");
        testing::internal::CaptureStderr();
        ImportResult r = pullText("time_cells", R"({"key": "A"})", c.date);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.syncDateStored, c.stored) << c.date.substr(0, 40);
        if (c.stored) {
            EXPECT_EQ(syncDate("TimeEntry"), Json::parse(c.date).get<std::string>());
            // Logged under the list's name, as the service calls it.
            EXPECT_THAT(log, HasSubstr("time_cells: update sync date (2024-06-01 12:30:00)"));
        } else {
            EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00") << c.date.substr(0, 40);
            // A refused date must not carry its control character into the log. It must not copy
            // the 200000-character string there either; the log stays under 2000 bytes.
            EXPECT_THAT(log, Not(HasSubstr("\x1b"))) << "control characters reach the log";
            EXPECT_LT(log.size(), 2000u);
        }
    }
}

TEST_F(ImportInputTest, RunningClockTakesOnlyAServerTimestampAsItsStart)
{
    // A timestamp with a control character, a word and a number; none is a server timestamp.
    for (const char* start : {R"("2024-05-01 08:00:00\u001b[2J")", R"("yesterday")", "12"}) {
        ImportResult r = pullText("time_cells", std::string(R"({"key": "R", "current": true, "clock_start": )") + start + "}");
        ASSERT_TRUE(r.ok) << r.error;
        // The record still becomes the running entry, but no start date is kept for it.
        EXPECT_EQ(runningTimeEntryURI(), byKey("TimeEntry", "R")->uri());
        EXPECT_EQ(SettingsStore::shared().string("runningTimerStartDate"), "") << start;
    }
    // Clears the running entry so it does not carry into later tests.
    updateRunningTimeEntry(std::nullopt, std::nullopt);
}

TEST_F(ImportInputTest, BrokenAnswersStoreNothing)
{
    SettingsStore::shared().set("TimeEntry", "2024-01-01 00:00:00");
    std::string records;
    // 250 sound records put each fault after many records have already been read.
    for (int i = 0; i < 250; ++i)
        records += (i ? "," : "") + std::string("{\"key\": \"E") + std::to_string(i) + "\", \"hours\": 1}";
    const std::string whole = "{\"time_cells\": [" + records + "], \"modification_date\": \"2024-05-01 10:00:00\"}";
    // The cases are: cut short, an extra brace, trailing text, a repeated list name, an array
    // around the whole answer, an object or null for the list, only another list, empty text,
    // 1e400, the list name again through an escape, a leading zero, a bare dot, a trailing comma,
    // a lone surrogate escape, overlong and surrogate UTF-8, a raw tab and a misspelt literal.
    for (const std::string& text : {whole.substr(0, whole.size() - 60), whole + "}", whole + " x",
                                    "{\"time_cells\": [], \"time_cells\": [" + records + "]}", std::string("[") + whole + "]",
                                    std::string("{\"time_cells\": {\"key\": \"A\"}}"), std::string("{\"time_cells\": null}"),
                                    std::string("{\"tasks\": []}"), std::string(""),
                                    // A literal beyond what a double holds is beyond the JSON reader.
                                    "{\"time_cells\": [" + records + ",{\"key\": \"Z\", \"hours\": 1e400}]}",
                                    "{\"time_cells\": [" + records + "], \"time\\u005fcells\": []}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"Z\", \"hours\": 01}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"Z\", \"hours\": 1.}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"Z\",}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"\\ud800\"}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"\xc0\x80\"}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"\xed\xa0\x80\"}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": \"tab\there\"}]}",
                                    "{\"time_cells\": [" + records + ",{\"key\": tru}]}"}) {
        std::istringstream in(text);
        ImportResult r = importListAnswer("TimeEntry", in);
        EXPECT_FALSE(r.ok) << text.substr(0, 40);
        EXPECT_TRUE(r.badAnswer) << text.substr(0, 40);
        // No TimeEntry may exist after any case, so a fault late in the text rejects the records
        // read before it too.
        EXPECT_TRUE(all("TimeEntry").empty()) << text.substr(0, 40);
    }
    EXPECT_EQ(syncDate("TimeEntry"), "2024-01-01 00:00:00");

    // Unusual but sound texts are read as the JSON reader reads them.
    const std::string odd = ",{\"key\": \"\\ud83d\\ude00 \xf0\x9f\x98\x80\", \"hours\": 2.5e0, \"x\": [{}, [], -0, 1e-2, \"\\u00e9\\/\"]}";
    // The cases are a byte order mark, whitespace around the answer, and unknown members before
    // and after the list, one with an escaped name.
    for (const std::string& text : {"\xef\xbb\xbf" + whole, " \r\n\t{\"time_cells\":[" + records + odd + "]}\n",
                                    "{\"x\": {}, \"time_cells\": [" + records + odd + "], \"\\u0074\": 1}"}) {
        std::istringstream in(text);
        ImportResult r = importListAnswer("TimeEntry", in);
        EXPECT_TRUE(r.ok) << r.error;
    }
    // The 250 E records plus the one odd record; repeating the same keys across the three texts
    // adds nothing more.
    EXPECT_EQ(all("TimeEntry").size(), 251u);
    EXPECT_NE(byKey("TimeEntry", "\xf0\x9f\x98\x80 \xf0\x9f\x98\x80"), nullptr);
}

TEST_F(ImportInputTest, PulledIncomesReachTheIncomeLookups)
{
    auto course = make("Project", {{"key", "P1"}, {"name", "Thesis"}});
    save();
    // The lookups are read once before the pull, as a chart would.
    EXPECT_FALSE(derived::isVariableIncomeDataConfiguredForProject(course));

    // project_key links the income to P1. The lookup read before the pull must now report it, so
    // the pull has to refresh what the lookups hold.
    ImportResult r = pullText("derivate_incomes", R"({"key": "V1", "project_key": "P1", "project_name": "Thesis",
        "type": 0, "amount_per_unit": 42.5, "start_date": "2024-01-01"})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(derived::isVariableIncomeDataConfiguredForProject(course));
    // March 1 is after the start_date of 2024-01-01, so the income applies. 42.5 equals 425 ×
    // 10^-1.
    auto income = derived::variableIncomeForDateUTC(course, day("2024-03-01").seconds);
    ASSERT_TRUE(income);
    EXPECT_EQ(income->amountPerUnit, Decimal::fromParts(425, -1));

    // Linked to a course the pull itself creates.
    r = pullText("derivate_incomes", R"({"key": "V2", "project_key": "P2", "project_name": "New", "amount_per_unit": 1})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(derived::isVariableIncomeDataConfiguredForProject(byKey("Project", "P2")));

    // A course renamed by a pull keeps its incomes.
    ASSERT_TRUE(pullText("projects", R"({"key": "P1", "name": "Dissertation"})").ok);
    main->refresh(course, false);
    ASSERT_EQ(course->string("name"), "Dissertation");
    EXPECT_TRUE(derived::isVariableIncomeDataConfiguredForProject(course));
    // Clears the cached lookups so they do not reach later tests.
    derived::clearAllCaches();
}

} // namespace
} // namespace zorv::test
