/*
 * Tests for CSV output: how fields are escaped, how the delimiter follows the locale's decimal
 * separator, how selected columns come out in a fixed order whatever order they are chosen in, how
 * every kind of entry fills its cells, how files are written, and how tag names are read.
 * CsvTest::csv builds options holding only the chosen columns and passes them with the entries to
 * arrayToCSVString.
 */
#include "reports/csv_export.h"
#include "reports_fixture.h"

#include <fstream>
#include <sstream>

namespace zorv::reports_test {
using namespace zorv::reports;

TEST(CsvFields, Escaping)
{
    // A field is enclosed in quotes when it holds a comma, semicolon, double quote or newline, and
    // inner quotes are doubled. A lone carriage return and an empty string pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"Lunch, then meeting", "\"Lunch, then meeting\""},
        {"Lunch; then meeting", "\"Lunch; then meeting\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"carriage\rreturn", "carriage\rreturn"},
        {"12,50 €", "\"12,50 €\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(escapeCsvField(in), out) << in;
    // An empty row is just the newline. A trailing empty field still leaves the delimiter before
    // it.
    EXPECT_EQ(csvRow({}, ','), "\n");
    EXPECT_EQ(csvRow({"a", "b;c", ""}, ';'), "a;\"b;c\";\n");
}

TEST(CsvFields, DelimiterFollowsTheDecimalSeparator)
{
    // Locales that write decimals with a comma get semicolons. The locale is cleared after the
    // loop so other tests see the default.
    const std::pair<const char*, char> cases[] = {{"en_US", ','}, {"de_DE", ';'}, {"fr_FR", ';'}, {"en_GB", ','}};
    for (const auto& [locale, delimiter] : cases) {
        ModelFormatters::setLocaleForTesting(locale);
        EXPECT_EQ(bestPlatformDelimiter(), delimiter) << locale;
    }
    ModelFormatters::setLocaleForTesting(std::nullopt);
}

class CsvTest : public ReportsFixture {
protected:
    std::string csv(std::set<int> columns, const std::vector<RecordPtr>& entries)
    {
        ExportOptions o;
        o.selectedColumns = std::move(columns);
        return arrayToCSVString(o, entries);
    }
};

TEST_F(CsvTest, SelectedColumnsInTheirFixedOrder)
{
    make("PersonCost", {{"amountPerHour", D("20")}});
    RecordPtr math = course("Math");
    RecordPtr e = hours(math, dayAt(2012, 3, 5), 2.5);
    e->setValue("desc", S("Lunch, then \"meeting\""));
    save();
    // Whatever order the ids come in, the headers follow the fixed column order. 2.5 hours show as
    // 2:30 and cost 2.5 × 20 = $50.00.
    EXPECT_EQ(csv({17, 9, 0}, {e}), "Date,Value,Hours Cost\n\"Mar 5, 2012\",2:30,$50.00\n");
    EXPECT_EQ(csv({4, 16, 1}, {e}), "Course,Description,Billable\nMath,\"Lunch, then \"\"meeting\"\"\",1\n");
    // With no columns selected, the header and each of the two entries become empty lines.
    EXPECT_EQ(csv({}, {e, e}), "\n\n\n");
    // With no entries, the header line is still written.
    EXPECT_EQ(csv({0, 9}, {}), "Date,Value\n");
}

TEST_F(CsvTest, EveryKindOfEntry)
{
    RecordPtr client = make("Client", {{"name", S("Uni")}});
    RecordPtr math = course("Math");
    math->setValue("code", S("M1"));
    math->setLink("relatedClient", client);
    RecordPtr t = task(math, "Ex");
    t->setValue("code", S("E1"));
    RecordPtr income = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(1))}, {"amountPerUnit", D("100")}});
    income->setLink("relatedProject", math);
    RecordPtr a = tag("A");

    RecordPtr time = hours(math, dayAt(2012, 3, 5), 1, false, t);
    RecordPtr zero = expense(math, dayAt(2012, 3, 6), "0");
    zero->setValue("nonBillable", Value(true));
    RecordPtr event = make("LogEvent", {{"desc", S("Exam"), }, {"dateUTC", when(2012, 3, 7)}});
    event->setLink("relatedProject", math);
    event->setLink("relatedTask", t);
    event->addLinked("relatedTags", a);
    RecordPtr fixed = make("FixedIncome", {{"amount", D("50")}, {"dateUTC", when(2012, 3, 8)}});
    save();

    std::set<int> all;
    // Going up to ColumnCount yields the nineteen headers below, including two that are both named
    // Code.
    for (int c = 0; c < ColumnCount; ++c)
        all.insert(c);
    // The zero-amount non-billable expense shows Billable 0, $0.00 and a 0% tax rate. The event
    // shows its tag but no billable flag. The fixed income has no project and fills only Date and
    // Income.
    const std::string text = csv(all, {time, zero, event, fixed});
    EXPECT_EQ(text,
              "Date,Client,Course,Code,Task,Code,Description,Tags,Billable,Kilometers,Start Mileage,End Mileage,"
              "Pre-Tax Value,Tax Rate,Start Time,End Time,Value,Hours Cost,Income\n"
              "\"Mar 5, 2012\",Uni,Math,M1,Ex,E1,,,1,,,,,,,,1:00,$0.00,\n"
              "\"Mar 6, 2012\",Uni,Math,M1,,,,,0,,,,$0.00,0%,,,,,\n" // no tax rate is no tax
              "\"Mar 7, 2012\",Uni,Math,M1,Ex,E1,Exam,A,,,,,,,,,,,\n"
              "\"Mar 8, 2012\",,,,,,,,,,,,,,,,,,$50.00\n");
}

TEST_F(CsvTest, DecimalCommaLocaleUsesSemicolonsAndWritesWithoutBom)
{
    ModelFormatters::setLocaleForTesting("de_DE");
    RecordPtr math = course("Math");
    RecordPtr e = expense(math, dayAt(2012, 3, 5), "12.5");
    e->setValue("desc", S("Mensa; Kaffee"));
    save();
    ExportOptions o;
    o.selectedColumns = {4, 9};
    const auto path = std::filesystem::path(folder) / "r.csv";
    // Under de_DE the delimiter is a semicolon and the amount uses a decimal comma and a no-break
    // space. The file begins directly with the header bytes.
    ASSERT_TRUE(exportToCSV(o, {e}, path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A comma is enclosed whichever delimiter is in use.
    EXPECT_EQ(bytes.str(), "Description;Value\n\"Mensa; Kaffee\";\"12,50\xC2\xA0\xE2\x82\xAC\"\n");
}

TEST_F(CsvTest, TagNamesReadForAllEntriesAtOnceOrFromUnsavedEntries)
{
    RecordPtr math = course("Math");
    RecordPtr b = tag("b"), a = tag("a"), gone = tag("gone");
    // The deleted tag "gone" does not appear in the output, though it is linked.
    gone->setValue("entityDeleted", Value(true));
    RecordPtr time = hours(math, dayAt(2012, 3, 5), 1);
    for (const auto& t : {a, gone, b})
        time->addLinked("relatedTags", t);
    RecordPtr cost = expense(math, dayAt(2012, 3, 6), "4");
    cost->addLinked("relatedTags", a);
    RecordPtr event = make("LogEvent", {{"desc", S("Exam")}, {"dateUTC", when(2012, 3, 7)}});
    event->addLinked("relatedTags", b);
    RecordPtr untagged = hours(math, dayAt(2012, 3, 8), 2);
    save();

    ExportHelper helper;
    ExportOptions o = helper.defaultExportOptions();
    o.selectedColumns = {ColDate, ColDescription, ColTags, ColValue};
    helper.processOptionResults(o);
    // Reading through a new context shows what csvReport finds from saved data alone, not from
    // links held in memory.
    ObjectContext fresh(store);
    const std::string expected = "Date,Description,Tags,Value\n"
                                 "\"Mar 5, 2012\",,\"b, a\",1:00\n"
                                 "\"Mar 6, 2012\",,a,$4.00\n"
                                 "\"Mar 7, 2012\",Exam,b,\n"
                                 "\"Mar 8, 2012\",,,2:00\n";
    EXPECT_EQ(csvReport(helper, fresh), expected);
    // Unsaved tag links are known to the entries only.
    untagged->addLinked("relatedTags", a);
    // The link added after the save shows up only when the in-memory entry is passed to
    // arrayToCSVString directly.
    EXPECT_EQ(arrayToCSVString(o, {untagged}), "Date,Description,Tags,Value\n\"Mar 8, 2012\",,a,2:00\n");
}

} // namespace zorv::reports_test
