/*
 * Checks the PDF export by writing reports and inspecting them with the Poppler command-line
 * tools. pdftotext gives the text and word boxes, pdfinfo the metadata and page count, pdftoppm
 * rendered pixels, and pdfimages the embedded pictures. Two pure functions, the detail column
 * widths and the font-name fix-up, are tested directly on values. The PdfTest fixture makes sure a
 * QGuiApplication exists before the database fixture is set up. It writes each report into the
 * fixture folder and keeps its path, so every later helper call runs a tool on the last file
 * written. The tests compare texts, word positions in points and pixel colours against the
 * expected layout.
 */
#include "reports/pdf_export.h"
#include "reports_fixture.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

namespace zorv::reports_test {
using namespace zorv::reports;

namespace {

// A single QGuiApplication for the whole process, created on the first call. argc and argv are
// static because Qt needs them to stay valid for the application's lifetime.
QGuiApplication& app()
{
    static int argc = 1;
    static char name[] = "zorv_office_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication instance(argc, argv);
    return instance;
}

// Collects the command's standard output in 4096-byte chunks. A non-zero exit status fails the
// test and names only the command; a failed popen returns an empty string.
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
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// Overlapping matches count, because each search resumes one character after the last match: "aaa"
// holds "aa" twice.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(PdfColumns, WidthsScaledAndHidden)
{
    ExportOptions o;
    o.selectedColumns = {ColDate, ColDescription, ColValue};
    // Widths are fractions of the usable width. 0.98 of it is shared in proportion to each shown
    // column's weight. A date of weight 0.12 among shown weights that sum to 0.52 gets 0.12 / 0.52
    // × 0.98 ≈ 0.226; the description gets 0.565 and the value 0.188. A hidden column gets 0.
    auto w = pdfDetailColumnWidths(o, "", true);
    EXPECT_NEAR(w[ColDate] * 468, 0.12 / 0.52 * 0.98 * 468, 1e-9);
    EXPECT_NEAR(w[ColDate], 0.226, 0.001);
    EXPECT_NEAR(w[ColDescription], 0.565, 0.001);
    EXPECT_NEAR(w[ColValue], 0.188, 0.001);
    EXPECT_EQ(w[ColCourse], 0);

    // From here every column is selected, and each case lists the columns hidden by its entity,
    // the included kinds and the cost flag.
    for (int c = 0; c < ColumnCount; ++c)
        o.selectedColumns.insert(c);
    struct Case {
        const char* entity;
        bool time, expenses, mileage, costs;
        std::set<int> hidden;
    };
    // A project report hides the client and course columns, and a task report also hides its task
    // columns. Without time, the start, end, hours cost and income columns go. With no kind
    // included, the billable column goes as well.
    const Case cases[] = {
        {"", true, true, true, true, {}},
        {"Project", true, true, true, true, {ColClient, ColCourse, ColCourseCode}},
        {"Task", true, true, true, true, {ColClient, ColCourse, ColCourseCode, ColTask, ColTaskCode}},
        {"", true, true, true, false, {ColHoursCost}},
        {"", false, true, true, true, {ColStartTime, ColEndTime, ColHoursCost, ColIncome}},
        {"", true, false, true, true, {ColPreTax, ColTaxRate}},
        {"", true, true, false, true, {ColMileage, ColStartMileage, ColEndMileage}},
        {"", false, false, false, true,
         {ColStartTime, ColEndTime, ColHoursCost, ColIncome, ColPreTax, ColTaxRate, ColMileage, ColStartMileage,
          ColEndMileage, ColBillable}},
    };
    for (const Case& c : cases) {
        o.includeTime = c.time;
        o.includeExpenses = c.expenses;
        o.includeMileage = c.mileage;
        w = pdfDetailColumnWidths(o, c.entity, c.costs);
        double sum = 0;
        for (int col = 0; col < ColumnCount; ++col) {
            EXPECT_EQ(w[col] == 0, c.hidden.count(col) == 1) << c.entity << " column " << col;
            sum += w[col];
        }
        // Whatever is hidden, the shown widths still add up to 0.98.
        EXPECT_NEAR(sum, 0.98, 1e-9);
    }
}

TEST(PdfFonts, FixUpRewritesInPlaceAndOnlyWhereSafe)
{
    const std::string simple = "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Helvetica >>\n"
                               "<< /Type /FontDescriptor /FontName /QWERTY+Helvetica-Bold /FontFile 12 0 R >>\n"
                               "<< /BaseFont /abcdef+Helvetica /FontFile 1 0 R >>";
    // For Helvetica fonts, the subset prefix and the font file reference are replaced by spaces of
    // the same length, so every later byte offset in the file stays where it was. The entry with a
    // lowercase prefix is left as it was.
    const std::string fixed = fixPdfFonts(simple);
    EXPECT_EQ(fixed, "<< /Type /Font /Subtype /TrueType /BaseFont        /Helvetica >>\n"
                     "<< /Type /FontDescriptor /FontName        /Helvetica-Bold                  >>\n"
                     "<< /BaseFont /abcdef+Helvetica /FontFile 1 0 R >>");
    EXPECT_EQ(fixed.size(), simple.size());

    // A subset Helvetica next to a plain Helvetica-Bold passes. Another family, a Type0 font or a
    // FontFile2 reference makes the fix-up unsafe.
    EXPECT_TRUE(pdfFontFixUpIsSafe("/BaseFont /ABCDEF+Helvetica /FontName /Helvetica-Bold"));
    EXPECT_FALSE(pdfFontFixUpIsSafe("/BaseFont /ABCDEF+LiberationSans"));
    EXPECT_FALSE(pdfFontFixUpIsSafe("/Subtype /Type0 /BaseFont /ABCDEF+Helvetica"));
    EXPECT_FALSE(pdfFontFixUpIsSafe("/BaseFont /Helvetica /FontFile2 12 0 R"));
}

class PdfTest : public ReportsFixture {
protected:
    // The application is created before the fixture's own setup, so Qt's font and painting code
    // has one when reports are drawn.
    void SetUp() override
    {
        app();
        ReportsFixture::SetUp();
    }
    // Writes the report and returns pdftotext's reading of it.
    std::string write(const std::string& title, const std::vector<RecordPtr>& entries, const ExportOptions& options,
                      const std::string& entityName = {})
    {
        // Same preparation as in the Excel fixture. The context also passes the entity name and
        // the Attachments folder that attachment pages load their images from.
        ExportHelper helper;
        if (!entityName.empty())
            helper.setEntity(main->fetchAll(FetchRequest(entityName, Predicate::parse("entityDeleted = 0")))[0], title);
        helper.processOptionResults(options);
        const ExportStats stats = helper.calculateStats(entries);
        path = std::filesystem::path(folder) / "report.pdf";
        PdfReportContext context{entityName, std::filesystem::path(folder) / "Attachments"};
        EXPECT_TRUE(writePdfReport(title, entries, stats, options, path, context));
        // For looking at the pages by eye.
        if (const char* keep = std::getenv("ZORV_KEEP_REPORTS"))
            std::filesystem::copy_file(path, std::filesystem::path(keep) / (std::to_string(++kept) + ".pdf"),
                                       std::filesystem::copy_options::overwrite_existing);
        // Page 0 means no page range, so the text of the whole document comes back.
        return pageText(0);
    }
    // Any page other than 0 limits pdftotext to that single page. The trailing "-" sends the text
    // to standard output.
    std::string pageText(int page) const
    {
        const std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
        return run("pdftotext -enc UTF-8" + range + " '" + path.string() + "' - 2>&1");
    }
    std::string info() const { return run("pdfinfo '" + path.string() + "' 2>&1"); }
    // One word from pdftotext -bbox, with its box in points and y growing downward.
    struct Word {
        std::string text;
        double xMin, yMin, xMax, yMax;
    };
    // The words of a page with their boxes in points from the top left.
    std::vector<Word> words(int page) const
    {
        // The regex takes each word element's four coordinates and the raw text between its tags.
        const std::string boxes = run("pdftotext -bbox -enc UTF-8 -f " + std::to_string(page) + " -l " +
                                      std::to_string(page) + " '" + path.string() + "' - 2>&1");
        static const std::regex re("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)<");
        std::vector<Word> out;
        for (std::sregex_iterator it(boxes.begin(), boxes.end(), re), end; it != end; ++it)
            out.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
        return out;
    }
    // Returns the first word on the page whose text matches exactly, or nothing. Text split across
    // several boxes does not match.
    std::optional<Word> word(int page, const std::string& text) const
    {
        for (const Word& w : words(page))
            if (w.text == text)
                return w;
        return std::nullopt;
    }
    // The page drawn at 72 dots per inch: one pixel per point.
    QImage picture(int page) const
    {
        // With -singlefile, pdftoppm writes the file name plus .png and no page suffix; that file
        // is loaded back. Each call overwrites the previous picture.
        const std::string out = (std::filesystem::path(folder) / "page").string();
        run("pdftoppm -r 72 -png -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
            path.string() + "' '" + out + "'");
        return QImage(QString::fromStdString(out + ".png"));
    }
    // Reads the count from pdfinfo's Pages line, or returns -1 when there is none, which makes
    // every page-count check fail.
    int pages() const
    {
        std::smatch m;
        const std::string text = info();
        return std::regex_search(text, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
    }
    // Set by write and read by every later helper, so they all look at the last report written.
    std::filesystem::path path;
    static inline int kept = 0;
};

TEST_F(PdfTest, SummaryDetailsAndTotals)
{
    RecordPtr math = course("Math");
    RecordPtr t = task(math, "Algebra");
    RecordPtr a = hours(math, dayAt(2012, 3, 5), 1.5, false, t);
    a->setValue("desc", S("Lecture notes"));
    RecordPtr b = hours(math, dayAt(2012, 3, 6), 2.0);
    b->setValue("desc", S("first\nsecond\nthird\nfourth"));
    RecordPtr x = expense(math, dayAt(2012, 3, 7), "10");
    RecordPtr y = expense(course("Art"), dayAt(2012, 3, 8), "5");
    y->setValue("nonBillable", Value(true));
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColTask, ColDescription, ColBillable, ColValue};
    o.headerText = "Custom header";
    o.footerText = "Custom footer";
    // Time 1.5 + 2.0 = 3:30 and expenses 10 + 5 = $15.00 give the combined total "$15.00 / 3:30".
    const std::string text = write("March 2012", {a, b, x, y}, o);

    const std::string meta = info();
    // pdfinfo pads its labels with spaces. 612 x 792 is portrait letter.
    EXPECT_NE(meta.find("Title:           March 2012"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Creator:         Zorv"), std::string::npos) << meta;
    EXPECT_NE(meta.find("612 x 792 pts (letter)"), std::string::npos) << meta;
    EXPECT_EQ(pages(), 1);

    for (const char* part : {"MARCH 2012", "Page 1", "Custom header", "Custom footer", "COURSE", "TIME", "EXPENSES",
                             "INCOME", "Math", "Art", "3:30", "$10.00", "$5.00", "$15.00", "Total", "DATE", "TASK",
                             "DESCRIPTION", "BILLA", "VALUE", "3/5/12", "Algebra", "Lecture notes", "1:30",
                             "\u2713", "\u2717", "$15.00 / 3:30"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The four-line description makes its row taller: the dates are centred in their rows.
    auto top = [&](const char* word) {
        std::smatch m;
        const std::string boxes = run("pdftotext -bbox '" + path.string() + "' - 2>&1");
        const std::regex re(std::string("yMin=\"([0-9.]+)\"[^>]*>") + word + "<");
        return std::regex_search(boxes, m, re) ? std::stod(m[1]) : -1.0;
    };
    // With the dates centred, the gap between two dates is half of each row's height. A one-line
    // row is taken as 20 points, so twice the gap minus 20 is the four-line row's height, and the
    // gap to the next one-line row must then be tall / 2 + 10.
    const double tall = 2 * (top("3/6/12") - top("3/5/12") - 10);
    EXPECT_GT(tall, 40);
    EXPECT_LE(tall, 64.5);
    EXPECT_NEAR(top("3/7/12") - top("3/6/12"), tall / 2 + 10, 0.5);
    for (const char* line : {"first", "fourth"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Without cost rates there is no time cost column.
    EXPECT_EQ(text.find("TIME COST"), std::string::npos);
}

TEST_F(PdfTest, LongSummaryAndDetailsContinueOnNumberedPages)
{
    std::vector<RecordPtr> entries;
    // 30 one-hour entries on 30 courses make a summary longer than one page; the dates cycle
    // through the first 28 days of March.
    for (int i = 0; i < 30; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Course %02d", i);
        entries.push_back(hours(course(name), dayAt(2012, 3, 1 + i % 28), 1));
    }
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColCourse, ColValue};
    o.headerText = "Semester";
    o.includeDetails = false;
    write("Report", entries, o);
    // Without details the summary alone spills onto page 2. That page repeats the header text and
    // the table header, and ends with Course 29 and the 30:00 total.
    EXPECT_EQ(pages(), 2);
    const std::string second = pageText(2);
    EXPECT_NE(second.find("Page 2"), std::string::npos) << second;
    EXPECT_NE(second.find("Semester"), std::string::npos);
    EXPECT_NE(second.find("COURSE"), std::string::npos);
    EXPECT_NE(second.find("Course 29"), std::string::npos);
    EXPECT_NE(second.find("30:00"), std::string::npos);
    // The title is drawn upper-cased, and only on the first page.
    EXPECT_EQ(second.find("REPORT"), std::string::npos);
    EXPECT_EQ(pageText(1).find("Course 29"), std::string::npos);

    // With details the entries run over further pages, each with the table's header row.
    o.includeDetails = true;
    const std::string all = write("Report", entries, o);
    const int n = pages();
    EXPECT_GE(n, 3);
    for (int p = 1; p <= n; ++p)
        EXPECT_NE(pageText(p).find("Page " + std::to_string(p)), std::string::npos) << p;
    // Across all pages the upper-cased title appears once.
    EXPECT_EQ(count(all, "REPORT"), 1u);
    EXPECT_NE(pageText(n).find("Total"), std::string::npos);
}

TEST_F(PdfTest, EmptyReportAndAttachmentPages)
{
    ExportOptions o;
    o.selectedColumns = {ColDate, ColValue};
    std::string text = write("Nothing", {}, o);
    EXPECT_EQ(pages(), 1);
    // An empty report is a single page with the title, the column headers and a Total row.
    for (const char* part : {"NOTHING", "Page 1", "DATE", "VALUE", "Total", "-"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

    std::filesystem::create_directories(std::filesystem::path(folder) / "Attachments");
    QImage receipt(200, 100, QImage::Format_RGB32);
    receipt.fill(Qt::red);
    ASSERT_TRUE(receipt.save(QString::fromStdString(folder + "/Attachments/receipt.png")));
    RecordPtr math = course("Math");
    RecordPtr withImage = expense(math, dayAt(2012, 3, 7), "10");
    withImage->setValue("desc", S("Taxi"));
    RecordPtr missing = expense(math, dayAt(2012, 3, 8), "12");
    // One expense has a stored image, and one names a local file that does not exist; each gets an
    // attachment page. The remote-only expense gets none, so there are three pages in all.
    for (auto [e, file] : {std::pair{withImage, "receipt.png"}, std::pair{missing, "gone.png"}}) {
        RecordPtr info = make("AttachmentInfo", {{"localFilename", S(file)}, {"storedLocally", Value(true)}});
        e->addLinked("relatedAttachmentsInfo", info);
    }
    RecordPtr remoteOnly = expense(math, dayAt(2012, 3, 9), "1");
    remoteOnly->addLinked("relatedAttachmentsInfo", make("AttachmentInfo", {{"storedLocally", Value(false)}}));
    save();
    o.includeAttachments = true;
    write("March", {withImage, missing, remoteOnly}, o);
    EXPECT_EQ(pages(), 3);
    const std::string second = pageText(2);
    for (const char* part : {"ATTACHMENTS", "Page 2", "Date: 3/7/12", "Project: Math", "Description: Taxi"})
        EXPECT_NE(second.find(part), std::string::npos) << part << "\n" << second;
    const std::string third = pageText(3);
    EXPECT_NE(third.find("Page 3"), std::string::npos);
    EXPECT_NE(third.find("Date: 3/8/12"), std::string::npos);
    // Only the first attachment page has the ATTACHMENTS heading.
    EXPECT_EQ(third.find("ATTACHMENTS"), std::string::npos);
    // The image is on the second page only.
    EXPECT_NE(run("pdfimages -list -f 2 -l 2 '" + path.string() + "'").find("200   100"), std::string::npos);
}

TEST_F(PdfTest, ExpensesOnlyReportShowsItsAmounts)
{
    RecordPtr math = course("Math");
    RecordPtr a = expense(math, dayAt(2012, 3, 7), "10");
    RecordPtr b = expense(math, dayAt(2012, 3, 8), "5");
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColValue, ColIncome};
    o.includeTime = false;
    // With time excluded, the Value column still shows each expense and the $15.00 total.
    const std::string text = write("Expenses", {a, b}, o);
    for (const char* part : {"VALUE", "$10.00", "$5.00", "$15.00"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST_F(PdfTest, RowsStayInsideTheirBoundsAndClearOfTheFooter)
{
    make("PersonCost", {{"amountPerHour", D("15")}});
    RecordPtr math = course("Math");
    RecordPtr income = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(0))}, {"amountPerUnit", D("15")}});
    income->setLink("relatedProject", math);
    std::vector<RecordPtr> entries;
    // 3.75 hours at 15 per hour cost $56.25, and at 15 per unit they earn the same amount.
    RecordPtr tall = hours(math, dayAt(2012, 3, 1), 3.75);
    std::string many;
    // Sixty words make a description much taller than the row it is drawn in.
    for (int i = 0; i < 60; ++i)
        many += "word" + std::to_string(i) + " ";
    tall->setValue("desc", Value(many));
    entries.push_back(tall);
    for (int i = 0; i < 40; ++i)
        entries.push_back(hours(math, dayAt(2012, 3, 2 + i % 27), 1));
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColDescription, ColValue, ColHoursCost, ColIncome};
    o.headerText = "Header";
    o.footerText = "Note";
    write("Layout", entries, o);

    // A description taller than its row is cut to whole lines: nothing of it below the next row's top.
    const auto next = word(1, "3/2/12");
    ASSERT_TRUE(next);
    double lowest = 0;
    for (const Word& w : words(1))
        if (w.text.rfind("word", 0) == 0)
            lowest = std::max(lowest, w.yMax);
    EXPECT_GT(lowest, 0);
    EXPECT_LE(lowest, next->yMin);
    // The last word is missing, which shows the text was cut to whole lines and not drawn past its
    // row.
    EXPECT_FALSE(word(1, "word59"));

    // Neighbouring figures stay apart: hours, cost and income are words of their own.
    for (const char* figure : {"3:45", "$56.25"})
        EXPECT_TRUE(word(1, figure)) << figure;

    // Nothing of the table reaches the footer: the strip above it and beside it is blank.
    for (int page = 1; page <= pages(); ++page) {
        const auto footer = word(page, "Note");
        ASSERT_TRUE(footer) << page;
        for (const Word& w : words(page)) {
            // Only the footer note and the page number ("Page" and its digits) may reach the
            // footer's top.
            if (w.text != "Note" && w.text != "Page" && w.text != std::to_string(page)) {
                EXPECT_LE(w.yMax, footer->yMin) << w.text << " on page " << page;
            }
        }
        const QImage image = picture(page);
        ASSERT_FALSE(image.isNull());
        int inked = 0;
        // Renders at one pixel per point. Every pixel from 2 points above the footer's top down to
        // y 745, across x 340 to 530, must have a grey level of 250 or more.
        for (int y = static_cast<int>(footer->yMin) - 2; y < 745; ++y)
            for (int x = 340; x < 530; ++x)
                inked += qGray(image.pixel(x, y)) < 250;
        EXPECT_EQ(inked, 0) << "page " << page;
    }
}

TEST_F(PdfTest, GermanFiguresAreNotCut)
{
    ModelFormatters::setLocaleForTesting("de_DE");
    make("PersonCost", {{"amountPerHour", D("11.2")}});
    RecordPtr math = course("Mathematik");
    RecordPtr time = hours(math, dayAt(2012, 3, 1), 1);
    RecordPtr cost = expense(math, dayAt(2012, 3, 2), "1234.5");
    save();
    ExportOptions o;
    for (int c = 0; c < ColumnCount; ++c)
        o.selectedColumns.insert(c);
    write("Bericht", {time, cost}, o);
    // Every figure is whole: none is cut short with an ellipsis.
    for (const Word& w : words(1)) {
        // A word that starts with a digit is a figure; an ellipsis inside it would mean it was
        // shortened to fit.
        if (!w.text.empty() && std::isdigit(static_cast<unsigned char>(w.text[0]))) {
            EXPECT_EQ(w.text.find("\u2026"), std::string::npos) << w.text;
        }
    }
    // German figures use a decimal comma and dots between thousands: 11.2 per hour shows as 11,20
    // and 1234.5 as 1.234,50.
    EXPECT_TRUE(word(1, "11,20"));
    EXPECT_TRUE(word(1, "1.234,50"));
}

// Fourteen and then all nineteen columns: dates and figures stay whole and every header reads in
// full; what does not fit upright goes on its side, then in smaller type.
TEST_F(PdfTest, ManyColumnsKeepDatesFiguresAndHeadersWhole)
{
    make("PersonCost", {{"amountPerHour", D("15")}});
    RecordPtr client = make("Client", {{"name", S("Northern University")}});
    RecordPtr chem = course("Organic Chemistry");
    chem->setValue("code", S("CHEM-201"));
    chem->setLink("relatedClient", client);
    RecordPtr income = make("VariableIncome", {{"variableIncomeType", Value(std::int64_t(0))}, {"amountPerUnit", D("22.5")}});
    income->setLink("relatedProject", chem);
    RecordPtr reading = task(chem, "Textbook reading");
    reading->setValue("code", S("T-7"));
    std::vector<RecordPtr> entries;
    for (int i = 0; i < 3; ++i) {
        // Entries of 1.5, 2.5 and 3.5 hours from 9:00. The first ends at 10:30, costs $22.50 at 15
        // per hour and earns $33.75 at 22.5 per unit.
        RecordPtr e = hours(chem, dayAt(2012, 11, 20 + i), 1.5 + i, false, reading);
        e->setValue("startTime", Value(std::int64_t(9 * 3600)));
        e->setValue("desc", S("Textbook chapter on reaction mechanisms"));
        e->addLinked("relatedTags", tag(("exam" + std::to_string(i)).c_str()));
        entries.push_back(e);
    }
    // 1234.56 at a 19 % tax rate has a pre-tax value of 1234.56 / 1.19 ≈ $1,037.45.
    RecordPtr taxed = expense(chem, dayAt(2012, 11, 24), "1234.56");
    taxed->setValue("taxRate", D("19"));
    entries.push_back(taxed);
    RecordPtr car = expense(chem, dayAt(2012, 11, 25), "12");
    car->setValue("expenseType", Value(std::int64_t(1)));
    car->setValue("quantity", D("40"));
    // 40 kilometres from a start reading of 12000 give the end reading 12,040.
    car->setValue("startValue", D("12000"));
    entries.push_back(car);
    save();

    ExportOptions fourteen;
    fourteen.selectedColumns = {ColDate, ColClient, ColCourse, ColCourseCode, ColTask, ColTaskCode, ColDescription,
                                ColTags, ColBillable, ColPreTax, ColTaxRate, ColValue, ColHoursCost, ColIncome};
    ExportOptions all;
    for (int c = 0; c < ColumnCount; ++c)
        all.selectedColumns.insert(c);
    struct Case {
        const ExportOptions* options;
        std::vector<const char*> headers; // and the figures of those columns only
    } cases[] = {
        {&fourteen, {"DATE", "CLIENT", "COURSE", "CODE", "TASK", "DESCRIPTION", "TAGS", "BILLABLE", "PRE-TAX", "TAX",
                     "VALUE", "COST", "INCOME"}},
        {&all, {"DATE", "KM", "START", "END", "BILLABLE", "PRE-TAX", "INCOME", "DESCRIPTION", "12,040", "9:00", "10:30"}},
    };
    for (const Case& c : cases) {
        write("November 2012", entries, *c.options);
        // With this many columns the page turns to landscape letter, 792 by 612 points.
        EXPECT_NE(info().find("792 x 612 pts (letter)"), std::string::npos) << info();
        const std::vector<Word> page = words(1);
        std::set<std::string> seen;
        for (const Word& w : page) {
            seen.insert(w.text);
            // Figures start with a digit or a dollar sign; none may hold an ellipsis.
            if (!w.text.empty() && (std::isdigit(static_cast<unsigned char>(w.text[0])) || w.text[0] == '$'))
                EXPECT_EQ(w.text.find("\u2026"), std::string::npos) << w.text;
            EXPECT_LE(w.xMax, 792 - 72 + 8) << w.text;
        }
        for (const char* figure : {"11/20/12", "11/25/12", "1:30", "3:30", "$22.50", "$33.75", "$1,234.56", "$1,037.45",
                                   "19%"})
            EXPECT_TRUE(seen.count(figure)) << figure;
        for (const char* header : c.headers)
            EXPECT_TRUE(seen.count(header)) << header;
        // Text columns keep enough to tell their values apart.
        for (const char* part : {"Organic", "Textbook", "CHEM-201"})
            EXPECT_TRUE(seen.count(part)) << part;
    }

    // A few columns still fit upright at the full size.
    ExportOptions few;
    few.selectedColumns = {ColDate, ColCourse, ColDescription, ColValue};
    write("November 2012", entries, few);
    // Four columns keep the page in portrait.
    EXPECT_NE(info().find("612 x 792 pts (letter)"), std::string::npos) << info();
}

// Descriptions wrap between words; only a word wider than the column alone is broken.
TEST_F(PdfTest, DescriptionsWrapAtSpaces)
{
    RecordPtr math = course("Math");
    RecordPtr e = hours(math, dayAt(2012, 3, 5), 1);
    const std::string longWord = "Pneumonoultramicroscopicsilicovolcanoconiosis";
    e->setValue("desc", Value("Textbook reading about the " + longWord + " case"));
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColCourse, ColTask, ColTags, ColDescription, ColValue, ColBillable, ColClient};
    write("March 2012", {e}, o);
    std::string broken;
    std::set<std::string> seen;
    for (const Word& w : words(1)) {
        seen.insert(w.text);
        // Pieces longer than three characters that occur inside the long word are joined in page
        // order. Together they must spell the word exactly, which shows it was broken rather than
        // shortened, while the short words stay whole.
        if (w.text.size() > 3 && longWord.find(w.text) != std::string::npos)
            broken += w.text;
    }
    for (const char* whole : {"Textbook", "reading", "about", "the", "case"})
        EXPECT_TRUE(seen.count(whole)) << whole;
    EXPECT_EQ(broken, longWord);
    EXPECT_FALSE(seen.count(longWord)) << "the column is narrower than the word";
}

TEST_F(PdfTest, AttachmentPictureFitsItsPageInProportion)
{
    std::filesystem::create_directories(std::filesystem::path(folder) / "Attachments");
    // A tall 300 by 2000 picture has to shrink to fit between the top of the page and the footer.
    QImage receipt(300, 2000, QImage::Format_RGB32);
    receipt.fill(Qt::red);
    ASSERT_TRUE(receipt.save(QString::fromStdString(folder + "/Attachments/long.png")));
    RecordPtr e = expense(course("Math"), dayAt(2012, 3, 7), "10");
    e->setValue("desc", S("Taxi"));
    e->addLinked("relatedAttachmentsInfo",
                 make("AttachmentInfo", {{"localFilename", S("long.png")}, {"storedLocally", Value(true)}}));
    save();
    ExportOptions o;
    o.selectedColumns = {ColDate, ColValue};
    o.includeAttachments = true;
    o.footerText = "Note";
    write("Receipts", {e}, o);
    ASSERT_EQ(pages(), 2);
    const auto footer = word(2, "Note");
    ASSERT_TRUE(footer);
    const QImage page = picture(2);
    int top = page.height(), bottom = -1, left = page.width(), right = -1;
    // Finds the bounding box of the strongly red pixels on the rendered page.
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    ASSERT_GE(bottom, 0);
    EXPECT_LT(bottom, footer->yMin);
    // The drawn picture ends above the footer and keeps its 2000 : 300 height-to-width ratio to
    // within 0.25.
    EXPECT_NEAR(double(bottom - top + 1) / (right - left + 1), 2000.0 / 300, 0.25);
}

} // namespace zorv::reports_test
