#pragma once

#include "store/live_list.h"
#include "util/notifications.h"

#include <QDate>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

// The calendar's state: the displayed month, the selected day, and the live lists of time
// entries, expenses and events around the month (38 days before its first day to 69 after),
// from which the day tiles take their dots and the entry lists their rows.
class CalendarModel : public QObject, public LiveListObserver {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int year READ year NOTIFY monthChanged)
    Q_PROPERTY(int month READ month NOTIFY monthChanged) // 1..12
    Q_PROPERTY(QString monthTitle READ monthTitle NOTIFY monthChanged)
    Q_PROPERTY(QString selectedKey READ selectedKey NOTIFY selectedDateChanged)
    Q_PROPERTY(QDate selectedDate READ selectedDate NOTIFY selectedDateChanged)
    Q_PROPERTY(QString todayKey READ todayKey NOTIFY todayChanged)
    // Changes whenever the lists or the daily work hours change: the tiles read their marks again.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    enum Mark { NoMark = 0, GreyDot = 1, RedDot = 2 };
    Q_ENUM(Mark)

    explicit CalendarModel(QObject* parent = nullptr);
    ~CalendarModel() override;

    int year() const { return monthStart_.year(); }
    int month() const { return monthStart_.month(); }
    QString monthTitle() const;
    QDate selectedDate() const { return selected_; }
    QString selectedKey() const { return dayKey(selected_); }
    QString todayKey() const { return dayKey(today_); }
    int revision() const { return revision_; }
    QDate monthStart() const { return monthStart_; }
    QDate monthEnd() const { return monthStart_.addMonths(1).addDays(-1); }

    static QString dayKey(const QDate& day) { return day.toString(Qt::ISODate); }
    Q_INVOKABLE QString dayKey(int year, int month, int day) const { return dayKey(QDate(year, month, day)); }
    // The tile's dot: none, grey, or red when the day's hours differ from the daily work hours.
    Q_INVOKABLE int dayMark(int year, int month, int day) const;

    // Back to today and its month, the lists fetched again.
    Q_INVOKABLE void reloadLocalData();
    Q_INVOKABLE void selectDay(int year, int month, int day);
    // The current month selects today, any other its first day.
    Q_INVOKABLE void showMonth(int year, int month);
    Q_INVOKABLE void nextMonth();
    Q_INVOKABLE void previousMonth();
    // Midnight or a new time zone: today moves, and the calendar goes back to it.
    Q_INVOKABLE void significantTimeChange();

    // Time entries, then expenses, then events of the day.
    std::vector<RecordPtr> entriesOfDay(const QDate& day) const;
    // The displayed month's days that have entries, in date order, each with its entries.
    std::vector<std::pair<QString, std::vector<RecordPtr>>> entriesOfMonth() const;

    void didChangeContent(LiveList&) override;

    // Today as the calendar sees it; tests pin it.
    static QDate currentDay();
    static void setTodayForTesting(std::optional<QDate> day);

signals:
    void monthChanged();
    void selectedDateChanged();
    void todayChanged();
    void revisionChanged();

private:
    void refreshFetchResults();
    void bump();
    void scheduleMidnight();
    std::vector<RecordPtr> sectionRecords(LiveList& list, const std::string& name) const;

    QDate today_;
    QDate selected_;
    QDate monthStart_;
    int revision_ = 0;
    std::unique_ptr<LiveList> timeEntries_;
    std::unique_ptr<LiveList> expenses_;
    std::unique_ptr<LiveList> events_;
    mutable std::map<std::string, int> marks_;
    ObserverHandle settingsObserver_;
    QTimer midnight_;
};

} // namespace zorv
