/*
 * Builds the one-sheet .xls report on an xls::Workbook and passes the finished bytes to
 * ExportHelper::exportData. The workbook writes each cell as it arrives, so excelReportBytes fills
 * the sheet strictly from top to bottom. Row 0 holds the title, then comes an optional summary
 * block with one row per statistics key and a total row, then an optional detail table. addFormats
 * registers every cell format before any cell is written. detailCell maps one entry and one column
 * id to at most one cell, and leaves the cell empty when the value is absent, zero or does not
 * apply to that kind of entry.
 */
#include "reports/excel_export.h"

#include "format/model_formatters.h"
#include "reports/excel_biff.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cmath>

namespace zorv::reports {

namespace {

// One detail column: its column id, the header key passed to headerText, and its width in 1/256 of
// a character.
struct DetailColumn {
    int number;
    const char* header;
    int width;
};

// The sheet order of the detail columns. Only the selected ones are written, packed to the left.
// ColMileage has no key because its header is chosen from the mileage unit setting.
const DetailColumn DetailColumns[] = {
    {ColDate, "Date", 5000},         {ColClient, "Client", 5000},         {ColCourse, "Course", 5000},
    {ColCourseCode, "Code", 5000},   {ColTask, "Task", 5000},             {ColTaskCode, "Code", 5000},
    {ColDescription, "Description", 8000}, {ColTags, "Tags", 4000},   {ColBillable, "Billable", 3000},
    {ColMileage, nullptr, 3000},     {ColStartMileage, "Start [ODOMETER]", 3000}, {ColEndMileage, "End", 3000},
    {ColPreTax, "Pre-Tax Value", 3000}, {ColTaxRate, "Tax Rate", 3000},   {ColStartTime, "Start [TIME]", 3000},
    {ColEndTime, "End", 3000},       {ColValue, "Value", 3000},           {ColHoursCost, "Hours Cost", 3000},
    {ColIncome, "Income", 3000},
};

// A bracketed key that the string table does not translate shows its first word.
std::string headerText(const char* key)
{
    const std::string text = localized(key);
    // localized returns its argument unchanged, so in practice the bracket is always cut.
    if (text != key)
        return text;
    // With no translation, the text before " [" is kept: "Start [ODOMETER]" gives "Start", and a
    // key with no bracket, such as "Value", is returned whole.
    const std::string s(key);
    const auto bracket = s.find(" [");
    return bracket == std::string::npos ? s : s.substr(0, bracket);
}

// Two decimals and the currency of the settings (the locale's own symbol when none is set), on
// the side of the figure where the locale puts it. Format codes take "." and "," whatever the
// locale; the reader shows its own separators.
std::string moneyFormat()
{
    const icu::Locale locale(ModelFormatters::localeName().c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::string symbol;
    if (auto own = ModelFormatters::displaySettings().currencySymbol) {
        symbol = *own;
    } else {
        icu::DecimalFormatSymbols symbols(locale, status);
        if (U_SUCCESS(status))
            symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol).toUTF8String(symbol);
    }
    // The symbol goes inside double quotes as a literal in the format code, and a quote inside it
    // would end that literal early.
    symbol.erase(std::remove(symbol.begin(), symbol.end(), '"'), symbol.end());
    bool after = false, spaced = false;
    status = U_ZERO_ERROR;
    // The locale's currency pattern decides the side; 0x00A4 is the pattern's currency sign
    // placeholder.
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, UNUM_CURRENCY, status));
    if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(format.get()); decimal && U_SUCCESS(status)) {
        icu::UnicodeString pattern;
        decimal->toPattern(pattern);
        const int32_t sign = pattern.indexOf(char16_t(0x00A4)), digit = pattern.indexOf(char16_t('0'));
        after = sign > digit && digit >= 0;
        const int32_t between = after ? sign - 1 : sign + 1;
        spaced = sign >= 0 && between >= 0 && between < pattern.length() && u_isspace(pattern.charAt(between));
    }
    const std::string quoted = symbol.empty() ? std::string() : "\"" + symbol + "\"";
    // In a format code a backslash-space is a literal space; there is no gap when there is no
    // symbol.
    const std::string gap = spaced && !quoted.empty() ? "\\ " : "";
    const std::string positive = after ? "#,##0.00" + gap + quoted : quoted + gap + "#,##0.00";
    // The second section is for negatives: a minus before the whole positive text, e.g.
    // -"$"#,##0.00.
    return positive + ";-" + positive;
}

// Format handles from Workbook::addFormat, one for each cell style used in the report.
struct Formats {
    int title, header, text, amount, percent, number, date;
};

// Heights are in twips: the title is 600 (30 pt) and bold with palette colour 4, and the rest are
// 200 (10 pt) with the automatic colour 0x7FFF. All formats must exist before the first cell is
// written.
Formats addFormats(xls::Workbook& book)
{
    const xls::Font title{"Helvetica", 600, 700, 4};
    const xls::Font header{"Helvetica", 200, 700, 0x7FFF};
    const xls::Font text{"Helvetica", 200, 400, 0x7FFF};
    Formats f;
    f.title = book.addFormat(title, "General");
    f.header = book.addFormat(header, "General");
    f.text = book.addFormat(text, "General");
    f.amount = book.addFormat(text, moneyFormat());
    f.percent = book.addFormat(text, "0.00%");
    f.number = book.addFormat(text, "0.00");
    f.date = book.addFormat(text, "M/D/YY");
    return f;
}

// Writes the cell at (row, col) for detail column id column of entry e. col is the sheet position
// and column is the id. links supplies linked names and the tag names read before the loop.
void detailCell(xls::Workbook& book, const Formats& f, int row, int col, int column, const RecordPtr& e,
                LinkedRecords& links)
{
    const std::string& kind = e->entityName();
    const bool time = kind == "TimeEntry";
    const bool expense = kind == "Expense";
    // A mileage row is an Expense with expenseType 1. It fills the mileage columns and leaves
    // Pre-Tax empty.
    const bool mileage = expense && e->intValue("expenseType") == 1;
    // number writes only a present value, and only when it is nonzero, or positive when
    // positiveOnly is set. So a zero or negative Value leaves the cell empty.
    auto number = [&](std::optional<double> v, int format, bool positiveOnly) {
        if (v && (positiveOnly ? *v > 0 : *v != 0))
            book.setNumber(row, col, *v, format);
    };
    // A missing or NaN Decimal becomes nullopt, so number writes nothing.
    auto decimal = [&](const std::optional<Decimal>& v) {
        return v && !v->isNaN() ? std::optional(v->toDouble()) : std::nullopt;
    };
    switch (column) {
    case ColDate:
        // The day becomes a whole-day serial shown with the date format; the time of day is
        // dropped.
        if (auto d = e->real("dateUTC"))
            book.setNumber(row, col, excelDateSerial(*d), f.date);
        return;
    // The client name is taken from the project's relatedClient, and links holds the project. With
    // no project the text is empty.
    case ColClient: book.setText(row, col, links.text(links.link(e, "relatedProject"), "relatedClient"), f.text); return;
    case ColCourse: book.setText(row, col, links.text(e, "relatedProject"), f.text); return;
    case ColCourseCode: book.setText(row, col, links.text(e, "relatedProject", "code"), f.text); return;
    case ColTask: book.setText(row, col, links.text(e, "relatedTask"), f.text); return;
    case ColTaskCode: book.setText(row, col, links.text(e, "relatedTask", "code"), f.text); return;
    case ColDescription:
        // Entities without a desc field get an empty text cell.
        book.setText(row, col, e->entity().hasField("desc") ? e->string("desc").value_or("") : "", f.text);
        return;
    case ColTags:
        book.setText(row, col, time || expense || kind == "LogEvent" ? links.tagNames(e) : std::string(), f.text);
        return;
    case ColBillable:
        // Billable shows as 1 and non-billable as 0, only for time entries and expenses.
        if (time || expense)
            book.setNumber(row, col, e->boolValue("nonBillable") ? 0 : 1, f.number);
        return;
    case ColMileage:
        if (mileage)
            number(decimal(e->decimal("quantity")), f.number, false);
        return;
    case ColStartMileage:
        if (mileage)
            number(decimal(e->decimal("startValue")), f.number, false);
        return;
    case ColEndMileage:
        if (mileage)
            number(decimal(derived::endValue(e)), f.number, false);
        return;
    case ColPreTax:
        if (expense && !mileage)
            number(decimal(derived::preTaxAmount(e)), f.amount, false);
        return;
    case ColTaxRate:
        if (expense)
            if (auto rate = e->decimal("taxRate"); rate && !rate->isZero() && !rate->isNaN())
                book.setNumber(row, col, (*rate / Decimal(100)).toDouble(), f.percent);
        return;
    case ColStartTime:
        if (time)
            number(derived::startTimeAsHours(e), f.number, false);
        return;
    case ColEndTime:
        if (time)
            number(derived::endTimeAsHours(e), f.number, false);
        return;
    case ColValue:
        // Value is the hours for a time entry and the amount for an expense; only positive values
        // are written.
        if (time)
            number(e->real("hours"), f.number, true);
        else if (expense)
            number(decimal(e->decimal("amount")), f.amount, true);
        return;
    case ColHoursCost:
        if (time) {
            // The rate per hour for the entry's day times its hours, with missing hours counted as
            // 0: 40 × 2.5 = 100.
            const Decimal cost = derived::amountPerHourValueForDateUTC(e->doubleValue("dateUTC")) *
                                 Decimal::fromDouble(e->real("hours").value_or(0));
            number(decimal(cost), f.amount, true);
        }
        return;
    case ColIncome: {
        // Fixed income shows its amount. A billable time entry shows variable income only for type
        // 0, as amountPerUnit × hours; other types give no figure on the row.
        if (kind == "FixedIncome") {
            number(decimal(e->decimal("amount")), f.amount, true);
            return;
        }
        if (!time || e->boolValue("nonBillable"))
            return;
        RecordPtr project = links.link(e, "relatedProject");
        if (!project || !derived::isVariableIncomeDataConfiguredForProject(project))
            return;
        auto income = derived::variableIncomeForDateUTC(project, e->doubleValue("dateUTC"));
        if (!income || income->variableIncomeType != 0 || !income->amountPerUnit)
            return;
        number(decimal(*income->amountPerUnit * Decimal::fromDouble(e->real("hours").value_or(0))), f.amount, true);
        return;
    }
    default: return;
    }
}

} // namespace

// Midnight UTC of the spreadsheet's day 0.
Instant excelBaseDate() { return utcDayInstant({1899, 12, 30}); }

// Seconds since the base divided by 86400, then floored. An instant 40909.75 days past the base
// gives 40909, and instants before the base give negative serials.
double excelDateSerial(Instant utcDate) { return std::floor((utcDate - excelBaseDate()) / 86400.0); }

std::string excelReportBytes(const std::string& title, const std::vector<RecordPtr>& entries,
                             const ExportStats& stats, const ExportOptions& options)
{
    xls::Workbook book(title);
    const Formats f = addFormats(book);
    book.setText(0, 0, title, f.title);

    // The details start on row 2, after the title and a blank row, unless the summary block pushes
    // them down.
    int detailRow = 2;
    const std::vector<std::string> keys = stats.sortedStatKeys();
    if (!keys.empty()) {
        // The statistics present, as columns after the keys; cells go row by row.
        struct StatColumn {
            const char* label;
            std::function<std::optional<double>(const std::string&)> value;
            double total;
            int format;
        };
        auto money = [](const std::map<std::string, Decimal>& values) {
            // The lambda refers to the stats map rather than copying it; stats outlives columns.
            return [&values](const std::string& key) -> std::optional<double> {
                auto it = values.find(key);
                return it == values.end() ? std::nullopt : std::optional(it->second.toDouble());
            };
        };
        std::vector<StatColumn> columns;
        if (!stats.timeStats.empty())
            columns.push_back({"Time",
                               [&](const std::string& key) -> std::optional<double> {
                                   auto it = stats.timeStats.find(key);
                                   return it == stats.timeStats.end() ? std::nullopt
                                                                      : std::optional(static_cast<double>(it->second));
                               },
                               static_cast<double>(stats.totalHours), f.number});
        if (!stats.expenseStats.empty())
            columns.push_back({"Expenses", money(stats.expenseStats), stats.totalAmount.toDouble(), f.amount});
        if (!stats.timeCostStats.empty())
            columns.push_back({"Time Cost", money(stats.timeCostStats), stats.totalTimeCost.toDouble(), f.amount});
        if (!stats.incomeStats.empty())
            columns.push_back({"Income", money(stats.incomeStats), stats.totalIncome.toDouble(), f.amount});

        // The summary header sits on row 2: the stat label in column 0, then one label per
        // statistic. All of these columns are 5000 wide.
        book.setText(2, 0, stats.statLabel, f.header);
        book.setColumnWidth(0, 5000);
        for (size_t c = 0; c < columns.size(); ++c) {
            book.setText(2, static_cast<int>(c) + 1, localized(columns[c].label), f.header);
            book.setColumnWidth(static_cast<int>(c) + 1, 5000);
        }
        // Example: with three keys, rows 3–5 hold the keys and row 6 the totals. The detail header
        // goes to row 8, leaving row 7 blank.
        int row = 3;
        for (const std::string& key : keys) {
            book.setText(row, 0, key, f.text);
            for (size_t c = 0; c < columns.size(); ++c)
                if (auto v = columns[c].value(key))
                    book.setNumber(row, static_cast<int>(c) + 1, *v, columns[c].format);
            ++row;
        }
        book.setText(row, 0, localized("Total"), f.header);
        for (size_t c = 0; c < columns.size(); ++c)
            book.setNumber(row, static_cast<int>(c) + 1, columns[c].total, columns[c].format);
        detailRow = row + 2;
    }

    if (options.includeDetails) {
        // shown lists the selected column ids in sheet order, so index i is the sheet column.
        std::vector<int> shown;
        int col = 0;
        for (const DetailColumn& c : DetailColumns) {
            if (!options.columnIsSelected(c.number))
                continue;
            shown.push_back(c.number);
            // The mileage header reads "Kilometers" when the unit setting is "km", and "Miles" for
            // any other value.
            const std::string label =
                c.number == ColMileage
                    ? localized(ModelFormatters::displaySettings().mileageUnit == "km" ? "Kilometers" : "Miles")
                    : headerText(c.header);
            book.setText(detailRow, col, label, f.header);
            book.setColumnWidth(col, c.width);
            ++col;
        }
        int row = detailRow + 1;
        LinkedRecords links;
        // Tag names are read in batches only when the Tags column is shown, since only that column
        // asks for them.
        if (std::find(shown.begin(), shown.end(), int(ColTags)) != shown.end())
            links.readTagNames(entries);
        for (const RecordPtr& e : entries) {
            // Each entry fills one row from left to right, which keeps the workbook's row-by-row
            // order.
            for (std::size_t i = 0; i < shown.size(); ++i)
                detailCell(book, f, row, static_cast<int>(i), shown[i], e, links);
            ++row;
        }
    }
    return book.fileBytes();
}

bool writeExcelReport(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                      const ExportOptions& options, const std::filesystem::path& path)
{
    // The whole file is built in memory before exportData writes it.
    return ExportHelper::exportData(excelReportBytes(title, entries, stats, options), path);
}

} // namespace zorv::reports
