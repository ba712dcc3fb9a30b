/*
 * Checks chart and report commands and turns them into a chart series, its JSON, or report file
 * bytes. Every argument is validated before the store is opened or the export helper is touched,
 * and bad input throws invalid_argument. A chart opens its own read-only connection, and an
 * entity's URI must carry this store's identifier before its primary key filters the query. A
 * report first sets the helper's entity and options, then hands off to the CSV, Excel or PDF
 * writer.
 */
#include "reports/commands.h"

#include "reports/csv_export.h"
#include "reports/excel_export.h"
#include "reports/pdf_export.h"
#include "store/context.h"

#include <sqlite3.h>

#include <algorithm>

namespace zorv::reports {

namespace {

// Before 1583 the calendars of the period keys and of the dates' labels part ways (Julian
// against proleptic Gregorian), so those years are not charted at all.
constexpr Instant FirstChartDay = instantFromUnix(-12212553600.0); // 1583-01-01 UTC

// The most dates at the shortest lengths a step can have: no chart builds more periods than this.
size_t mostPeriods(Instant from, Instant to, const Step& step)
{
    // Days, weeks, months and years count as 1, 7, 28 and 365 days. A year of monthly steps gives
    // 365 / 28 = 13.03, so at most 14 dates.
    const double shortest = 86400.0 * (std::max(step.days, 0) + 7.0 * std::max(step.weeks, 0) +
                                       28.0 * std::max(step.months, 0) + 365.0 * std::max(step.years, 0));
    // A step with no positive component makes arrayWithDates return only the start date.
    if (shortest <= 0)
        return 1;
    return static_cast<size_t>((to - from) / shortest) + 1;
}

std::string storeIdentifier(sqlite3* db)
{
    std::string id;
    sqlite3_stmt* st = nullptr;
    // The lowest Z_VERSION row supplies the UUID. Any failure leaves the identifier empty, and
    // finalizing a null statement does nothing.
    if (sqlite3_prepare_v2(db, "SELECT Z_UUID FROM Z_METADATA ORDER BY Z_VERSION LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return id;
}

} // namespace

ChartSeries chartSeries(const ChartCommand& c)
{
    if (c.from > c.to)
        throw std::invalid_argument("the start date is after the end date");
    if (c.from < FirstChartDay)
        throw std::invalid_argument("charts start in 1583 or later");
    // The period bound is checked before the type, so a range that is too long is reported first.
    if (mostPeriods(c.from, c.to, c.step) > MaxChartPeriods)
        throw std::invalid_argument("a chart has at most " + std::to_string(MaxChartPeriods) +
                                    " periods; choose a longer step or fewer days");
    if (c.type < TypeTime || c.type > TypeIncome)
        throw std::invalid_argument("unknown chart type " + std::to_string(c.type));
    // Without a filter the criteria describe an overall chart.
    ChartCriteria criteria{c.type, c.group, c.tags};
    // The entity and the filter must come together, and either one alone is rejected.
    if (c.entityURI || c.filter) {
        if (!c.entityURI || !c.filter)
            throw std::invalid_argument("an entity chart needs both the entity and the filter");
        if (*c.filter < FilterCourse || *c.filter > FilterTag)
            throw std::invalid_argument("unknown filter " + std::to_string(*c.filter));
        auto pk = primaryKeyOfURI(*c.entityURI);
        if (!pk)
            throw std::invalid_argument("not an object URI: " + *c.entityURI);
        criteria.filter = c.filter;
        criteria.filterPk = *pk;
    }
    ChartDatabase db;
    if (!db.open(c.storePath))
        throw std::runtime_error("cannot open the store read-only: " + c.storePath);
    // A record of another store shares only its number with one of this store.
    if (c.entityURI && c.entityURI->rfind("x-coredata://" + storeIdentifier(db.handle()) + "/", 0) != 0)
        throw std::invalid_argument("the entity is not a record of this store");
    return prepareChartSeries(criteria, c.from, c.to, c.step, db.handle());
}

nlohmann::json chartSeriesJson(const ChartCommand& command) { return seriesToJson(chartSeries(command)); }

std::string reportBytes(const ReportCommand& c, ObjectContext& context, ExportHelper& helper)
{
    if (c.format != FormatCSV && c.format != FormatExcel && c.format != FormatPDF)
        throw std::invalid_argument("unknown report format " + std::to_string(c.format));
    if (c.from && c.to && *c.from > *c.to)
        throw std::invalid_argument("the start date is after the end date");
    if (c.columns)
        for (int column : *c.columns)
            if (column < 0 || column >= ColumnCount)
                throw std::invalid_argument("unknown column " + std::to_string(column));
    // The entity is cleared on every call, so a report without one does not reuse the entity of an
    // earlier call on the same helper.
    helper.clearEntity();
    if (c.entityURI) {
        RecordPtr entity = context.existingObjectWithURI(*c.entityURI);
        const std::string kind = entity ? entity->entityName() : "";
        if (kind != "Project" && kind != "Client" && kind != "Task" && kind != "Tag")
            throw std::invalid_argument("no course, client, task or tag at " + *c.entityURI);
        // A record without a name gives an empty entity name.
        helper.setEntity(entity, entity->string("name").value_or(""));
    }
    ExportOptions o = helper.defaultExportOptions(c.from, c.to);
    if (c.entityURI) {
        // For an entity report the given bounds replace the defaults, including when they are
        // absent.
        o.startDate = c.from;
        o.endDate = c.to;
    }
    o.format = c.format;
    if (c.columns)
        o.selectedColumns = *c.columns;
    // Only the flags that the command gives override the defaults.
    auto apply = [](bool& field, const std::optional<bool>& value) {
        if (value)
            field = *value;
    };
    apply(o.includeDetails, c.details);
    apply(o.includeTime, c.time);
    apply(o.includeExpenses, c.expenses);
    apply(o.includeMileage, c.mileage);
    apply(o.includeLogEntries, c.events);
    apply(o.includeFinancials, c.financials);
    apply(o.includeNonBillable, c.nonBillable);
    apply(o.includeAttachments, c.attachments);
    if (c.header)
        o.headerText = c.header;
    if (c.footer)
        o.footerText = c.footer;
    // The options have to be applied before any writer reads entries or options from the helper.
    helper.processOptionResults(o);
    if (c.format == FormatCSV)
        return csvReport(helper, context);
    const std::vector<RecordPtr> entries = helper.entries(context);
    const ExportStats stats = helper.calculateStats(entries);
    // Without a report title the localized word "Report" is used.
    const std::string title = helper.reportTitle().value_or(localized("Report"));
    if (c.format == FormatExcel)
        return excelReportBytes(title, entries, stats, helper.options());
    // Files attached on this device live beside the store.
    const std::string attachments = (std::filesystem::path(context.store()->path()).parent_path() / "Attachments").string();
    return pdfReportBytes(title, entries, stats, helper.options(), {helper.entityName(), attachments});
}

} // namespace zorv::reports
