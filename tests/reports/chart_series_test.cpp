/*
 * Tests for turning raw date, name and value rows into per-group chart tables, stacking those
 * tables, stepping date ranges, dispensing palette colours, building axis labels and producing
 * chart series as JSON. The pure functions are checked directly. Tests that read a store use
 * ReportsFixture, which builds records, saves them and exposes the store path for ChartDatabase.
 * processRows feeds hand-written SELECT rows through processStatementResults, so no schema is
 * needed.
 */
#include "reports/chart_series.h"
#include "reports_fixture.h"

#include <sqlite3.h>

namespace zorv::reports_test {
using namespace zorv::reports;

namespace {

// Runs literal rows through the row processing.
ValueTable processRows(const std::string& selectRows, bool multi, bool cost, std::optional<Period> regroup = {})
{
    // Each call opens a fresh in-memory database, so a literal SELECT with no tables is enough and
    // no rows carry over between calls.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, selectRows.c_str(), -1, &st, nullptr), SQLITE_OK);
    ValueTable table;
    // The multi and cost flags pass straight through; regroup, when set, puts each row's date
    // under the key for that period.
    processStatementResults(st, table, multi, cost, false, regroup);
    // The statement is finalized before the close because sqlite3_close refuses to close a
    // connection that still has unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return table;
}

} // namespace

TEST(ChartRows, MultiItemNamesAreSplitIntoDistinctSortedTags)
{
    // Per the expected table, 'B,A,B,A' becomes the distinct, sorted key "A,B" and its 8 becomes 4
    // across its two tags. 'A,A' becomes "A" and keeps 6 with its one tag. The NULL name lands
    // under noneGroupName().
    const ValueTable table = processRows("SELECT '2012-01', 'B,A,B,A', 8 UNION ALL SELECT '2012-01', 'A,A', 6 "
                                         "UNION ALL SELECT '2012-02', 'A', 1.5 UNION ALL SELECT '2012-02', NULL, 2",
                                         true, false);
    EXPECT_EQ(table, (ValueTable{{"A,B", {{"2012-01", 4.f}}},
                                 {"A", {{"2012-01", 6.f}, {"2012-02", 1.5f}}},
                                 {noneGroupName(), {{"2012-02", 2.f}}}}));
    // Without the tag flag a name with commas is a name.
    EXPECT_EQ(processRows("SELECT '2012-01', 'B,A', 8", false, false), (ValueTable{{"B,A", {{"2012-01", 8.f}}}}));
    // Under weekly regrouping, 2012-12-31 and 2013-01-06 both fall under "2013-01", so their
    // values 1 and 2 sum to 3.
    EXPECT_EQ(processRows("SELECT '2012-12-31', 'X', 1 UNION ALL SELECT '2013-01-06', 'X', 2", false, false,
                          Period::Week),
              (ValueTable{{"X", {{"2013-01", 3.f}}}}));
}

TEST(ChartSeriesStacking, FirstGroupCarriesTheTotal)
{
    ChartSeries s;
    // Beta comes before Alpha here, so the checks below show that stacking sorts the group names
    // itself.
    s.valuesByDate = ValueTable{{"Beta", {{"2012-01", 2.f}}}, {"Alpha", {{"2012-01", 3.f}, {"2012-02", 1.f}}}};
    s.dateStrings = {"2012-01", "2012-02"};
    s.dates = {0, 1};
    stackSeries(s, true);
    EXPECT_EQ(s.groupNames, (std::vector<std::string>{"Alpha", "Beta"}));
    // The first name in sorted order carries the running total: Alpha on 2012-01 is 3 + 2 = 5.
    // Beta keeps its own 2. The totals and maxValue follow Alpha's stacked row.
    EXPECT_EQ(s.stackedValuesByDate, (ValueTable{{"Beta", {{"2012-01", 2.f}}}, {"Alpha", {{"2012-01", 5.f}, {"2012-02", 1.f}}}}));
    EXPECT_EQ(*s.totalValueByDate, (std::map<std::string, float>{{"2012-01", 5.f}, {"2012-02", 1.f}}));
    EXPECT_EQ(s.maxValue, 5.f);

    // Three records match the three stored values: one for Beta and two for Alpha.
    EXPECT_EQ(numberOfBarRecords(s), 3u);
    EXPECT_EQ(barTip(s, "Alpha", 0), std::nullopt);
    EXPECT_EQ(barTip(s, "Alpha", 1), 5.f);
    EXPECT_EQ(barTip(s, "Beta", 2), std::nullopt);
    EXPECT_EQ(numberOfPieRecords(s), 2u);
    EXPECT_EQ(pieValue(s, 0), 3.f);
    EXPECT_EQ(pieValue(s, 1), 2.f);

    // Upper-case names sort before lower-case ones.
    ChartSeries t;
    t.valuesByDate = ValueTable{{"b", {}}, {"Z", {}}, {"a", {}}};
    // With the total flag off, no totals map is made. maxValue stays 0 because every group's map
    // is empty.
    stackSeries(t, false);
    EXPECT_EQ(t.groupNames, (std::vector<std::string>{"Z", "a", "b"}));
    EXPECT_FALSE(t.totalValueByDate);
    EXPECT_EQ(t.maxValue, 0.f);

    // A default series has no valuesByDate. Stacking leaves it without groups, and its JSON gives
    // null for that key.
    ChartSeries failed;
    stackSeries(failed, true);
    EXPECT_TRUE(failed.groupNames.empty());
    EXPECT_EQ(seriesToJson(failed)["valuesByDate"], nullptr);
}

TEST(ChartDates, SteppedFromTheStart)
{
    // A start after the end gives an empty array. An equal start and end give just that day.
    EXPECT_TRUE(arrayWithDates(dayAt(2012, 2, 2), dayAt(2012, 2, 1), Step::day()).empty());
    EXPECT_EQ(arrayWithDates(dayAt(2012, 2, 1), dayAt(2012, 2, 1), Step::day()), (std::vector<Instant>{dayAt(2012, 2, 1)}));
    // Months are stepped from the start rather than from the previous date. Jan 31 gives Feb 29 in
    // 2012, a leap year, and then returns to Mar 31 instead of carrying Feb 29 forward.
    EXPECT_EQ(arrayWithDates(dayAt(2012, 1, 31), dayAt(2012, 4, 30), Step::month()),
              (std::vector<Instant>{dayAt(2012, 1, 31), dayAt(2012, 2, 29), dayAt(2012, 3, 31), dayAt(2012, 4, 30)}));
    EXPECT_EQ(arrayWithDates(dayAt(2012, 1, 1), dayAt(2012, 12, 31), Step::quarter()).size(), 4u);
    // Dec 31, Jan 7 and Jan 14 make three weekly dates, since the end day is included.
    EXPECT_EQ(arrayWithDates(dayAt(2012, 12, 31), dayAt(2013, 1, 14), Step::week()).size(), 3u);
    // Each component is multiplied by the factor, so 3 months times 4 becomes 12.
    EXPECT_EQ(scaleComponents(Step{0, 3, 0, 0}, 4), (Step{0, 12, 0, 0}));
}

TEST(ChartColours, PaletteCyclesAndReservesTheLastForNone)
{
    // Colour assignments persist between calls, so the test starts from a reset. It resets again
    // at the end so later tests start from the first palette colour.
    resetLastDispensedColor();
    EXPECT_EQ(colorForGroup(noneGroupName()), (Rgb{48, 110, 199}));
    EXPECT_EQ(colorForGroup("g0"), (Rgb{209, 76, 35}));
    EXPECT_EQ(colorForGroup("g1"), (Rgb{247, 156, 50}));
    // A group that asks again gets its first colour back rather than the next one.
    EXPECT_EQ(colorForGroup("g0"), (Rgb{209, 76, 35}));
    for (int i = 2; i < 20; ++i)
        EXPECT_NE(colorForGroup("g" + std::to_string(i)), (Rgb{48, 110, 199}));
    // g0 through g19 use twenty colours, none of them the colour reserved for the none group, so
    // g20 wraps back to the first colour.
    EXPECT_EQ(colorForGroup("g20"), (Rgb{209, 76, 35}));
    resetLastDispensedColor();
    // After a reset, g5 gets the first colour even though it was assigned another one before, so
    // the reset also clears earlier assignments.
    EXPECT_EQ(colorForGroup("g5"), (Rgb{209, 76, 35}));
    EXPECT_EQ(colorForBoolean(true), (Rgb{62, 142, 44}));
    EXPECT_EQ(colorForBoolean(false), (Rgb{209, 76, 35}));
    resetLastDispensedColor();
}

class ChartSeriesTest : public ReportsFixture {};

TEST_F(ChartSeriesTest, AxisLabels)
{
    EXPECT_EQ(xLabels(arrayWithDates(dayAt(2011, 11, 1), dayAt(2012, 2, 1), Step::month()), "MMM yyyy"),
              (std::vector<std::string>{"Nov 2011", "Dec 2011", "Jan 2012", "Feb 2012"}));
    EXPECT_EQ(xLabelsForStep({dayAt(2012, 4, 1)}, Step::quarter()), (std::vector<std::string>{"Q2 2012"}));
    // With weekend days set to 1 and 7, Jan 28 and 29 of 2012, a Saturday and a Sunday, are
    // starred by xLabelsForStep. xLabelsDaily with false leaves them plain.
    UserSettings::instance().setWeekendDays({1, 7});
    const auto days = arrayWithDates(dayAt(2012, 1, 27), dayAt(2012, 2, 2), Step::day());
    // The full date appears on the first day and on the first of a new month. Other days show only
    // the day number.
    EXPECT_EQ(xLabelsDaily(days, false),
              (std::vector<std::string>{"1/27/12", "28", "29", "30", "31", "2/1/12", "2"}));
    EXPECT_EQ(xLabelsForStep(days, Step::day()),
              (std::vector<std::string>{"1/27/12", "*28", "*29", "30", "31", "2/1/12", "2"}));
}

TEST_F(ChartSeriesTest, CostPricingUsesTheRateOfTheDay)
{
    make("PersonCost", {{"amountPerHour", D("20")}, {"startDateUTC", when(2012, 3, 1)}, {"endDateUTC", when(2012, 3, 31)}});
    save();
    // The 20-per-hour rate runs from Mar 1 to Mar 31, so 3 hours on Mar 5 cost 60. Apr 1 is
    // outside that range and gives 0, but its row is still kept.
    EXPECT_EQ(processRows("SELECT '2012-03-05', 'X', 3 UNION ALL SELECT '2012-04-01', 'X', 3", false, true),
              (ValueTable{{"X", {{"2012-03-05", 60.f}, {"2012-04-01", 0.f}}}}));
}

TEST_F(ChartSeriesTest, PreparedSeriesAsJson)
{
    RecordPtr math = course("Math"), art = course("Art");
    hours(math, dayAt(2012, 3, 5), 2);
    hours(art, dayAt(2012, 3, 5), 1.5);
    hours(art, dayAt(2012, 3, 6), 0.1);
    save();
    ChartDatabase db;
    ASSERT_TRUE(db.open(store->path()));
    const ChartSeries s = prepareChartSeries({TypeTime, GroupCourse}, dayAt(2012, 3, 5), dayAt(2012, 3, 7),
                                             Step::day(), db.handle());
    // Art sorts first, so its stacked value on Mar 5 is 1.5 + 2 = 3.5. Mar 7 is listed in the
    // dates even though no value falls on it.
    EXPECT_EQ(seriesToJson(s), nlohmann::json::parse(R"({
        "dates": ["2012-03-05T00:00:00Z", "2012-03-06T00:00:00Z", "2012-03-07T00:00:00Z"],
        "dateStrings": ["2012-03-05", "2012-03-06", "2012-03-07"],
        "groupNames": ["Art", "Math"],
        "valuesByDate": {"Art": {"2012-03-05": 1.5, "2012-03-06": 0.1}, "Math": {"2012-03-05": 2}},
        "stackedValuesByDate": {"Art": {"2012-03-05": 3.5, "2012-03-06": 0.1}, "Math": {"2012-03-05": 2}},
        "totalValueByDate": {"2012-03-05": 3.5, "2012-03-06": 0.1},
        "maxValue": 3.5})"));
}

TEST_F(ChartSeriesTest, TimelineSumsEntriesPerCourseAndDay)
{
    RecordPtr math = course("Math");
    RecordPtr nameless = make("Project", {});
    std::vector<RecordPtr> entries = {hours(math, dayAt(2012, 3, 5), 2), hours(math, dayAt(2012, 3, 5), 1),
                                      hours(nameless, dayAt(2012, 3, 5), 9), expense(math, dayAt(2012, 3, 6), "12.5")};
    save();
    // Math's two entries on Mar 5 sum to 3. The nameless project's 9 hours and the expense do not
    // appear in the time series, and no totals are made.
    const ChartSeries time = prepareTimelineSeries(TypeTime, entries, dayAt(2012, 3, 5), dayAt(2012, 3, 6), Step::day());
    EXPECT_EQ(time.dateStrings, (std::vector<std::string>{"2012-03-05", "2012-03-06"}));
    EXPECT_EQ(*time.valuesByDate, (ValueTable{{"Math", {{"2012-03-05", 3.f}}}}));
    EXPECT_FALSE(time.totalValueByDate);
    const ChartSeries money = prepareTimelineSeries(TypeMoney, entries, dayAt(2012, 3, 5), dayAt(2012, 3, 6), Step::day());
    // The money series takes only the expense's 12.5, which also becomes maxValue.
    EXPECT_EQ(*money.valuesByDate, (ValueTable{{"Math", {{"2012-03-06", 12.5f}}}}));
    EXPECT_EQ(money.maxValue, 12.5f);
}

} // namespace zorv::reports_test
