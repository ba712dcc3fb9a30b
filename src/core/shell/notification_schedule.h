#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>

#include <optional>

namespace zorv {

// One planned local notification. The fire moment is a wall-clock day and time of the device,
// not an instant: it stays at that time of day when the time zone changes.
struct ScheduledNotification {
    QDate day;
    QTime time; // hour and minute
    bool repeatsWeekly = false;
    QString alertText;
    int selectedTabId = 0; // the tab to open when the notification leads into the application

    // The fire moment of the k-th weekly repetition (k = 0 is the first) in the current zone.
    QDateTime occurrence(int k = 0) const;
    bool operator==(const ScheduledNotification&) const = default;
};

// The planned notifications as the application leaves them for the resident notifier: a JSON
// file in the data folder, replaced as a whole.
class NotificationSchedule {
public:
    // At most this many notifications are planned at a time.
    static constexpr int MaxNotifications = 64;
    static QString fileName() { return QStringLiteral("notifications.json"); }

    // The data folder of the application: $ZORV_HOME, else the application data location.
    static QString defaultDataFolder();

    // Writes the whole schedule atomically; false when the file could not be written.
    static bool save(const QString& path, const QList<ScheduledNotification>& notifications);
    // The stored schedule; nothing when the file is missing or unreadable. Entries that do not
    // read as a notification are skipped.
    static std::optional<QList<ScheduledNotification>> load(const QString& path);

    // The latest fire moment of the notification in (after, until], if any.
    static std::optional<QDateTime> lastOccurrenceIn(const ScheduledNotification& n, const QDateTime& after,
                                                     const QDateTime& until);
    // The first fire moment strictly after the given moment, if any.
    static std::optional<QDateTime> nextOccurrenceAfter(const ScheduledNotification& n, const QDateTime& after);
};

} // namespace zorv
