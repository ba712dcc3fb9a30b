/*
 * Turns the rows of an EntryListModel into the month's timeline chart and its header text.
 * Whenever the list emits summaryChanged, rebuild takes the list's records, builds a daily
 * timeline over the calendar's displayed month, and computes a total-and-count header for the
 * chosen type. Because it reads the list's rows rather than the calendar's, the chart follows the
 * list's search filter.
 */
#include "month_summary_controller.h"

#include "calendar/calendar_model.h"
#include "calendar/entry_list_model.h"
#include "format/model_formatters.h"
#include "models/row_texts.h"
#include "reports/chart_plot.h"
#include "services/derived_values.h"

#include <QDateTime>

namespace zorv {

namespace {

// The device's midnight of the day, as the timeline steps its dates in the device's zone.
Instant localMidnight(const QDate& day)
{
    // A QDateTime built from a date and a time alone is in local time, so this is the device's
    // midnight.
    return instantFromUnix(static_cast<double>(QDateTime(day, QTime(0, 0)).toSecsSinceEpoch()));
}

} // namespace

MonthSummaryController::MonthSummaryController(QObject* parent) : ChartSource(parent) {}

void MonthSummaryController::setEntries(EntryListModel* entries)
{
    if (entries == entries_)
        return;
    if (entries_)
        disconnect(entries_, nullptr, this, nullptr);
    entries_ = entries;
    // The list regroups on month switching, data changes and searches, and reports each with this.
    if (entries_)
        connect(entries_, &EntryListModel::summaryChanged, this, &MonthSummaryController::rebuild);
    emit entriesChanged();
    rebuild();
}

void MonthSummaryController::setType(int type)
{
    if (type == type_)
        return;
    type_ = type;
    emit typeChanged();
    rebuild();
}

reports::ChartSeries MonthSummaryController::seriesFor(int type, const std::vector<RecordPtr>& entries, const QDate& monthStart)
{
    // Runs from midnight of the first day to midnight of the last day in steps of one day, so the
    // last day's midnight is the last step's start.
    return reports::prepareTimelineSeries(type, entries, localMidnight(monthStart),
                                          localMidnight(monthStart.addMonths(1).addDays(-1)), reports::Step::day());
}

QString MonthSummaryController::headerText(int type, const std::vector<RecordPtr>& entries)
{
    size_t count = 0;
    double hours = 0;
    std::vector<RecordPtr> expenses;
    for (const auto& e : entries) {
        // Any type other than TypeTime and TypeMoney counts nothing, so its header stays empty.
        if (type == reports::TypeTime && e->entityName() == "TimeEntry") {
            ++count;
            hours += derived::hoursIncludingTimer(e).value_or(0);
        } else if (type == reports::TypeMoney && e->entityName() == "Expense") {
            ++count;
            expenses.push_back(e);
        }
    }
    // With no matching entries the header is empty rather than a zero total.
    if (count == 0)
        return {};
    QString total = type == reports::TypeTime ? qstr(ModelFormatters::hoursForDisplay(hours))
                                              : qstr(ModelFormatters::amountForDisplay(derived::totalAmountValue(expenses)));
    return QStringLiteral("%1 · %2").arg(total, qstr(ModelFormatters::entriesCountForDisplay(count)));
}

void MonthSummaryController::rebuild()
{
    std::vector<RecordPtr> records;
    reports::ChartSeries series;
    // Without a list or a calendar, the records stay empty, which gives an empty series and an
    // empty header.
    if (entries_ && entries_->calendar()) {
        records = entries_->records();
        series = seriesFor(type_, records, entries_->calendar()->monthStart());
    }
    // header_ is updated before setSeries emits seriesChanged.
    header_ = headerText(type_, records);
    setSeries(std::move(series));
}

reports::ChartPlotOptions MonthSummaryController::plotOptions() const
{
    reports::ChartPlotOptions options;
    options.kind = reports::ChartPlotOptions::Kind::Timeline;
    options.typeCriteria = type_;
    options.step = reports::Step::day();
    options.tablet = true;
    return options;
}

} // namespace zorv
