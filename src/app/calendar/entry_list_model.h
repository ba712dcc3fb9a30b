#pragma once

#include "models/row_texts.h"
#include "util/notifications.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <set>
#include <vector>

namespace zorv {

class CalendarModel;

// The entries under the calendar: those of the selected day (phone), or those of the displayed
// month grouped by day with a search filter (tablet). Rows carry their day as the section.
class EntryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zorv::CalendarModel* calendar READ calendar WRITE setCalendar NOTIFY calendarChanged)
    Q_PROPERTY(bool monthMode READ monthMode WRITE setMonthMode NOTIFY monthModeChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY textsChanged)
    // Changes whenever the rows' texts are read again (the running entry's minute, the clock
    // started or stopped, names changed elsewhere) without the rows changing.
    Q_PROPERTY(int textRevision READ textRevision NOTIFY textsChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY summaryChanged)
    // The first row of the selected day, or of the first later day (month list); -1 when none.
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY summaryChanged)
    Q_PROPERTY(int count READ count NOTIFY summaryChanged)
public:
    enum Role { TitleRole = Qt::UserRole + 1, DetailRole, ValueRole, SubValueRole, IconRole, TagsRole, RunningRole,
                SectionRole, UriRole };

    explicit EntryListModel(QObject* parent = nullptr);

    CalendarModel* calendar() const { return calendar_; }
    void setCalendar(CalendarModel* calendar);
    bool monthMode() const { return monthMode_; }
    void setMonthMode(bool on);
    QString searchTerm() const { return searchTerm_; }
    void setSearchTerm(const QString& term);
    QString summaryText() const { return summary_; }
    bool empty() const { return rows_.empty(); }
    int selectedRow() const { return selectedRow_; }
    int count() const { return static_cast<int>(rows_.size()); }
    int textRevision() const { return textRevision_; }
    // The records of the rows, in row order.
    std::vector<RecordPtr> records() const;

    // The section header of a day: its full date; the selected day adds its own summary.
    Q_INVOKABLE QString dayTitle(const QString& dayKey) const;
    Q_INVOKABLE QString daySummary(const QString& dayKey) const;
    Q_INVOKABLE QString uriAt(int row) const;
    Q_INVOKABLE void reload();
    // The same rows, their texts and the summary read again; the views keep their place.
    void refreshTexts();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The summary under a day's rows; the empty text when there are none.
    static QString summarizeEntries(const std::vector<RecordPtr>& entries);
    // The search of the month list: description, then course and task, then tag names; case and
    // diacritics ignored.
    static bool matchesSearch(const RecordPtr& entry, const QString& term);

signals:
    void calendarChanged();
    void monthModeChanged();
    void searchTermChanged();
    // The rows were rebuilt (count, selected row and summary).
    void summaryChanged();
    void textsChanged();

private:
    struct Row {
        QString day;
        RecordPtr record;
        // Built when the view first shows the row: a busy month has thousands of rows, and each
        // row's texts load its course, task and tags.
        mutable std::optional<RowTexts> texts;
    };
    const RowTexts& textsOf(const Row& row) const;
    void updateSummary();
    void scheduleMinuteRefresh();

    QPointer<CalendarModel> calendar_;
    bool monthMode_ = false;
    QString searchTerm_;
    QString summary_;
    int selectedRow_ = -1;
    int textRevision_ = 0;
    std::vector<Row> rows_;
    mutable std::set<RecordPtr> linked_;
    QTimer minuteTimer_;
    ObserverHandle dataObserver_;
    ObserverHandle settingsObserver_;
};

} // namespace zorv
