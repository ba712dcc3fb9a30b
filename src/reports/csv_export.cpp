/*
 * Turns entry records into CSV text. The selected columns are picked in the fixed CsvColumns
 * order, and their localized headers make the first row. Each entry then gets one row, and every
 * cell is chosen by the entry's kind (TimeEntry, Expense, LogEvent, FixedIncome). A CsvCaches
 * built for each report holds the texts for dates, times and amounts, and the linked records, so
 * values that repeat are formatted or looked up once. arrayToCSVString, csvReport and exportToCSV
 * each start with empty caches. The delimiter comes from how the user's locale writes decimals.
 */
#include "reports/csv_export.h"

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"

#include <array>
#include <map>
#include <unordered_map>

namespace zorv::reports {

namespace {

// Pairs a column number, as tested by ExportOptions::columnIsSelected, with its header. Only
// ColMileage has a null header, because csvText builds that header from the mileage unit.
struct CsvColumn {
    int number;
    const char* header;
};

// The fixed order in which selected columns are written.
const std::array<CsvColumn, ColumnCount> CsvColumns = {{
    {ColDate, "Date"}, {ColClient, "Client"}, {ColCourse, "Course"}, {ColCourseCode, "Code"}, {ColTask, "Task"},
    {ColTaskCode, "Code"}, {ColDescription, "Description"}, {ColTags, "Tags"}, {ColBillable, "Billable"},
    {ColMileage, nullptr}, {ColStartMileage, "Start Mileage"}, {ColEndMileage, "End Mileage"},
    {ColPreTax, "Pre-Tax Value"}, {ColTaxRate, "Tax Rate"}, {ColStartTime, "Start Time"}, {ColEndTime, "End Time"},
    {ColValue, "Value"}, {ColHoursCost, "Hours Cost"}, {ColIncome, "Income"},
}};

// A missing display text becomes an empty cell.
std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

// Texts that many entries share, formatted once per report, and the records they link to.
struct CsvCaches {
    // Keys are the raw dateUTC value and the start or end time in hours, so entries on the same
    // day or at the same time of day share one formatted text.
    std::unordered_map<double, std::string> dates;
    std::unordered_map<double, std::string> times;
    std::map<Decimal, std::string> amounts;
    LinkedRecords links;
};

// The time of day of a start or end, formatted once per distinct value.
std::string timeText(const RecordPtr& e, bool start, CsvCaches& caches)
{
    // An entry with no start or end time gives an empty cell and adds nothing to the cache.
    const auto hours = start ? derived::startTimeAsHours(e) : derived::endTimeAsHours(e);
    if (!hours)
        return {};
    // try_emplace adds an empty text only for a new key, and only then is the text formatted. For
    // example, two entries both starting at 9.5 hours are formatted once, and the second reuses
    // the text.
    auto [it, added] = caches.times.try_emplace(*hours);
    if (added)
        it->second = text(start ? derived::startTimeForDisplay(e) : derived::endTimeForDisplay(e));
    return it->second;
}

std::string amountText(const std::optional<Decimal>& amount, CsvCaches& caches)
{
    // Missing and NaN amounts are formatted directly each time and are never stored in the map.
    if (!amount || amount->isNaN())
        return ModelFormatters::amountForDisplay(amount);
    auto [it, added] = caches.amounts.try_emplace(*amount);
    if (added)
        it->second = ModelFormatters::amountForDisplay(amount);
    return it->second;
}

std::string cell(int column, const RecordPtr& e, CsvCaches& caches)
{
    // The record's entity name decides which columns apply. Mileage is an Expense whose
    // expenseType is 1.
    const std::string& kind = e->entityName();
    const bool time = kind == "TimeEntry";
    const bool expense = kind == "Expense";
    const bool mileage = expense && e->intValue("expenseType") == 1;
    switch (column) {
    case ColDate: {
        auto day = e->real("dateUTC");
        if (!day)
            return {};
        auto [it, added] = caches.dates.try_emplace(*day);
        if (added)
            it->second = text(derived::dateForDisplay(e));
        return it->second;
    }
    // The client comes through the entry's project, not from the entry itself.
    case ColClient: return caches.links.text(caches.links.link(e, "relatedProject"), "relatedClient");
    case ColCourse: return caches.links.text(e, "relatedProject");
    case ColCourseCode: return caches.links.text(e, "relatedProject", "code");
    case ColTask: return caches.links.text(e, "relatedTask");
    case ColTaskCode: return caches.links.text(e, "relatedTask", "code");
    // The field is checked before it is read, because not every entity kind has a description.
    case ColDescription: return e->entity().hasField("desc") ? text(e->string("desc")) : std::string();
    case ColTags: {
        // Only time entries, expenses and log events carry tags. Other kinds get an empty cell.
        if (!time && !expense && kind != "LogEvent")
            return {};
        return caches.links.tagNames(e);
    }
    case ColBillable:
        if (!time && !expense)
            return {};
        // The stored flag is nonBillable, so the cell is its inverse: "1" for billable, "0"
        // otherwise.
        return e->boolValue("nonBillable") ? "0" : "1";
    case ColMileage: return mileage ? text(derived::quantityForDisplay(e)) : std::string();
    case ColStartMileage: return mileage ? text(derived::startValueMileageForDisplay(e)) : std::string();
    case ColEndMileage: return mileage ? text(derived::endValueMileageForDisplay(e)) : std::string();
    case ColPreTax: return expense ? text(derived::preTaxAmountForDisplay(e)) : std::string();
    case ColTaxRate: return expense ? text(derived::taxRateForDisplay(e)) : std::string();
    case ColStartTime: return time ? timeText(e, true, caches) : std::string();
    case ColEndTime: return time ? timeText(e, false, caches) : std::string();
    case ColValue:
        // For a time entry the value is its hours. For an expense it is the amount, and a missing
        // or zero amount leaves the cell empty.
        if (time)
            return text(derived::hoursForDisplay(e));
        if (expense) {
            auto amount = e->decimal("amount");
            if (amount && !amount->isZero())
                return amountText(amount, caches);
        }
        return {};
    case ColHoursCost:
        if (!time)
            return {};
        // The hourly rate in force on the entry's date times its hours. For example, a rate of 40
        // and 2.5 hours gives 100.
        return amountText(derived::amountPerHourValueForDateUTC(e->doubleValue("dateUTC")) *
                              Decimal::fromDouble(e->doubleValue("hours")),
                          caches);
    case ColIncome: {
        // A FixedIncome writes its amount. A time entry gets income only if it is billable and its
        // project has variable income configured whose type is 0. The income is then amountPerUnit
        // (zero when missing) times hours, so 50 per unit over 1.5 hours gives 75.
        if (kind == "FixedIncome")
            return amountText(e->decimal("amount"), caches);
        if (!time || e->boolValue("nonBillable"))
            return {};
        RecordPtr project = caches.links.link(e, "relatedProject");
        if (!project || !derived::isVariableIncomeDataConfiguredForProject(project))
            return {};
        auto income = derived::variableIncomeForDateUTC(project, e->doubleValue("dateUTC"));
        if (!income || income->variableIncomeType != 0)
            return {};
        return amountText(income->amountPerUnit.value_or(Decimal()) * Decimal::fromDouble(e->doubleValue("hours")),
                          caches);
    }
    default: return {};
    }
}

} // namespace

// Quotes are always doubled, but the field is enclosed only when the original holds a quote,
// comma, semicolon or line feed. For example, a"b becomes "a""b", while ab stays ab.
std::string escapeCsvField(const std::string& field)
{
    std::string out;
    out.reserve(field.size() + 2);
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    if (field.find_first_of("\",;\n") != std::string::npos)
        return '"' + out + '"';
    return out;
}

// The delimiter goes only between fields, so an empty list yields just "\n".
std::string csvRow(const std::vector<std::string>& fields, char delimiter)
{
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            row += delimiter;
        row += escapeCsvField(fields[i]);
    }
    row += '\n';
    return row;
}

// This overload asks for the locale's delimiter on every call.
std::string csvRow(const std::vector<std::string>& fields) { return csvRow(fields, bestPlatformDelimiter()); }

char bestPlatformDelimiter()
{
    // Formats 1.5 with the user's display settings. If that gives "1,5", the comma is taken, and
    // ';' keeps the fields apart.
    const std::string half = ModelFormatters::decimalForDisplay(*Decimal::fromString("1.5"));
    return half.find(',') != std::string::npos ? ';' : ',';
}

namespace {

std::string csvText(const ExportOptions& options, const std::vector<RecordPtr>& entries, CsvCaches& caches)
{
    // The column numbers and the headers are filled in the same loop, so each row's cells line up
    // with the header row.
    std::vector<int> selected;
    std::vector<std::string> header;
    for (const CsvColumn& c : CsvColumns) {
        if (!options.columnIsSelected(c.number))
            continue;
        selected.push_back(c.number);
        if (c.number == ColMileage)
            header.push_back(localized(ModelFormatters::displaySettings().mileageUnit == "km" ? "Kilometers" : "Miles"));
        else
            header.push_back(localized(c.header));
    }
    // The delimiter is worked out once and used for the header and every row.
    const char delimiter = bestPlatformDelimiter();
    std::string out = csvRow(header, delimiter);
    std::vector<std::string> fields;
    // Tag names are read for the whole entry list in one step before the rows, and only when the
    // Tags column is selected.
    if (options.columnIsSelected(ColTags))
        caches.links.readTagNames(entries);
    for (const RecordPtr& e : entries) {
        // The same field vector is reused for each row to avoid a new allocation per entry.
        fields.clear();
        for (int column : selected)
            fields.push_back(cell(column, e, caches));
        out += csvRow(fields, delimiter);
    }
    return out;
}

} // namespace

// New caches for each call, so no text or linked record carries over between exports.
std::string arrayToCSVString(const ExportOptions& options, const std::vector<RecordPtr>& entries)
{
    CsvCaches caches;
    return csvText(options, entries, caches);
}

// Entries are read through the given context with the helper's own options.
std::string csvReport(const ExportHelper& helper, ObjectContext& context)
{
    CsvCaches caches;
    return csvText(helper.options(), helper.entries(context), caches);
}

// Returns whatever ExportHelper::exportData reports for writing the finished text to the path.
bool exportToCSV(const ExportOptions& options, const std::vector<RecordPtr>& entries, const std::filesystem::path& path)
{
    return ExportHelper::exportData(arrayToCSVString(options, entries), path);
}

} // namespace zorv::reports
