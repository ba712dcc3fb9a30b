/*
 * Checks the Excel export by writing real .xls workbooks and reading them back through separate
 * Perl readers, so each test compares what an outside parser sees rather than the writer's own
 * bytes. Small helpers run a shell command and collect its output, split the reader script's
 * tab-separated lines into a ReadBook, and compare one cell's type, value and number format.
 * ReadBook holds the sheet name, column widths and cells keyed by row and column. The ExcelTest
 * fixture creates records through ReportsFixture, lets ExportHelper compute the stats, writes the
 * workbook into the fixture folder and returns the book read back from it. The tests then check
 * titles, summary and detail rows, widths, long strings and currency formats at fixed row numbers.
 */
#include "reports/excel_biff.h"
#include "reports/excel_export.h"
#include "reports_fixture.h"

#include <QCryptographicHash>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace zorv::reports_test {
using namespace zorv::reports;

namespace {

// One cell as the reader prints it: type is the reader's kind, such as Text, Numeric or Date;
// value is its raw text; format is the number format string; the last four fields describe its
// font.
struct ReadCell {
    std::string type, value, format, font;
    double height = 0;
    int bold = 0, colour = 0;
};

// What readBack collects. Cells sit in a map ordered by (row, column), so the last entry always
// holds the highest row.
struct ReadBook {
    std::string sheet;
    std::map<int, int> widths; // in pixels
    // The reader reports widths in pixels of a 7-pixel character.
    int width(int column) const { return widths.count(column) ? widths.at(column) : -1; }
    // Converts a width in 1/256 of a character, as the writer sets it, into the pixels the reader
    // reports, rounding half up. For example, 5000 × 7 / 256 = 136.7, which gives 137, and 3000
    // gives 82.
    static int pixels(int width) { return static_cast<int>(0.5 + width * 7 / 256.0); }
    std::map<std::pair<int, int>, ReadCell> cells;
    // A position the reader did not report returns one shared static cell of type "none". Tests
    // can then assert that a cell is absent by its type, without handling a missing key.
    const ReadCell& at(int r, int c) const
    {
        static const ReadCell none{"none"};
        auto it = cells.find({r, c});
        return it == cells.end() ? none : it->second;
    }
    // Returns -1 for an empty book. Otherwise the map orders keys by row first, so its last key
    // carries the highest row.
    int lastRow() const { return cells.empty() ? -1 : cells.rbegin()->first.first; }
};

// Reads all of the command's standard output in 4096-byte chunks until fread returns zero. If
// popen fails, the result is an empty string and no test fails. A non-zero exit status fails the
// current test and prints the command with its output.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
    return out;
}

// Empty fields between two separators are kept, which matters for blank format or font fields:
// "a\t\tb" gives three parts. A trailing separator adds no empty last part, because getline stops
// at the end of input.
std::vector<std::string> split(const std::string& line, char by)
{
    std::vector<std::string> parts;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, by))
        parts.push_back(part);
    return parts;
}

// Read by Perl's Spreadsheet::ParseExcel, which shares no code with the writer.
ReadBook readBack(const std::filesystem::path& file)
{
    // Each output line starts with a tag. S carries the sheet name; W carries a column index and
    // its width; C carries row, column, type, value, format, font, height, bold and colour.
    // Standard error is merged into the output, so any other line, such as a Perl error, fails the
    // test and shows that line.
    ReadBook book;
    // ZORV_OFFICE_TEST_DIR is joined to the neighbouring literals at compile time. The file name
    // is wrapped in single quotes for the shell.
    std::stringstream lines(run("perl " ZORV_OFFICE_TEST_DIR "/read_xls.pl '" + file.string() + "' 2>&1"));
    std::string line;
    while (std::getline(lines, line)) {
        auto f = split(line, '\t');
        if (f.size() == 2 && f[0] == "S")
            book.sheet = f[1];
        else if (f.size() == 3 && f[0] == "W")
            book.widths[std::stoi(f[1])] = std::stoi(f[2]);
        else if (f.size() >= 10 && f[0] == "C")
            book.cells[{std::stoi(f[1]), std::stoi(f[2])}] =
                ReadCell{f[3], f[4], f[5], f[6], std::stod(f[7]), std::stoi(f[8]), std::stoi(f[9])};
        else
            ADD_FAILURE() << "reader: " << line;
    }
    return book;
}

// Every mismatch is tagged with the row and column. Passing "none" as the type checks that the
// cell is absent.
void expectCell(const ReadBook& book, int r, int c, const char* type, const std::string& value, const char* format)
{
    const ReadCell& cell = book.at(r, c);
    EXPECT_EQ(cell.type, type) << r << "," << c;
    EXPECT_EQ(cell.value, value) << r << "," << c;
    EXPECT_EQ(cell.format, format) << r << "," << c;
}

// Cents shown, in the currency of the settings.
constexpr const char* Amount = "\"$\"#,##0.00;-\"$\"#,##0.00";

} // namespace

// Serial days count 1 for 1899-12-31, so 2012-01-01 is 40909. Adding January's 31 days and 28 more
// gives 40968 for the leap day 2012-02-29.
TEST(ExcelValues, DateSerialsAndSheetNames)
{
    const std::pair<CivilDate, double> days[] = {
        {{2012, 1, 1}, 40909}, {{1899, 12, 31}, 1}, {{2001, 1, 1}, 36892}, {{2012, 2, 29}, 40968}};
    for (const auto& [day, serial] : days)
        EXPECT_EQ(excelDateSerial(utcDayInstant(day)), serial) << day.year;
    // Late in the day still counts as that day.
    EXPECT_EQ(excelDateSerial(utcDayInstant({2012, 1, 1}) + 86399), 40909);

    const std::pair<const char*, const char16_t*> names[] = {
        {"March 2012", u"March 2012"},
        {"03/2012: a*b?[c]\\d", u"03-2012- a-b--c--d"},
        {"'quoted'", u"quoted"},
        {"", u"Report"},
        {"''", u"Report"},
        {"A title that is far longer than thirty-one", u"A title that is far longer than"},
        {"Ünïcödé ✓", u"Ünïcödé ✓"},
    };
    for (const auto& [in, out] : names)
        EXPECT_EQ(xls::Workbook::safeSheetName(in), out) << in;
}

// Streams on both sides of the mini-stream cut-off, and one large enough to need extra FAT index
// sectors, come back whole through an independent compound-document reader.
TEST(ExcelCompoundDocument, StreamsReadBackWhole)
{
    QTemporaryDir dir;
    for (size_t size : {100u, 4095u, 4096u, 70000u, 7400000u}) {
        std::string stream(size, '\0');
        // The bytes come from a fixed-seed linear congruential step, keeping the top byte of each
        // state. Every run therefore writes the same varied content, and any misplaced sector
        // changes the digest.
        std::uint32_t x = 12345;
        for (char& c : stream) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        const std::string file = dir.path().toStdString() + "/doc.bin";
        // The temporary ofstream is flushed and closed at the end of this statement, before perl
        // opens the file.
        std::ofstream(file, std::ios::binary) << xls::compoundDocument(u"Workbook", stream);
        const std::string md5 =
            QCryptographicHash::hash(QByteArray::fromStdString(stream), QCryptographicHash::Md5).toHex().toStdString();
        // OLE::Storage_Lite finds streams by their UTF-16 name. The script prints how many streams
        // matched, then the first one's length and its MD5. These must equal exactly one stream,
        // the written size and the digest computed here.
        const std::string read = run(
            "perl -MOLE::Storage_Lite -MDigest::MD5=md5_hex -e '"
            "my @s = OLE::Storage_Lite->new($ARGV[0])->getPpsSearch([OLE::Storage_Lite::Asc2Ucs(q(Workbook))], 1);"
            "print scalar(@s), q( ), length($s[0]{Data}), q( ), md5_hex($s[0]{Data});' " + file);
        EXPECT_EQ(read, "1 " + std::to_string(size) + " " + md5) << size;
    }
}

// Builds on ReportsFixture's records and database, and adds a method that runs the same export
// path the program uses.
class ExcelTest : public ReportsFixture {
protected:
    // An entity is set only when a name is given, using the first non-deleted record of that
    // entity. The stats come from the entries just as in an export. The write must report success
    // and leave no ".part" file beside the result.
    ReadBook write(const std::string& title, const std::vector<RecordPtr>& entries, ExportOptions options,
                   const std::string& entityName = {})
    {
        ExportHelper helper;
        if (!entityName.empty())
            helper.setEntity(main->fetchAll(FetchRequest(entityName, Predicate::parse("entityDeleted = 0")))[0], title);
        helper.processOptionResults(options);
        const ExportStats stats = helper.calculateStats(entries);
        const auto path = std::filesystem::path(folder) / "report.xls";
        EXPECT_TRUE(writeExcelReport(title, entries, stats, options, path));
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
        // For opening the workbooks in a spreadsheet program.
        if (const char* keep = std::getenv("ZORV_KEEP_REPORTS"))
            std::filesystem::copy_file(path, std::filesystem::path(keep) / (std::to_string(++kept) + ".xls"),
                                       std::filesystem::copy_options::overwrite_existing);
        return readBack(path);
    }
    // Counts kept copies across all tests in the process, so each copy gets a new numbered name.
    static inline int kept = 0;
    // Options with every column from 0 to ColumnCount - 1 selected; all other fields keep their
    // defaults.
    static ExportOptions all()
    {
        ExportOptions o;
        for (int c = 0; c < ColumnCount; ++c)
            o.selectedColumns.insert(c);
        return o;
    }
};

TEST_F(ExcelTest, EveryKindOfEntryWithFormatsFontsAndWidths)
{
    make("PersonCost", {{"amountPerHour", D("20")}});
    RecordPtr client = make("Client", {{"name", S("Uni")}});
    RecordPtr math = course("Math");
    math->setValue("code", S("M1"));
    math->setLink("relatedClient", client);
    RecordPtr t = task(math, "Ex");
    t->setValue("code", S("E1"));
    RecordPtr income = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(0))}, {"amountPerUnit", D("30")}});
    income->setLink("relatedProject", math);
    RecordPtr a = tag("A"), b = tag("Bé");

    // A 1.5-hour entry starting at 9:00 gives start 9, end 10.5 and value 1.5. At 20 per hour it
    // costs 30, and at 30 per unit it earns 45.
    RecordPtr time = hours(math, dayAt(2012, 1, 1), 1.5, false, t);
    time->setValue("startTime", Value(std::int64_t(9 * 3600)));
    time->setValue("desc", S("Café ✓ \"quoted\"\nsecond line"));
    time->addLinked("relatedTags", a);
    time->addLinked("relatedTags", b);
    // 119.6 at a 19.6 % tax rate has a pre-tax value of 119.6 / 1.196 = 100.
    RecordPtr taxed = expense(math, dayAt(2012, 1, 2), "119.6");
    taxed->setValue("taxRate", D("19.6"));
    RecordPtr zero = expense(math, dayAt(2012, 1, 3), "0");
    zero->setValue("nonBillable", Value(true));
    // A mileage expense: 40 kilometres from a start reading of 1000 gives an end reading of 1040.
    RecordPtr car = expense(math, dayAt(2012, 1, 4), "12");
    car->setValue("expenseType", Value(std::int64_t(1)));
    car->setValue("quantity", D("40"));
    car->setValue("startValue", D("1000"));
    RecordPtr event = make("LogEvent", {{"desc", S("Exam")}, {"dateUTC", when(2012, 1, 5)}});
    event->setLink("relatedProject", math);
    RecordPtr fixed = make("FixedIncome", {{"amount", D("50")}, {"dateUTC", when(2012, 1, 6)}});
    save();

    const ReadBook book = write("January 2012", {time, taxed, zero, car, event, fixed}, all());
    EXPECT_EQ(book.sheet, "January 2012");

    const ReadCell& title = book.at(0, 0);
    EXPECT_EQ(title.value, "January 2012");
    EXPECT_EQ(title.font, "Helvetica");
    EXPECT_EQ(title.height, 30);
    EXPECT_EQ(title.bold, 1);
    EXPECT_EQ(title.colour, 4);

    // Summary: keys "" (the fixed income has no course) and Math, then the total row.
    const char* heads[] = {"Course", "Time", "Expenses", "Time Cost", "Income"};
    for (int c = 0; c < 5; ++c) {
        expectCell(book, 2, c, "Text", heads[c], "");
        EXPECT_EQ(book.at(2, c).bold, 1);
        EXPECT_EQ(book.at(2, c).height, 10);
    }
    // The fixed income has no course, so its key is the empty text and only its Income column is
    // filled.
    expectCell(book, 3, 0, "Text", "", "");
    expectCell(book, 3, 4, "Numeric", "50", Amount);
    EXPECT_EQ(book.at(3, 1).type, "none");
    expectCell(book, 4, 0, "Text", "Math", "");
    EXPECT_EQ(book.at(4, 0).bold, 0);
    expectCell(book, 4, 1, "Numeric", "1.5", "0.00");
    // Expenses are 119.6 + 0 + 12 = 131.6; the mileage claim counts with its amount.
    expectCell(book, 4, 2, "Numeric", "131.6", Amount);
    expectCell(book, 4, 3, "Numeric", "30", Amount);
    expectCell(book, 4, 4, "Numeric", "45", Amount);
    expectCell(book, 5, 0, "Text", "Total", "");
    // The total income is 50 from the fixed income plus 45 from the time entry.
    expectCell(book, 5, 4, "Numeric", "95", Amount);

    // Details from row 7.
    const char* detailHeads[] = {"Date", "Client", "Course", "Code", "Task", "Code", "Description", "Tags",
                                 "Billable", "Kilometers", "Start", "End", "Pre-Tax Value", "Tax Rate", "Start",
                                 "End", "Value", "Hours Cost", "Income"};
    // Expected widths in the writer's units, compared after ReadBook::pixels converts them to
    // reader pixels.
    const int widths[] = {5000, 5000, 5000, 5000, 5000, 5000, 8000, 4000, 3000, 3000,
                          3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
    for (int c = 0; c < 19; ++c) {
        expectCell(book, 7, c, "Text", detailHeads[c], "");
        EXPECT_EQ(book.width(c), ReadBook::pixels(widths[c])) << c;
    }
    // The time entry.
    expectCell(book, 8, 0, "Date", "40909", "M/D/YY");
    for (auto [c, text] : std::vector<std::pair<int, const char*>>{{1, "Uni"}, {2, "Math"}, {3, "M1"}, {4, "Ex"}, {5, "E1"}})
        expectCell(book, 8, c, "Text", text, "");
    expectCell(book, 8, 6, "Text", "Café ✓ \"quoted\"\\nsecond line", "");
    // The tags have no fixed order, so either order is accepted.
    EXPECT_TRUE(book.at(8, 7).value == "A, Bé" || book.at(8, 7).value == "Bé, A") << book.at(8, 7).value;
    expectCell(book, 8, 8, "Numeric", "1", "0.00");
    expectCell(book, 8, 14, "Numeric", "9", "0.00");
    expectCell(book, 8, 15, "Numeric", "10.5", "0.00");
    expectCell(book, 8, 16, "Numeric", "1.5", "0.00");
    expectCell(book, 8, 17, "Numeric", "30", Amount);
    expectCell(book, 8, 18, "Numeric", "45", Amount);
    for (int c : {9, 10, 11, 12, 13})
        EXPECT_EQ(book.at(8, c).type, "none") << c;
    // The taxed expense: 19.6 % is stored as 0.196.
    expectCell(book, 9, 12, "Numeric", "100", Amount);
    expectCell(book, 9, 13, "Numeric", "0.196", "0.00%");
    expectCell(book, 9, 16, "Numeric", "119.6", Amount);
    // The non-billable expense of amount 0.
    expectCell(book, 10, 8, "Numeric", "0", "0.00");
    EXPECT_EQ(book.at(10, 16).type, "none");
    // The mileage claim.
    expectCell(book, 11, 9, "Numeric", "40", "0.00");
    expectCell(book, 11, 10, "Numeric", "1000", "0.00");
    expectCell(book, 11, 11, "Numeric", "1040", "0.00");
    EXPECT_EQ(book.at(11, 12).type, "none");
    // The event has texts only; the fixed income its amount under Income and no tags.
    EXPECT_EQ(book.at(12, 8).type, "none");
    expectCell(book, 12, 6, "Text", "Exam", "");
    expectCell(book, 13, 7, "Text", "", "");
    expectCell(book, 13, 18, "Numeric", "50", Amount);
    // The details header is on row 7 and the six entries fill rows 8 to 13, with nothing after
    // them.
    EXPECT_EQ(book.lastRow(), 13);
}

TEST_F(ExcelTest, LayoutByKeysAndDetails)
{
    RecordPtr math = course("Math"), art = course("Art"), bio = course("Bio");
    std::vector<RecordPtr> entries = {hours(math, dayAt(2012, 3, 1), 1), hours(art, dayAt(2012, 3, 2), 2),
                                      hours(bio, dayAt(2012, 3, 3), 3)};
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColValue};

    // Three keys: total row 6, details header row 8; only the Time statistic is present.
    ReadBook book = write("Report", entries, o);
    expectCell(book, 3, 0, "Text", "Art", "");
    expectCell(book, 6, 0, "Text", "Total", "");
    expectCell(book, 6, 1, "Numeric", "6", "0.00");
    EXPECT_EQ(book.at(2, 2).type, "none");
    expectCell(book, 8, 0, "Text", "Date", "");
    expectCell(book, 8, 1, "Text", "Value", "");
    expectCell(book, 11, 1, "Numeric", "3", "0.00");
    EXPECT_EQ(book.width(1), ReadBook::pixels(3000)); // the detail width wins over the summary's

    // Without details the sheet ends at the total row, and column 1 keeps the summary's width of
    // 5000.
    o.includeDetails = false;
    book = write("Report", entries, o);
    EXPECT_EQ(book.lastRow(), 6);
    EXPECT_EQ(book.width(1), ReadBook::pixels(5000));

    // No entries: the title, and a details header without rows.
    o.includeDetails = true;
    // With no entries there are no summary rows, so the details header moves up to row 2, right
    // after the title.
    book = write("Empty", {}, o);
    expectCell(book, 2, 0, "Text", "Date", "");
    EXPECT_EQ(book.lastRow(), 2);
    o.includeDetails = false;
    book = write("Empty", {}, o);
    // With neither summary nor details, only the title on row 0 is left.
    EXPECT_EQ(book.lastRow(), 0);
}

TEST_F(ExcelTest, CourseReportGroupsByTaskAndLongTextsSurvive)
{
    RecordPtr math = course("Math");
    RecordPtr t = task(math, "Ex");
    RecordPtr e = hours(math, dayAt(2012, 3, 1), 2, false, t);
    // Long enough to run over several continuation records of the shared strings.
    std::string longText;
    // Each repetition adds ü and a digit, so the text has 6000 characters and about 9000 bytes in
    // UTF-8.
    for (int i = 0; i < 3000; ++i)
        longText += "ü" + std::to_string(i % 10);
    e->setValue("desc", Value(longText));
    std::vector<RecordPtr> entries = {e};
    // 400 one-hour entries plus the 2-hour one make the 402 hours of the task row.
    for (int i = 0; i < 400; ++i) {
        RecordPtr x = hours(math, dayAt(2012, 3, 2), 1, false, t);
        x->setValue("desc", Value("entry " + std::to_string(i)));
        entries.push_back(x);
    }
    save();
    ExportOptions o;
    o.selectedColumns = {ColDescription};
    const ReadBook book = write("Math / 2012", entries, o, "Project");
    // The slash in the title becomes '-' in the sheet name.
    EXPECT_EQ(book.sheet, "Math - 2012");
    expectCell(book, 2, 0, "Text", "Task", "");
    expectCell(book, 3, 0, "Text", "Ex", "");
    expectCell(book, 4, 1, "Numeric", "402", "0.00");
    EXPECT_TRUE(book.at(7, 0).value == longText) << book.at(7, 0).value.size();
    // The long entry is on row 7, right under the details header, so the i-th short entry sits on
    // row 8 + i.
    expectCell(book, 8 + 399, 0, "Text", "entry 399", "");
}

// Money keeps its cents and takes the currency of the locale, or the symbol the settings name,
// on the side where the locale writes it.
TEST_F(ExcelTest, MoneyShowsCentsInTheSettingsCurrency)
{
    RecordPtr math = course("Math");
    std::vector<RecordPtr> entries = {expense(math, dayAt(2012, 3, 1), "22.50")};
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColValue};
    struct Case {
        const char* locale;
        std::optional<std::string> symbol;
        const char* format;
    } cases[] = {
        {"en_US", std::nullopt, Amount},
        {"de_DE", std::nullopt, "#,##0.00\\ \"\u20ac\";-#,##0.00\\ \"\u20ac\""},
        {"en_US", "CHF", "\"CHF\"#,##0.00;-\"CHF\"#,##0.00"},
        {"de_DE", "\"$\"", "#,##0.00\\ \"$\";-#,##0.00\\ \"$\""},
    };
    // Each case sets a locale and a settings provider that returns only the case's symbol. Without
    // a symbol, the locale's currency is used. The German locale puts the symbol after the number,
    // behind an escaped space.
    for (const Case& c : cases) {
        ModelFormatters::setLocaleForTesting(c.locale);
        ModelFormatters::setDisplaySettingsProvider([&] {
            DisplaySettings s;
            s.currencySymbol = c.symbol;
            return s;
        });
        const ReadBook book = write("Report", entries, o);
        // Row 7 is the only detail row: the summary spans rows 2 to 4 and the details header sits
        // on row 6.
        expectCell(book, 7, 1, "Numeric", "22.5", c.format);
    }
    // Clears the provider, whose lambda refers to this test's cases, before they go out of scope.
    ModelFormatters::setDisplaySettingsProvider(nullptr);
}

} // namespace zorv::reports_test
