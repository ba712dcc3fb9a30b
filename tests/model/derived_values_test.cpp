/*
 * Tests of the zorv::derived functions, each run on records built with the fixture's make from
 * field values, links and shared settings. They cover the texts sent to the server, the texts
 * shown to a person, stored days, tag lists, the hours of a running clock, and the lookup of all
 * these by name. The last test sets a German locale and a time zone far east of UTC, then checks
 * that shown texts follow the locale while wire texts and day keys do not.
 */
#include "model_fixture.h"

#include "services/derived_values.h"

using namespace zorv;
using namespace zorv::model_test;
namespace dv = zorv::derived;

namespace {

using DerivedValues = ModelFixture;

// Each wire text has a fixed form: effort has two decimals, hours six, decimals drop trailing
// zeros ("1234.50" becomes "1234.5"), and dates are yyyy-MM-dd. An absent value gives "" rather
// than nullopt.
TEST_F(DerivedValues, WireTextsAreFixedFormsAndEmptyWhenAbsent)
{
    auto task = make("Task", {{"effort", Value(2.5)}, {"percentageComplete", Value(33.333)}, {"dueDateUTC", Value(day(2012, 1, 5))}});
    EXPECT_EQ(dv::effortForServer(task), "2.50");
    EXPECT_EQ(dv::percentageCompleteForServer(task), "33.33");
    EXPECT_EQ(dv::dueDateForServer(task), "2012-01-05");

    // startTime is in seconds from midnight (30600 s is 8:30), and its wire text is that integer
    // unchanged.
    auto entry = make("TimeEntry", {{"hours", Value(1.5)}, {"startTime", Value(std::int64_t(30600))}, {"dateUTC", Value(day(2012, 2, 29))}});
    EXPECT_EQ(dv::hoursForServer(entry), "1.500000");
    EXPECT_EQ(dv::startTimeForServer(entry), "30600");
    EXPECT_EQ(dv::dateUTCForServer(entry), "2012-02-29");

    auto expense = make("Expense", {{"amount", D("1234.50")}, {"taxRate", D("19.6")}, {"quantity", D("0.001")}});
    EXPECT_EQ(dv::amountForServer(expense), "1234.5");
    EXPECT_EQ(dv::taxRateForServer(expense), "19.6");
    EXPECT_EQ(dv::quantityForServer(expense), "0.001");

    // Twenty-nine significant digits come back unchanged, so amountPerHour is held as a decimal
    // and never passes through a double.
    auto cost = make("PersonCost", {{"amountPerHour", D("12345678901234567890.123456789")}, {"startDateUTC", Value(day(2012, 1, 1))}});
    EXPECT_EQ(dv::amountPerHourForServer(cost), "12345678901234567890.123456789");
    EXPECT_EQ(dv::startDateForServer(cost), "2012-01-01");

    // The name goes with each text so that a failure says which function it came from. expense and
    // cost are reused here because they have no startValue or endDate.
    auto empty = std::vector<std::pair<std::string, std::string>>{
        {"budgetForServer", dv::budgetForServer(make("Project", {}))},
        {"effortForServer", dv::effortForServer(make("Task", {}))},
        {"hoursForServer", dv::hoursForServer(make("TimeEntry", {}))},
        {"startTimeForServer", dv::startTimeForServer(make("TimeEntry", {}))},
        {"startValueForServer", dv::startValueForServer(expense)},
        {"dateForServer", dv::dateForServer(make("FixedIncome", {}))},
        {"endDateForServer", dv::endDateForServer(cost)},
        {"amountPerUnitForServer", dv::amountPerUnitForServer(make("VariableIncome", {}))},
        {"valueForServer", dv::valueForServer(make("TaxRate", {}))},
    };
    for (const auto& [name, text] : empty)
        EXPECT_EQ(text, "") << name;
}

TEST_F(DerivedValues, TaskCompletionAndMetadata)
{
    // An unset percent or due date is left off the record, which is not the same as storing zero.
    struct Case {
        std::optional<double> percent;
        std::optional<Date> due;
        bool complete;
        std::string completion;
        std::string metadata;
    };
    // Reading the rows: 100 or more counts as complete, an absent percent shows as "0%", and
    // metadata joins the date and the completion with ", ". A zero percent is left out of metadata
    // even though its completion text is "0%".
    const std::vector<Case> cases = {
        {99.5, std::nullopt, false, "99.5%", "99.5%"},
        {100.0, std::nullopt, true, "Complete", "Complete"},
        {120.0, day(2012, 1, 5), true, "Complete", "Jan 5, 2012, Complete"},
        {0.0, std::nullopt, false, "0%", ""},
        {std::nullopt, day(2012, 1, 5), false, "0%", "Jan 5, 2012"},
        {50.0, day(2012, 1, 5), false, "50%", "Jan 5, 2012, 50%"},
    };
    for (const auto& c : cases) {
        auto task = make("Task", {});
        if (c.percent)
            task->setValue("percentageComplete", *c.percent);
        if (c.due)
            task->setValue("dueDateUTC", *c.due);
        // Failures are labelled with the row's expected metadata.
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(dv::isComplete(task), c.complete);
        EXPECT_EQ(dv::percentageCompleteForDisplay(task), c.completion);
        EXPECT_EQ(dv::metadataForDisplay(task), c.metadata);
    }

    auto undated = make("Task", {{"effort", Value(1.5)}});
    EXPECT_EQ(dv::dueDateComponent(undated), "No date");
    EXPECT_EQ(dv::dueDateForDisplay(undated), "No date");
    // Effort is shown as hours:minutes, so 1.5 becomes 1:30.
    EXPECT_EQ(dv::effortForDisplay(undated), "1:30");
    undated->setValue("dueDateUTC", day(2012, 12, 31));
    EXPECT_EQ(dv::dueDateComponent(undated), "2012-12-31");
    // An absent effort adds nothing to the sum: 1.5 + 0 + 2.25 = 3.75.
    EXPECT_EQ(dv::totalEffortValue({undated, make("Task", {}), make("Task", {{"effort", Value(2.25)}})}), 3.75);
}

TEST_F(DerivedValues, DayKeysAndDisplayDatesAreTheStoredUtcDay)
{
    // Far west of UTC, a stored day must not slip to the previous one.
    auto entry = make("TimeEntry", {{"dateUTC", Value(day(2012, 3, 1))}});
    EXPECT_EQ(dv::dateComponent(entry), "2012-03-01");
    EXPECT_EQ(dv::dateForDisplay(entry), "Mar 1, 2012");
    // A record with no day gives nullopt, not an empty key.
    EXPECT_EQ(dv::dateComponent(make("LogEvent", {})), std::nullopt);
    EXPECT_EQ(dv::dateForDisplay(make("FixedIncome", {{"dateUTC", Value(day(2013, 7, 4))}})), "Jul 4, 2013");
}

TEST_F(DerivedValues, ExpenseDisplayTexts)
{
    // 121 at 21% tax gives a pre-tax 121 / 1.21 = 100. The mileage rate is 121 / 100 km = 1.21.
    // The end reading is 12.5 + 100 = 112.5 km.
    auto e = make("Expense", {{"expenseType", Value(std::int64_t(1))}, {"amount", D("121")}, {"taxRate", D("21")},
                              {"quantity", D("100")}, {"startValue", D("12.5")}});
    EXPECT_EQ(dv::amountForDisplay(e), "$121.00");
    EXPECT_EQ(dv::preTaxAmountForDisplay(e), "$100.00");
    EXPECT_EQ(dv::taxRateForDisplay(e), "21%");
    EXPECT_EQ(dv::mileageRateForDisplay(e), "$1.21");
    EXPECT_EQ(dv::quantityForDisplay(e), "100 km");
    EXPECT_EQ(dv::startValueMileageForDisplay(e), "12.5 km");
    EXPECT_EQ(dv::endValueMileageForDisplay(e), "112.5 km");

    // With no amount or quantity, every derived figure is absent.
    auto bare = make("Expense", {});
    for (auto f : {dv::amountForDisplay, dv::preTaxAmountForDisplay, dv::mileageRateForDisplay,
                   dv::quantityForDisplay, dv::endValueMileageForDisplay})
        EXPECT_EQ(f(bare), std::nullopt);
    EXPECT_EQ(dv::taxRateForDisplay(bare), "0%"); // an absent rate is no tax
}

TEST_F(DerivedValues, ProjectTaskTagsAndPhone)
{
    // projectTask joins the course and task names with a right arrow (U+2192), and only when the
    // task has a name.
    auto project = make("Project", {{"name", S("Física")}, {"budget", D("2500")}});
    auto task = make("Task", {{"name", S("Lab")}});
    auto entry = make("TimeEntry", {});
    entry->setLink("relatedProject", project);
    EXPECT_EQ(dv::projectTask(entry), "Física");
    entry->setLink("relatedTask", task);
    EXPECT_EQ(dv::projectTask(entry), "Física \u2192 Lab");
    entry->setLink("relatedTask", make("Task", {}));
    EXPECT_EQ(dv::projectTask(entry), "Física"); // a task without a name adds no arrow
    EXPECT_EQ(dv::budgetForDisplay(project), "$2,500.00");

    // tagNames and tagArrayToNameArray drop tags marked entityDeleted, but tagArrayToString keeps
    // every tag in the order given.
    auto live = make("Tag", {{"name", S("exam")}});
    auto gone = make("Tag", {{"name", S("old")}, {"entityDeleted", Value(true)}});
    entry->addLinked("relatedTags", live);
    entry->addLinked("relatedTags", gone);
    EXPECT_EQ(dv::tagNames(entry), std::vector<std::string>{"exam"});
    EXPECT_EQ(dv::tagArrayToNameArray({gone, live}), std::vector<std::string>{"exam"});
    EXPECT_EQ(dv::tagArrayToString({gone, live}), "old, exam");
    EXPECT_EQ(dv::tagArrayToString({}), "");

    // The phone URL drops the spaces and keeps the leading plus. A client with no phone has no
    // URL.
    EXPECT_EQ(dv::phoneURL(make("Client", {{"phone", S("+34 91 123 45 67")}})), "tel://+34911234567");
    EXPECT_EQ(dv::phoneURL(make("Client", {})), std::nullopt);
}

TEST_F(DerivedValues, TagStringsSplitAtCommas)
{
    // Splitting happens at each comma. Only one space following a comma is dropped ("a,  b" gives
    // " b"), other spaces stay, and empty names are kept, so "" gives one empty name.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a, b,c", {"a", "b", "c"}},
        {"", {""}},
        {"solo", {"solo"}},
        {"a,, b", {"a", "", "b"}},
        {" a ,b", {" a ", "b"}},
        {"a,  b", {"a", " b"}},
        {"a,", {"a", ""}},
    };
    for (const auto& [text, names] : cases)
        EXPECT_EQ(dv::tagStringToNameArray(text), names) << '"' << text << '"';
}

TEST_F(DerivedValues, StartAndEndTimesOfAnEntry)
{
    // 30600 s is 8.5 h, and adding 1.5 h of work gives an end at 10.0.
    auto entry = make("TimeEntry", {{"startTime", Value(std::int64_t(30600))}, {"hours", Value(1.5)}});
    EXPECT_EQ(dv::startTimeAsHours(entry), 8.5);
    EXPECT_EQ(dv::endTimeAsHours(entry), 10.0);
    auto start = dv::startTimeForDisplay(entry);
    auto end = dv::endTimeForDisplay(entry);
    ASSERT_TRUE(start && end);
    EXPECT_NE(start->find("8:30"), std::string::npos) << *start;
    EXPECT_NE(end->find("10:00"), std::string::npos) << *end;

    // Past midnight the end wraps; without a start neither time exists.
    entry->setValue("startTime", Value(std::int64_t(23 * 3600)));
    // Hours from midnight go past 24 (23 + 1.5 = 24.5), while the shown end time contains "12:30".
    EXPECT_EQ(dv::endTimeAsHours(entry), 24.5);
    EXPECT_NE(dv::endTimeForDisplay(entry)->find("12:30"), std::string::npos);
    auto untimed = make("TimeEntry", {{"hours", Value(2.0)}});
    EXPECT_EQ(dv::startTimeAsHours(untimed), std::nullopt);
    EXPECT_EQ(dv::endTimeAsHours(untimed), std::nullopt);
    EXPECT_EQ(dv::endTimeForDisplay(untimed), std::nullopt);
    // hoursForDisplay needs no start time.
    EXPECT_EQ(dv::hoursForDisplay(untimed), "2:00");
}

TEST_F(DerivedValues, RunningHoursCountWholeMinutesFromTheClockStart)
{
    // runningHours adds whole elapsed minutes, rounded down, to the stored hours taken as rounded
    // minutes. For example, 90 min plus 10 min 59 s gives 100 min, which is 1 h 40. A negative
    // elapsed time adds nothing.
    const Instant start = 400000000.0;
    struct Case {
        std::optional<double> stored;
        double elapsed;
        double expected;
    };
    const std::vector<Case> cases = {
        {1.5, 10 * 60 + 59, 1.0 + 40.0 / 60.0},
        {std::nullopt, 59, 0.0},
        {0.0, 2 * 3600 + 5 * 60 + 30.9, 2.0 + 5.0 / 60.0},
        {0.25, 0, 0.25},
        {1.0 / 3.0, 60, 21.0 / 60.0}, // 20 stored minutes, rounded from 19.99...
        // A start ahead of this device's clock (another device's, or a clock set back) has run
        // no time yet.
        {1.5, -600, 1.5},
        {std::nullopt, -7200, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(dv::runningHours(c.stored, start, start + c.elapsed), c.expected) << c.elapsed;
}

TEST_F(DerivedValues, TheRunningEntryAddsItsClock)
{
    auto running = make("TimeEntry", {{"hours", Value(1.5)}});
    auto other = make("TimeEntry", {{"hours", Value(2.0)}});
    // The records are saved before the settings name one of them by its uri.
    save();
    auto& settings = SettingsStore::shared();
    settings.set("runningTimerTimeEntryKey", running->uri());
    // The clock started 10 min 30 s ago, so it adds 10 whole minutes.
    settings.set("runningTimerStartDate", ModelFormatters::utcTimestampString(ModelFormatters::now() - 10 * 60 - 30));

    EXPECT_TRUE(dv::isCurrentTimeEntry(running));
    EXPECT_FALSE(dv::isCurrentTimeEntry(other));
    // 90 stored minutes plus 10 gives 100 minutes, shown as 1:40.
    EXPECT_DOUBLE_EQ(*dv::hoursIncludingTimer(running), 1.0 + 40.0 / 60.0);
    EXPECT_EQ(dv::hoursForDisplay(running), "1:40");
    EXPECT_EQ(dv::hoursIncludingTimer(other), 2.0);
    // Only the running entry gains the clock's minutes: 100 + 120 min gives 3 h 40. An empty list
    // totals zero.
    EXPECT_DOUBLE_EQ(dv::totalHoursValue({running, other}), 3.0 + 40.0 / 60.0);
    EXPECT_EQ(dv::totalHoursValue({}), 0.0);

    // An unreadable start leaves the stored hours.
    settings.set("runningTimerStartDate", std::string("yesterday"));
    EXPECT_EQ(dv::hoursIncludingTimer(running), 1.5);
    // Without the key, no entry is the running one.
    settings.remove("runningTimerTimeEntryKey");
    EXPECT_FALSE(dv::isCurrentTimeEntry(running));
}

TEST_F(DerivedValues, ValuesByName)
{
    auto e = make("Expense", {{"amount", D("121")}, {"taxRate", D("21")}, {"dateUTC", Value(day(2012, 1, 5))}});
    // displayValues maps each of the entity's names to a JSON value. preTaxAmount is a plain
    // decimal text, and an entry with no tags gives an empty array.
    auto all = dv::displayValues(e);
    EXPECT_EQ(all["amountForDisplay"], "$121.00");
    EXPECT_EQ(all["preTaxAmount"], "100");
    EXPECT_EQ(all["dateComponent"], "2012-01-05");
    EXPECT_EQ(all["tagNames"], nlohmann::json::array());
    EXPECT_FALSE(all.contains("quantityForDisplay")); // absent values are left out
    EXPECT_FALSE(all.contains("hoursForDisplay"));    // not an expense value

    EXPECT_EQ(dv::displayValue(e, "taxRateForDisplay"), "21%");
    // There is no quantity, so there is no rate and the result is nullopt.
    EXPECT_EQ(dv::displayValue(e, "mileageRateForDisplay"), std::nullopt);
    EXPECT_EQ(dv::displayValue(e, "amountForServer"), "121");
    // A name known for another entity throws, just as an unknown name does.
    EXPECT_THROW(dv::displayValue(e, "hoursForDisplay"), std::invalid_argument);
    EXPECT_THROW(dv::derivedValue(e, "noSuchValue"), std::invalid_argument);

    auto task = make("Task", {{"percentageComplete", Value(100.0)}});
    // Booleans come back as the text "true".
    EXPECT_EQ(dv::displayValue(task, "isComplete"), "true");
    EXPECT_EQ(dv::derivedValue(task, "metadataForDisplay"), "Complete");

    // Every advertised name answers for its entity.
    for (const char* entity : {"Project", "Task", "Client", "TimeEntry", "Expense", "LogEvent", "FixedIncome", "Tag"}) {
        auto r = make(entity, {});
        // The records are empty here, so each advertised name has to cope with every field being
        // absent.
        for (const auto& name : dv::displayValueNames(entity))
            EXPECT_NO_THROW(dv::derivedValue(r, name)) << entity << "." << name;
    }
}

} // namespace

namespace {

TEST_F(DerivedValues, DecimalCommaLocaleFarFromUtc)
{
    // The German locale gives decimal commas and dd.MM.yyyy dates. The UTC+14 zone must not move
    // the stored day.
    ModelFormatters::setLocaleForTesting("de_DE");
    ModelFormatters::setTimeZoneForTesting("Pacific/Kiritimati");
    auto e = make("Expense", {{"expenseType", Value(std::int64_t(1))}, {"amount", D("121")}, {"taxRate", D("19.6")},
                              {"quantity", D("100")}, {"startValue", D("12.5")}, {"dateUTC", Value(day(2012, 1, 5))}});
    auto contains = [](const std::optional<std::string>& text, const char* part) {
        return text && text->find(part) != std::string::npos;
    };
    EXPECT_TRUE(contains(dv::amountForDisplay(e), "121,00")) << *dv::amountForDisplay(e);
    EXPECT_TRUE(contains(dv::taxRateForDisplay(e), "19,6")) << *dv::taxRateForDisplay(e);
    EXPECT_TRUE(contains(dv::endValueMileageForDisplay(e), "112,5")) << *dv::endValueMileageForDisplay(e);
    EXPECT_EQ(dv::dateComponent(e), "2012-01-05");
    EXPECT_EQ(dv::dateForDisplay(e), "05.01.2012");
    // Wire texts keep the point whatever the locale.
    EXPECT_EQ(dv::taxRateForServer(e), "19.6");
    EXPECT_EQ(dv::hoursForServer(make("TimeEntry", {{"hours", Value(0.25)}})), "0.250000");
    // 121 / 1.196 is kept at full decimal precision with a point, because the locale does not
    // apply to this text.
    EXPECT_EQ(dv::displayValue(e, "preTaxAmount"), "101.17056856187290969899665551839464883");
}

} // namespace
