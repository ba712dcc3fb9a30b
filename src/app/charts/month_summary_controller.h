#pragma once

#include "chart_view.h"

#include <QDate>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace zorv {

class EntryListModel;

// The month list's summary: hours (type 0) or expenses (type 1) per course and day of the
// displayed month, from the entries the list shows (so it follows the search too), with its
// header of the month's total and count. A ChartView draws it.
class MonthSummaryController : public zorv::ChartSource {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zorv::EntryListModel* entries READ entries WRITE setEntries NOTIFY entriesChanged)
    Q_PROPERTY(int type READ type WRITE setType NOTIFY typeChanged)
    // Empty when the month has no entries of the type.
    Q_PROPERTY(QString header READ header NOTIFY seriesChanged)
public:
    explicit MonthSummaryController(QObject* parent = nullptr);

    EntryListModel* entries() const { return entries_; }
    void setEntries(EntryListModel* entries);
    int type() const { return type_; }
    void setType(int type);
    QString header() const { return header_; }

    // The month's days (first to last, the device's midnights) with the hours (type 0) or amounts
    // (type 1) of the entries per course.
    static reports::ChartSeries seriesFor(int type, const std::vector<RecordPtr>& entries, const QDate& monthStart);
    // "<total> · <count>": hours and time entries, or amount and expenses; empty without any.
    static QString headerText(int type, const std::vector<RecordPtr>& entries);

    reports::ChartPlotOptions plotOptions() const override;

signals:
    void entriesChanged();
    void typeChanged();

private:
    void rebuild();

    QPointer<EntryListModel> entries_;
    int type_ = reports::TypeTime;
    QString header_;
};

} // namespace zorv
