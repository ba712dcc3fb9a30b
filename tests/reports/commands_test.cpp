/*
 * Tests for the command layer, which checks chart and report requests against the store at a given
 * path and returns chart JSON or CSV bytes. Dates out of order, an unknown entity, an unknown
 * column and a missing store are each shown to throw. A CSV report also writes its chosen options
 * back to the settings and names its file.
 */
#include "reports/commands.h"
#include "reports_fixture.h"

#include "shell/settings_keys.h"

namespace zorv::reports_test {
using namespace zorv::reports;

class CommandsTest : public ReportsFixture {};

TEST_F(CommandsTest, ChartOfAnEntity)
{
    RecordPtr math = course("Math"), art = course("Art");
    // Only Math's hours, grouped by task under "Ex", should appear once the chart is filtered to
    // Math. Art's hour is left out.
    hours(math, dayAt(2012, 3, 5), 2, false, task(math, "Ex"));
    hours(art, dayAt(2012, 3, 5), 1);
    save();
    ChartCommand c;
    c.storePath = store->path();
    c.group = GroupTask;
    c.step = Step::month();
    c.from = dayAt(2012, 3, 1);
    // Monthly steps from Mar 1 to Apr 1 give the two date strings 2012-03 and 2012-04.
    c.to = dayAt(2012, 4, 1);
    c.entityURI = math->uri();
    c.filter = FilterCourse;
    const auto json = chartSeriesJson(c);
    EXPECT_EQ(json["dateStrings"], nlohmann::json({"2012-03", "2012-04"}));
    EXPECT_EQ(json["valuesByDate"], nlohmann::json::parse(R"({"Ex": {"2012-03": 2}})"));
    EXPECT_EQ(json["maxValue"], 2);
}

TEST_F(CommandsTest, BadChartInput)
{
    ChartCommand c;
    c.storePath = store->path();
    c.from = dayAt(2012, 3, 2);
    // An end before the start is rejected as bad input.
    c.to = dayAt(2012, 3, 1);
    EXPECT_THROW(chartSeries(c), std::invalid_argument);
    c.to = c.from;
    // An entity URI the store does not hold, combined with a course filter, is also bad input.
    c.entityURI = "x-coredata://X/Project/pz";
    c.filter = FilterCourse;
    EXPECT_THROW(chartSeries(c), std::invalid_argument);
    c.entityURI.reset();
    c.filter.reset();
    // A missing store file throws runtime_error rather than invalid_argument.
    c.storePath = folder + "/missing.sqlite";
    EXPECT_THROW(chartSeries(c), std::runtime_error);
}

TEST_F(CommandsTest, CsvReportStoresTheChosenOptions)
{
    RecordPtr math = course("Math");
    hours(math, dayAt(2012, 3, 5), 2)->setValue("desc", S("a"));
    hours(math, dayAt(2012, 4, 5), 1)->setValue("desc", S("b"));
    save();
    ExportHelper helper;
    ReportCommand c;
    c.from = dayAt(2012, 3, 1);
    c.to = dayAt(2012, 3, 31);
    // Columns 0 and 4 give the Date and Description headers. The April entry falls outside the
    // range.
    c.columns = std::set<int>{0, 4};
    c.expenses = false;
    EXPECT_EQ(reportBytes(c, *main, helper), "Date,Description\n\"Mar 5, 2012\",a\n");
    EXPECT_EQ(helper.fileName(), "March 2012.csv");
    // Setting expenses to false is written back to the shared settings.
    EXPECT_FALSE(SettingsStore::shared().boolValue(settings_keys::ExportIncludeExpenses));

    ReportCommand all;
    all.entityURI = math->uri();
    // With no dates but an entity, both months appear and the file is named after the entity
    // instead of a month.
    EXPECT_EQ(reportBytes(all, *main, helper), "Date,Description\n\"Mar 5, 2012\",a\n\"Apr 5, 2012\",b\n");
    EXPECT_EQ(helper.fileName(), "Math.csv");

    ReportCommand bad;
    // There are 19 columns, so 19 is past the last column.
    bad.columns = std::set<int>{19};
    EXPECT_THROW(reportBytes(bad, *main, helper), std::invalid_argument);
    bad = {};
    bad.from = dayAt(2012, 3, 2);
    bad.to = dayAt(2012, 3, 1);
    EXPECT_THROW(reportBytes(bad, *main, helper), std::invalid_argument);
    bad = {};
    bad.entityURI = "x-coredata://nothing/Project/p99";
    EXPECT_THROW(reportBytes(bad, *main, helper), std::invalid_argument);
}

} // namespace zorv::reports_test
