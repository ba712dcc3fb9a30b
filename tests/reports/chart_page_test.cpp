/*
 * Tests chart paging: pagePeriod turns a base instant, criteria, offset and column count into a
 * page's first and last period, and barHitAt with barHitLines find the stacked segment under a
 * point and the two lines it shows.
 */
#include "reports/chart_page.h"
#include "reports_fixture.h"

namespace zorv::reports_test {
using namespace zorv::reports;

TEST(ChartPage, PeriodsOfPages)
{
    // In these cases the end is the base's period moved back offset steps, and from lies columns −
    // 1 steps before it: criteria 2 from 31 March 2012 with offset 2 ends in January, and six
    // columns start in August 2011. Zero or one column gives from equal to end.
    struct Case {
        Instant base;
        int criteria, offset, columns;
        Instant from, end;
    } cases[] = {
        // A Sunday: the weekly page ends with the week starting the next day.
        {dayAt(2012, 3, 4, 15), 1, 0, 8, dayAt(2012, 1, 16), dayAt(2012, 3, 5)},
        {dayAt(2012, 3, 7), 1, 0, 1, dayAt(2012, 3, 5), dayAt(2012, 3, 5)},
        {dayAt(2012, 3, 7), 0, 0, 14, dayAt(2012, 2, 23), dayAt(2012, 3, 7)},
        {dayAt(2012, 3, 31), 2, 2, 6, dayAt(2011, 8, 1), dayAt(2012, 1, 1)},
        {dayAt(2012, 3, 31), 2, 2, 0, dayAt(2012, 1, 1), dayAt(2012, 1, 1)},
        {dayAt(2012, 5, 20), 3, 0, 4, dayAt(2011, 8, 1), dayAt(2012, 5, 1)},
        {dayAt(2012, 5, 20), 4, 1, 0, dayAt(2011, 1, 1), dayAt(2011, 1, 1)},
    };
    for (const auto& c : cases) {
        const PagePeriod p = pagePeriod(c.base, c.criteria, c.offset, c.columns);
        EXPECT_EQ(utcDayString(p.from), utcDayString(c.from)) << utcDayString(c.base) << " " << c.criteria;
        EXPECT_EQ(utcDayString(p.end), utcDayString(c.end)) << utcDayString(c.base) << " " << c.criteria;
    }
    EXPECT_EQ(periodKey(pagePeriod(dayAt(2012, 3, 31), 2, 2, 0).end, Step::month()), "2012-01");
}

class ChartPageTest : public ReportsFixture {};

TEST_F(ChartPageTest, TappingASegmentOfAStack)
{
    ChartSeries s;
    s.dates = {dayAt(2012, 3, 1)};
    s.dateStrings = {"2012-03-01"};
    s.valuesByDate = ValueTable{{"Alpha", {{"2012-03-01", 3.f}}}, {"Beta", {{"2012-03-01", 2.f}}}};
    stackSeries(s, true);
    // Beta is at the bottom (0..2), Alpha on top (2..5).
    auto top = barHitAt(s, 1.2, 4.5);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->group, "Alpha");
    EXPECT_EQ(top->value, 3.f);
    // value is the hit segment's own amount, total the whole stack's.
    EXPECT_EQ(top->total, 5.f);
    EXPECT_EQ(barHitLines(*top, TypeTime, GroupCourse), (std::pair<std::string, std::string>{"3:00 of 5:00", "Alpha"}));
    EXPECT_EQ(barHitAt(s, 1, 1)->group, "Beta");
    EXPECT_EQ(barHitLines(*barHitAt(s, 1, 1), TypeMoney, GroupBillability).second, "Non billable");
    // The stack tops out at 5 and its one bar sits at x 1, so a point above it, or at x 0 or 2,
    // hits nothing.
    EXPECT_FALSE(barHitAt(s, 1, 5.5));
    EXPECT_FALSE(barHitAt(s, 0, 1));
    EXPECT_FALSE(barHitAt(s, 2, 1));
}

} // namespace zorv::reports_test
