#include "reports/csv_export.h"

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"

#include <array>

namespace zorv::reports {

namespace {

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

std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

std::string linkedText(const RecordPtr& record, const char* link, const char* field)
{
    if (!record || !record->entity().link(link))
        return {};
    RecordPtr target = record->link(link);
    return target ? text(target->string(field)) : std::string();
}

std::string cell(int column, const RecordPtr& e)
{
    const std::string& kind = e->entityName();
    const bool time = kind == "TimeEntry";
    const bool expense = kind == "Expense";
    const bool mileage = expense && e->intValue("expenseType") == 1;
    switch (column) {
    case ColDate: return text(derived::dateForDisplay(e));
    case ColClient: return linkedText(e->link("relatedProject"), "relatedClient", "name");
    case ColCourse: return linkedText(e, "relatedProject", "name");
    case ColCourseCode: return linkedText(e, "relatedProject", "code");
    case ColTask: return linkedText(e, "relatedTask", "name");
    case ColTaskCode: return linkedText(e, "relatedTask", "code");
    case ColDescription: return e->entity().hasField("desc") ? text(e->string("desc")) : std::string();
    case ColTags: {
        if (!time && !expense && kind != "LogEvent")
            return {};
        std::string joined;
        for (const auto& name : derived::tagNames(e))
            joined += (joined.empty() ? "" : ", ") + name;
        return joined;
    }
    case ColBillable:
        if (!time && !expense)
            return {};
        return e->boolValue("nonBillable") ? "0" : "1";
    case ColMileage: return mileage ? text(derived::quantityForDisplay(e)) : std::string();
    case ColStartMileage: return mileage ? text(derived::startValueMileageForDisplay(e)) : std::string();
    case ColEndMileage: return mileage ? text(derived::endValueMileageForDisplay(e)) : std::string();
    case ColPreTax: return expense ? text(derived::preTaxAmountForDisplay(e)) : std::string();
    case ColTaxRate: return expense ? text(derived::taxRateForDisplay(e)) : std::string();
    case ColStartTime: return time ? text(derived::startTimeForDisplay(e)) : std::string();
    case ColEndTime: return time ? text(derived::endTimeForDisplay(e)) : std::string();
    case ColValue:
        if (time)
            return text(derived::hoursForDisplay(e));
        if (expense) {
            auto amount = e->decimal("amount");
            if (amount && !amount->isZero())
                return ModelFormatters::amountForDisplay(amount);
        }
        return {};
    case ColHoursCost:
        if (!time)
            return {};
        return ModelFormatters::amountForDisplay(derived::amountPerHourValueForDateUTC(e->doubleValue("dateUTC")) *
                                                 Decimal::fromDouble(e->doubleValue("hours")));
    case ColIncome: {
        if (kind == "FixedIncome")
            return ModelFormatters::amountForDisplay(e->decimal("amount"));
        if (!time || e->boolValue("nonBillable"))
            return {};
        RecordPtr project = e->link("relatedProject");
        if (!project || !derived::isVariableIncomeDataConfiguredForProject(project))
            return {};
        auto income = derived::variableIncomeForDateUTC(project, e->doubleValue("dateUTC"));
        if (!income || income->variableIncomeType != 0)
            return {};
        return ModelFormatters::amountForDisplay(income->amountPerUnit.value_or(Decimal()) *
                                                 Decimal::fromDouble(e->doubleValue("hours")));
    }
    default: return {};
    }
}

} // namespace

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

std::string csvRow(const std::vector<std::string>& fields) { return csvRow(fields, bestPlatformDelimiter()); }

char bestPlatformDelimiter()
{
    const std::string half = ModelFormatters::decimalForDisplay(*Decimal::fromString("1.5"));
    return half.find(',') != std::string::npos ? ';' : ',';
}

std::string arrayToCSVString(const ExportOptions& options, const std::vector<RecordPtr>& entries)
{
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
    const char delimiter = bestPlatformDelimiter();
    std::string out = csvRow(header, delimiter);
    std::vector<std::string> fields;
    for (const RecordPtr& e : entries) {
        fields.clear();
        for (int column : selected)
            fields.push_back(cell(column, e));
        out += csvRow(fields, delimiter);
    }
    return out;
}

std::string csvReport(const ExportHelper& helper, ObjectContext& context)
{
    return arrayToCSVString(helper.options(), helper.entries(context));
}

bool exportToCSV(const ExportOptions& options, const std::vector<RecordPtr>& entries, const std::filesystem::path& path)
{
    return ExportHelper::exportData(arrayToCSVString(options, entries), path);
}

} // namespace zorv::reports
