/*
 * Tests the chart query layer against SQLite. periodKey formats the key of the period holding an
 * instant; chartQuery and entityChartQuery build SQL whose first column is that same key as an
 * expression; prepareQuery binds a range; runChartQuery folds the rows into a ValueTable of group,
 * period key and value. ChartRunTest saves records built through the fixture and opens the saved
 * file for each run.
 */
#include "reports/chart_query.h"
#include "reports_fixture.h"

#include <sqlite3.h>

#include <cstdio>

namespace zorv::reports_test {
using namespace zorv::reports;

TEST(PeriodKeys, FormatterKeysOfEveryStep)
{
    // Week keys follow ISO weeks: 31 December 2012 is in 2013-01 and 1 January 2012 in 2011-52.
    // Quarter keys are the year, '-0' and the quarter. A Step given by fields that matches none of
    // the named steps keys by day here.
    struct Case {
        Instant at;
        Step step;
        const char* key;
    } cases[] = {
        {dayAt(2012, 3, 5, 23), Step::day(), "2012-03-05"},
        {dayAt(2012, 2, 14), Step::quarter(), "2012-01"},
        {dayAt(2012, 11, 30), Step::quarter(), "2012-04"},
        {dayAt(2012, 11, 30), Step::month(), "2012-11"},
        {dayAt(2012, 11, 30), Step::year(), "2012"},
        {dayAt(2013, 1, 1), Step::week(), "2013-01"},
        {dayAt(2013, 1, 7), Step::week(), "2013-02"},
        {dayAt(2012, 12, 31), Step::week(), "2013-01"},
        {dayAt(2012, 1, 1), Step::week(), "2011-52"},
        {dayAt(2015, 12, 31), Step::week(), "2015-53"},
        {dayAt(2012, 3, 5), Step{0, 0, 0, 3}, "2012-03-05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(periodKey(c.at, c.step), c.key) << c.key;
}

TEST(PeriodKeys, SqlExpressionsAgreeWithFormatterForEveryDayOfSeveralYears)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (Step step : {Step::day(), Step::month(), Step::quarter(), Step::year()}) {
        // The select list of the chart query over a one-row table standing for the entries.
        std::string sql = chartQuery(step, TypeTime, GroupBillability, false, true);
        // Skips the seven characters of "SELECT " and cuts at ", a.znonbillable", the group column
        // billability grouping puts after the key, leaving the key expression alone.
        const std::string key = sql.substr(7, sql.find(", a.znonbillable") - 7);
        sqlite3_stmt* st = nullptr;
        // The one-row subquery names the bound value zdateutc under alias a, so the expression
        // reads it as it would an entry's column.
        ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT " + key + " FROM (SELECT ? AS zdateutc) a").c_str(), -1, &st, nullptr),
                  SQLITE_OK);
        for (Instant day = dayAt(2011, 12, 1); day < dayAt(2014, 1, 15); day += 86400) {
            // Each day is also tried eleven hours before and after; all three instants must give
            // the formatter's key for the day itself.
            for (int hour : {-11, 0, 11}) {
                sqlite3_bind_double(st, 1, day + hour * 3600.0);
                ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
                EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), periodKey(day, step));
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

TEST(PeriodKeys, PeriodBoundsAndStepRecognition)
{
    // Weeks run Monday to Sunday, so 3 January 2013 lies in the week from 31 December 2012 to 6
    // January.
    EXPECT_EQ(periodFirstDay(dayAt(2013, 1, 3), Period::Week), dayAt(2012, 12, 31));
    EXPECT_EQ(periodLastDay(dayAt(2013, 1, 3), Period::Week), dayAt(2013, 1, 6));
    EXPECT_EQ(periodFirstDay(dayAt(2012, 2, 29), Period::Quarter), dayAt(2012, 1, 1));
    EXPECT_EQ(periodLastDay(dayAt(2012, 11, 2), Period::Quarter), dayAt(2012, 12, 31));
    EXPECT_EQ(periodLastDay(dayAt(2012, 2, 2), Period::Month), dayAt(2012, 2, 29));
    EXPECT_EQ(periodLastDay(dayAt(2012, 2, 2), Period::Year), dayAt(2012, 12, 31));
    EXPECT_EQ(periodOf(Step{1, 1, 1, 0}), Period::Week);
    EXPECT_EQ(periodOf(Step{1, 3, 0, 0}), Period::Quarter);
    EXPECT_EQ(periodOf(Step{2, 0, 0, 0}), Period::Day);
}

TEST(ChartSql, TemplateWithItsPieces)
{
    // The key expression appears in the select list, in both range bounds and in GROUP BY. Time
    // sums a.zhours from ztimeentry joined to its project, and rows flagged deleted are left out.
    EXPECT_EQ(chartQuery(Step::day(), TypeTime, GroupCourse, false, true),
              "SELECT strftime('%Y-%m-%d', a.zdateutc + 978307200 + 43200, 'unixepoch'), p.zname, sum(a.zhours), "
              "a.zrelatedproject FROM ztimeentry a INNER JOIN zproject p ON a.zrelatedproject = p.z_pk  WHERE  "
              "a.zentitydeleted = 0 and strftime('%Y-%m-%d', a.zdateutc + 978307200 + 43200, 'unixepoch') >= ? and "
              "strftime('%Y-%m-%d', a.zdateutc + 978307200 + 43200, 'unixepoch') <= ? GROUP BY strftime('%Y-%m-%d', "
              "a.zdateutc + 978307200 + 43200, 'unixepoch'), p.zname, a.zrelatedproject");
    // Here expenses join tags through the entry's task and name each group by group_concat of the
    // tag names, one group per task; the false last argument adds a.znonbillable = 0, so only
    // billable rows count.
    EXPECT_EQ(chartQuery(Step::year(), TypeMoney, GroupTask, true, false),
              "SELECT strftime('%Y', a.zdateutc + 978307200 + 43200, 'unixepoch'), group_concat(t.zname), "
              "sum(a.zamount) FROM zexpense a LEFT JOIN z_10relatedtasks r ON a.zrelatedtask = r.z_11relatedtasks "
              "LEFT JOIN ztag t ON r.z_10relatedtags4 = t.z_pk WHERE a.znonbillable = 0 AND  a.zentitydeleted = 0 and "
              "strftime('%Y', a.zdateutc + 978307200 + 43200, 'unixepoch') >= ? and strftime('%Y', a.zdateutc + "
              "978307200 + 43200, 'unixepoch') <= ? GROUP BY strftime('%Y', a.zdateutc + 978307200 + 43200, "
              "'unixepoch'), a.zrelatedtask");
    const std::string quarter = "strftime('%Y', a.zdateutc + 978307200 + 43200, 'unixepoch')  || '-0' || "
                                "((strftime('%m', a.zdateutc + 978307200 + 43200, 'unixepoch') - 1) / 3 + 1)";
    // The quarter number is (month − 1) / 3 + 1, so November gives 2012-04. Fixed income grouped
    // by billability has the constant group '0'.
    EXPECT_EQ(chartQuery(Step::quarter(), TypeIncome, GroupBillability, false, true),
              "SELECT " + quarter + ", '0', sum(a.zamount) FROM zfixedincome a  WHERE  a.zentitydeleted = 0 and " +
                  quarter + " >= ? and " + quarter + " <= ? GROUP BY " + quarter + ", '0'");
}

TEST(ChartSql, EntityFilters)
{
    const Step m = Step::month();
    // Each filter puts its condition at the head of WHERE: a course tests a.zrelatedproject, a
    // client the project's zrelatedclient, a task a.zrelatedtask. A tag joins a link table, which
    // differs for time entries and expenses.
    struct Case {
        std::string sql;
        std::vector<std::string> contains;
    } cases[] = {
        {entityChartQuery(m, TypeTime, GroupTask, false, FilterCourse, 7, true),
         {", t.zname, sum", "LEFT JOIN ztask t ON a.zrelatedtask = t.z_pk", "WHERE a.zrelatedproject = 7 AND  a.z"}},
        {entityChartQuery(m, TypeTime, GroupCourse, false, FilterClient, 8, true),
         {"WHERE p.zrelatedclient = 8 AND ", "GROUP BY strftime('%Y-%m', a.zdateutc + 978307200 + 43200, "
                                             "'unixepoch'), p.zname"}},
        {entityChartQuery(m, TypeMoney, GroupBillability, false, FilterTask, 9, false),
         {"WHERE a.zrelatedtask = 9 AND a.znonbillable = 0 AND  a.z"}},
        {entityChartQuery(m, TypeTime, GroupCourse, false, FilterTag, 3, true),
         {"INNER JOIN z_10relatedtimeentries r ON r.z_14relatedtimeentries = a.z_pk  WHERE r.z_10relatedtags5 = 3 AND "}},
        {entityChartQuery(m, TypeMoney, GroupCourse, false, FilterTag, 3, true),
         {"INNER JOIN z_3relatedtags r ON r.z_3relatedexpenses = a.z_pk  WHERE r.z_10relatedtags1 = 3 AND "}},
        {entityChartQuery(m, TypeTime, GroupCourse, true, FilterClient, 8, true),
         {"FROM ztimeentry a INNER JOIN zproject p ON a.zrelatedproject = p.z_pk LEFT JOIN z_8relatedtags r",
          "WHERE p.zrelatedclient = 8 AND "}},
        {entityChartQuery(m, TypeTime, GroupCourse, false, FilterCourse, 7, true), {"WHERE  a.zentitydeleted"}},
    };
    for (const auto& c : cases)
        for (const auto& piece : c.contains)
            EXPECT_NE(c.sql.find(piece), std::string::npos) << c.sql << "\n  lacks: " << piece;
}

TEST(ChartSql, PrimaryKeyOfURI)
{
    // The key is the number after the final "p"; no digits, or any text after them, gives nullopt.
    EXPECT_EQ(primaryKeyOfURI("x-coredata://ABC/Project/p12"), 12);
    EXPECT_EQ(primaryKeyOfURI("x-coredata://ABC/Tag/p"), std::nullopt);
    EXPECT_EQ(primaryKeyOfURI("x-coredata://ABC/Tag/p1; DROP TABLE ztag"), std::nullopt);
}

class ChartRunTest : public ReportsFixture {
protected:
    // Each call opens the file the fixture saved to anew and runs the criteria over it.
    std::optional<ValueTable> run(ChartCriteria c, Instant from, Instant to, Step step)
    {
        ChartDatabase db;
        EXPECT_TRUE(db.open(store->path()));
        return runChartQuery(c, from, to, step, db.handle());
    }
};

TEST_F(ChartRunTest, DayStepKeysEntriesOnTheirUtcDayAndSkipsDeletedOnes)
{
    RecordPtr p = course("Math");
    // The 1.5 hours at 22:00 on 4 March and the 2 hours at 05:00 on 5 March both key to 5 March.
    // The deleted 4 hours are skipped and 7 March lies past the range, so there is one row of 3.5.
    hours(p, dayAt(2012, 3, 4, 22), 1.5);
    hours(p, dayAt(2012, 3, 5, 5), 2);
    hours(p, dayAt(2012, 3, 5), 4)->setValue("entityDeleted", true);
    hours(p, dayAt(2012, 3, 7), 1);
    save();

    ChartDatabase db;
    ASSERT_TRUE(db.open(store->path()));
    sqlite3_stmt* st = prepareQuery(chartQuery(Step::day(), TypeTime, GroupCourse, false, true), dayAt(2012, 3, 1),
                                    dayAt(2012, 3, 6), Step::day(), db.handle());
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The columns are key, group name, sum and the project's primary key.
    EXPECT_EQ(sqlite3_column_count(st), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2012-03-05");
    EXPECT_DOUBLE_EQ(sqlite3_column_double(st, 2), 3.5);
    EXPECT_EQ(sqlite3_column_int64(st, 3), p->objectID().pk);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);

    auto monthly = run({TypeTime, GroupCourse}, dayAt(2012, 3, 1), dayAt(2012, 3, 31), Step::month());
    ASSERT_TRUE(monthly);
    // The month total adds the 7 March hour: 1.5 + 2 + 1 = 4.5.
    EXPECT_EQ(*monthly, (ValueTable{{"Math", {{"2012-03", 4.5f}}}}));
}

TEST_F(ChartRunTest, WeeklyChartsUseIsoWeeks)
{
    RecordPtr p = course("Math");
    // 31 December 2012 and 6 January 2013 share week 2013-01 (1 + 2 = 3), and 7 January opens
    // 2013-02. 30 December belongs to 2012-52. The range counts the whole of its first week, 31
    // December included.
    hours(p, dayAt(2012, 12, 31), 1);
    hours(p, dayAt(2013, 1, 6), 2);
    hours(p, dayAt(2013, 1, 7), 4);
    hours(p, dayAt(2012, 12, 30), 8);
    save();
    auto table = run({TypeTime, GroupCourse}, dayAt(2013, 1, 1), dayAt(2013, 1, 8), Step::week());
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (ValueTable{{"Math", {{"2013-01", 3.f}, {"2013-02", 4.f}}}}));
}

TEST_F(ChartRunTest, EntityChartOfACourseWithTagsCountsEachEntryOnce)
{
    RecordPtr math = course("Math");
    RecordPtr art = course("Art");
    RecordPtr a = tag("A"), b = tag("B");
    math->addLinked("relatedTags", b);
    math->addLinked("relatedTags", a);
    hours(math, dayAt(2012, 3, 5), 2, false, task(math, "Homework"));
    hours(math, dayAt(2012, 3, 6), 3, true);
    hours(art, dayAt(2012, 3, 5), 5);
    save();
    ChartCriteria c{TypeTime, GroupCourse, true, FilterClient, 0};
    // Grouping by the course's tags names Math's group A,B and counts its 2 and 3 hours once each
    // (5), not once per tag. Art has no tags and falls under noneGroupName. A one-day range with a
    // month step covers all of March.
    auto all = run({TypeTime, GroupCourse, true}, dayAt(2012, 3, 1), dayAt(2012, 3, 1), Step::month());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (ValueTable{{"A,B", {{"2012-03", 5.f}}}, {noneGroupName(), {{"2012-03", 5.f}}}}));

    c = {TypeTime, GroupTask, false, FilterCourse, math->objectID().pk};
    auto byTask = run(c, dayAt(2012, 3, 1), dayAt(2012, 3, 1), Step::month());
    ASSERT_TRUE(byTask);
    // Within Math by task, the Homework entry gives 2 and the entry without a task gives 3.
    EXPECT_EQ(*byTask, (ValueTable{{"Homework", {{"2012-03", 2.f}}}, {noneGroupName(), {{"2012-03", 3.f}}}}));

    c = {TypeTime, GroupCourse, false, FilterTag, a->objectID().pk};
    hours(art, dayAt(2012, 3, 9), 1)->addLinked("relatedTags", a);
    save();
    auto byTag = run(c, dayAt(2012, 3, 1), dayAt(2012, 3, 1), Step::month());
    ASSERT_TRUE(byTag);
    // A tag filter matches the entries' own tags: only Art's 1-hour entry tagged A counts, not
    // Math's entries, though the Math course carries A.
    EXPECT_EQ(*byTag, (ValueTable{{"Art", {{"2012-03", 1.f}}}}));
}

TEST_F(ChartRunTest, PricedTypes)
{
    RecordPtr p = course("Math");
    make("PersonCost", {{"amountPerHour", D("20")}, {"startDateUTC", when(2012, 1, 1)}});
    RecordPtr daily = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(1))},
                                              {"amountPerUnit", D("100")}, {"startDateUTC", when(2012, 1, 1)}});
    daily->setLink("relatedProject", p);
    RecordPtr t1 = task(p, "T1"), t2 = task(p, "T2");
    hours(p, dayAt(2011, 12, 31), 7);               // before the chart
    hours(p, dayAt(2012, 1, 1), 3, false, t1);       // first day
    hours(p, dayAt(2012, 1, 1), 1, false, t2);       // same course and day: paid once
    hours(p, dayAt(2012, 3, 31), 2, true, t1);       // last day, non-billable
    expense(p, dayAt(2012, 2, 10), "15");
    expense(p, dayAt(2012, 4, 1), "1000");           // after the chart
    make("FixedIncome", {{"amount", D("50")}, {"dateUTC", when(2012, 2, 1)}})->setLink("relatedProject", p);
    make("FixedIncome", {{"amount", D("70")}, {"dateUTC", when(2012, 2, 1)}}); // no course: not joined
    save();

    // From mid-January to mid-March covers the whole of January to March.
    auto cost = run({TypeTimeAndMoney, GroupTask}, dayAt(2012, 1, 15), dayAt(2012, 3, 15), Step::month());
    ASSERT_TRUE(cost);
    // At 20 per hour, T1 costs 3 × 20 = 60 in January and 2 × 20 = 40 in March, non-billable hours
    // included, and T2 costs 20. The 15 expense counts under noneGroupName, and entries dated
    // outside January to March are left out.
    EXPECT_EQ(*cost, (ValueTable{{"Math T1", {{"2012-01", 60.f}, {"2012-03", 40.f}}},
                                 {"Math T2", {{"2012-01", 20.f}}},
                                 {noneGroupName(), {{"2012-02", 15.f}}}}));

    auto income = run({TypeIncome, GroupTask}, dayAt(2012, 1, 15), dayAt(2012, 3, 15), Step::month());
    ASSERT_TRUE(income);
    // The variable income of 100 is counted once for Math's 1 January, under T1, with T2 at 0. The
    // non-billable March hours earn nothing. The fixed income linked to Math shows 50 under
    // noneGroupName, and the unlinked 70 does not appear.
    EXPECT_EQ(*income, (ValueTable{{"Math T1", {{"2012-01", 100.f}}},
                                   {"Math T2", {{"2012-01", 0.f}}},
                                   {noneGroupName(), {{"2012-02", 50.f}}}}));
}

TEST_F(ChartRunTest, FailuresAndUnknownTypes)
{
    // An unknown type yields an empty table even without a database, while a known type with a
    // null handle yields nullopt.
    EXPECT_EQ(runChartQuery({7, GroupCourse}, 0, 0, Step::day(), nullptr), ValueTable{});
    EXPECT_EQ(runChartQuery({TypeTime, GroupCourse}, 0, 0, Step::day(), nullptr), std::nullopt);

    // A file without the store's tables: the statement is refused.
    const std::string other = folder + "/other.sqlite";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "CREATE TABLE x (y)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ChartDatabase db;
    ASSERT_TRUE(db.open(other));
    // Opening succeeds on a file that lacks the store's tables, but the statement fails to
    // prepare, so the run returns nullopt.
    EXPECT_EQ(runChartQuery({TypeTime, GroupCourse}, 0, 0, Step::day(), db.handle()), std::nullopt);
    // Opening a file inside a folder that does not exist fails.
    EXPECT_FALSE(db.open(folder + "/missing/none.sqlite"));
}

} // namespace zorv::reports_test
