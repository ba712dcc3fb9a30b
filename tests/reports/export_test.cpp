/*
 * Tests for ExportHelper, which turns stored settings into default export options, writes chosen
 * options back, gathers entries by kind, date, billability and entity, computes totals and
 * per-group statistics, and names and writes export files. Options must pass through
 * processOptionResults before entries, statistics, titles or file names are read, and a set entity
 * changes both the columns offered and the grouping used. Report titles come from
 * textDateInterval.
 */
#include "reports/export.h"
#include "reports_fixture.h"

#include "shell/settings_keys.h"

#include <fstream>
#include <sstream>

namespace zorv::reports_test {
using namespace zorv::reports;

TEST(ExportTitle, FromDates)
{
    ModelFormatters::setLocaleForTesting("en_US");
    struct Case {
        std::optional<Instant> start, end;
        std::optional<std::string> title;
    } cases[] = {
        {dayAt(2012, 3, 1), dayAt(2012, 3, 31), "March 2012"},
        {dayAt(2012, 3, 1), dayAt(2012, 4, 2), "March 2012 - April 2012"},
        {dayAt(2012, 3, 1), dayAt(2013, 3, 2), "March 2012 - March 2013"},
        {dayAt(2012, 3, 1), std::nullopt, "March 2012 - ..."},
        {std::nullopt, dayAt(2012, 4, 2), "... - April 2012"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExportHelper::textDateInterval(c.start, c.end), c.title) << c.title.value_or("none");
    ModelFormatters::setLocaleForTesting(std::nullopt);
}

class ExportTest : public ReportsFixture {
protected:
    // Each record becomes "Entity:desc" so that the gathered order and kinds can be compared as
    // strings.
    std::vector<std::string> kinds(const std::vector<RecordPtr>& records)
    {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(r->entityName() + ":" + r->string("desc").value_or(""));
        return out;
    }
    // Every kind, both billabilities, whatever the stored defaults say.
    static ExportOptions everything(ExportHelper& helper, std::optional<Instant> start = {}, std::optional<Instant> end = {})
    {
        ExportOptions o = helper.defaultExportOptions();
        o.includeTime = o.includeExpenses = o.includeMileage = o.includeLogEntries = o.includeFinancials = true;
        o.includeNonBillable = true;
        o.startDate = start;
        o.endDate = end;
        return o;
    }
    std::vector<RecordPtr> gather(ExportHelper& helper, ExportOptions options)
    {
        // Options are applied first because entries reads from the helper's current options.
        helper.processOptionResults(options);
        return helper.entries(*main);
    }
};

TEST_F(ExportTest, DefaultsComeFromTheSettingsAndAreStoredBack)
{
    ExportHelper helper;
    ExportOptions o = helper.defaultExportOptions(dayAt(2012, 3, 1), dayAt(2012, 3, 31));
    EXPECT_TRUE(o.includeDetails && o.includeNonBillable && o.includeTime && o.includeExpenses && o.includeMileage &&
                o.includeLogEntries && o.includeFinancials);
    EXPECT_FALSE(o.includeAttachments);
    EXPECT_EQ(o.startDate, dayAt(2012, 3, 1));
    // Selected columns are the default subset. Columns lists what is offered, in display order.
    EXPECT_EQ(o.selectedColumns, (std::set<int>{0, 1, 3, 4, 9}));
    EXPECT_EQ(o.columns, (std::vector<int>{0, 1, 2, 3, 11, 4, 5, 14, 15, 9}));
    EXPECT_EQ(o.selectedColumnLabels(), (std::vector<std::string>{"Date", "Course", "Task", "Description", "Value"}));

    o.includeTime = false;
    o.includeAttachments = true;
    o.selectedColumns = {0, 9, 17};
    o.headerText = "Top";
    // Processing writes these options to the settings and takes the title from the date range.
    helper.processOptionResults(o);
    EXPECT_EQ(helper.reportTitle(), "March 2012");

    make("PersonCost", {{"amountPerHour", D("20")}});
    save();
    RecordPtr math = course("Math");
    save();
    helper.setEntity(math, "Math");
    // With an entity set, the dates passed in are not applied, and the options changed above come
    // back from the settings.
    const ExportOptions again = helper.defaultExportOptions(dayAt(2012, 3, 1), dayAt(2012, 3, 31));
    EXPECT_FALSE(again.includeTime);
    EXPECT_TRUE(again.includeAttachments);
    EXPECT_EQ(again.selectedColumns, (std::set<int>{0, 9, 17}));
    EXPECT_EQ(again.headerText, "Top");
    EXPECT_EQ(again.footerText, std::nullopt);
    EXPECT_FALSE(again.startDate || again.endDate);
    // Compared with the list offered without an entity, columns 1 and 2 are gone and 17 has been
    // added.
    EXPECT_EQ(again.columns, (std::vector<int>{0, 3, 11, 4, 5, 14, 15, 17, 9}));

    helper.setEntity(task(math, "T"), "T");
    // A task entity also drops columns 3 and 11.
    EXPECT_EQ(helper.defaultExportOptions().columns, (std::vector<int>{0, 4, 5, 14, 15, 17, 9}));

    helper.clearEntity();
    ExportOptions undated = helper.defaultExportOptions();
    helper.processOptionResults(undated);
    // With no entity and no dates, the title falls back to "Report".
    EXPECT_EQ(helper.reportTitle(), "Report");
}

TEST_F(ExportTest, GatheringByKindDatesBillabilityAndEntity)
{
    RecordPtr math = course("Math"), art = course("Art");
    RecordPtr a = tag("A");
    hours(math, dayAt(2012, 3, 2), 1)->setValue("desc", S("t2"));
    hours(math, dayAt(2012, 3, 1), 1, true)->setValue("desc", S("t1-nonbillable"));
    hours(art, dayAt(2012, 3, 3), 1)->setValue("desc", S("t3-art"));
    // The deleted entry must never be gathered.
    hours(math, dayAt(2012, 3, 4), 1)->setValue("entityDeleted", true);
    hours(math, dayAt(2012, 4, 1), 1)->setValue("desc", S("t-april"));
    RecordPtr plain = expense(math, dayAt(2012, 3, 5), "10");
    plain->setValue("desc", S("e-untyped"));
    plain->addLinked("relatedTags", a);
    expense(math, dayAt(2012, 3, 6), "10")->setValue("desc", S("e-typed"));
    RecordPtr miles = expense(math, dayAt(2012, 3, 7), "5");
    miles->setValue("desc", S("e-mileage"));
    miles->setValue("expenseType", Value(std::int64_t(1)));
    RecordPtr ev = make("LogEvent", {{"desc", S("event")}, {"dateUTC", when(2012, 3, 8)}});
    ev->setLink("relatedProject", math);
    RecordPtr fi = make("FixedIncome", {{"desc", S("fixed")}, {"amount", D("50")}, {"dateUTC", when(2012, 3, 9)}});
    fi->setLink("relatedProject", math);
    save();
    // Typed ordinary expenses carry type 0.
    for (auto& e : main->fetchAll(FetchRequest("Expense", Predicate::parse("desc == %@", {"e-typed"}))))
        e->setValue("expenseType", Value(std::int64_t(0)));
    save();

    ExportHelper helper;
    ExportOptions o = everything(helper, dayAt(2012, 3, 1), dayAt(2012, 3, 31));
    // Entries are ordered by kind and then by date, so the non-billable Mar 1 entry comes before
    // t2 even though it was made after it.
    EXPECT_EQ(kinds(gather(helper, o)),
              (std::vector<std::string>{"TimeEntry:t1-nonbillable", "TimeEntry:t2", "TimeEntry:t3-art",
                                        "Expense:e-untyped", "Expense:e-typed", "Expense:e-mileage",
                                        "LogEvent:event", "FixedIncome:fixed"}));

    o.includeNonBillable = false;
    o.includeExpenses = false;
    o.startDate = o.endDate = dayAt(2012, 3, 1);
    // On Mar 1 only the non-billable hour exists, so nothing is left.
    EXPECT_TRUE(gather(helper, o).empty());
    o.startDate = o.endDate = dayAt(2012, 3, 7);
    // The mileage expense still appears with expenses off, so mileage follows its own flag.
    EXPECT_EQ(kinds(gather(helper, o)), (std::vector<std::string>{"Expense:e-mileage"}));

    o = everything(helper, dayAt(2012, 3, 1), dayAt(2012, 3, 31));
    o.includeMileage = false;
    o.includeTime = false;
    o.startDate = dayAt(2012, 3, 6);
    // The Mar 6 start drops the untyped Mar 5 expense, and the mileage flag drops the Mar 7
    // expense.
    EXPECT_EQ(kinds(gather(helper, o)),
              (std::vector<std::string>{"Expense:e-typed", "LogEvent:event", "FixedIncome:fixed"}));

    // A tag as the entity keeps only the entries linked to it. A course keeps only that course's
    // entries.
    helper.setEntity(a, "A");
    o = everything(helper);
    EXPECT_EQ(kinds(gather(helper, o)), (std::vector<std::string>{"Expense:e-untyped"}));
    helper.setEntity(art, "Art");
    EXPECT_EQ(kinds(gather(helper, o)), (std::vector<std::string>{"TimeEntry:t3-art"}));
}

TEST_F(ExportTest, StatisticsGroupAndPriceOnce)
{
    RecordPtr math = course("Math");
    RecordPtr t1 = task(math, "T1"), t2 = task(math, "T2");
    RecordPtr income = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(1))},
                                               {"amountPerUnit", D("100")}});
    income->setLink("relatedProject", math);
    make("PersonCost", {{"amountPerHour", D("20")}});
    std::vector<RecordPtr> entries = {
        hours(math, dayAt(2012, 3, 1), 2, false, t1), hours(math, dayAt(2012, 3, 1), 1.5, false, t2),
        hours(math, dayAt(2012, 3, 1), 1, false), hours(math, dayAt(2012, 3, 2), 1, true, t1),
        expense(math, dayAt(2012, 3, 2), "12.50")};
    RecordPtr fi = make("FixedIncome", {{"amount", D("50")}, {"dateUTC", when(2012, 3, 9)}});
    fi->setLink("relatedProject", math);
    entries.push_back(fi);
    save();

    ExportHelper helper;
    helper.processOptionResults(helper.defaultExportOptions());
    ExportStats byCourse = helper.calculateStats(entries);
    EXPECT_EQ(byCourse.statLabel, "Course");
    EXPECT_EQ(byCourse.statKeys, (std::set<std::string>{"Math"}));
    // 2 + 1.5 + 1 + 1 = 5.5 hours, counting the non-billable hour, and 5.5 × 20 = 110 in time
    // cost.
    EXPECT_EQ(byCourse.totalHours, 5.5f);
    EXPECT_EQ(byCourse.totalTimeCost, dec("110"));
    EXPECT_EQ(byCourse.totalAmount, dec("12.50"));
    EXPECT_EQ(byCourse.incomeStats.at("Math"), dec("150")); // one day paid once, plus the fixed income
    EXPECT_EQ(byCourse.totalIncome, dec("150"));

    helper.setEntity(math, "Math");
    helper.processOptionResults(helper.defaultExportOptions());
    // With a course entity the statistics group by task. Entries without a task fall under the
    // empty key, which sorts first.
    ExportStats byTask = helper.calculateStats(entries);
    EXPECT_EQ(byTask.statLabel, "Task");
    EXPECT_EQ(byTask.sortedStatKeys(), (std::vector<std::string>{"", "T1", "T2"}));
    // Each task with billable hours on Mar 1 shows that day's 100. The empty key's 150 is the 100
    // plus the fixed 50.
    EXPECT_EQ(byTask.incomeStats.at("T1"), dec("100"));
    EXPECT_EQ(byTask.incomeStats.at("T2"), dec("100"));
    EXPECT_EQ(byTask.incomeStats.at(""), dec("150"));
    // T1's time is 2 + 1, counting its non-billable hour. T2's 1.5 hours cost 1.5 × 20 = 30.
    EXPECT_EQ(byTask.timeStats.at("T1"), 3.f);
    EXPECT_EQ(byTask.timeCostStats.at("T2"), dec("30"));

    ExportOptions noMoney = helper.defaultExportOptions();
    noMoney.includeFinancials = false;
    helper.processOptionResults(noMoney);
    ExportStats plain = helper.calculateStats(entries);
    EXPECT_TRUE(plain.timeCostStats.empty());
    // Without financials no time costs are computed, and only the fixed income's 50 is left.
    EXPECT_EQ(plain.totalIncome, dec("50"));
}

TEST_F(ExportTest, FileNamesStayInTheirFolder)
{
    ExportHelper helper;
    RecordPtr p = course("x");
    save();
    struct Case {
        const char* title;
        int format;
        std::optional<std::string> name;
    } cases[] = {
        {"Math 1/2", FormatCSV, "Math 1-2.csv"},
        {"../../etc/passwd", FormatPDF, "..-..-etc-passwd.pdf"},
        {"..", FormatExcel, "...xls"},
        {"Math", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        helper.setEntity(p, c.title);
        ExportOptions o = helper.defaultExportOptions();
        o.format = c.format;
        helper.processOptionResults(o);
        EXPECT_EQ(helper.fileName(), c.name) << c.title;
        if (c.name) {
            auto path = ExportHelper::exportFilenamePath(*c.name, false, folder);
            ASSERT_TRUE(path);
            EXPECT_EQ(path->parent_path(), std::filesystem::path(folder));
        }
    }
    // A name that holds a slash gets no path.
    EXPECT_FALSE(ExportHelper::exportFilenamePath("a/b.csv", false, folder));
    EXPECT_FALSE(ExportHelper::exportFilenamePath("..", true, folder));

    const auto path = *ExportHelper::exportFilenamePath("r.csv", false, folder);
    ASSERT_TRUE(ExportHelper::exportData("a,b\n", path));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "a,b\n");
    // Writing into a folder that does not exist fails and does not create the folder.
    const std::filesystem::path missing = std::filesystem::path(folder) / "none" / "r.csv";
    EXPECT_FALSE(ExportHelper::exportData("x", missing));
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

} // namespace zorv::reports_test
