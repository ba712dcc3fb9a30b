/*
 * Writes and reads the notification schedule as a versioned JSON document, and computes when a
 * scheduled notification fires. save stores each notice's day, HH:mm time, repeat mode, text,
 * sound and tab id. load reads back all of these except the sound, drops incomplete entries and
 * stops at MaxNotifications. The occurrence helpers work in local wall-clock time, stepping whole
 * weeks from the first day, so a repetition keeps its time of day across zone changes.
 */
#include "shell/notification_schedule.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace zorv {

namespace {

constexpr int FormatVersion = 1;

QString dayText(const QDate& d) { return d.toString(Qt::ISODate); }
// Seconds are not written, and load parses the same format, so only hour and minute survive.
QString timeText(const QTime& t) { return t.toString(QStringLiteral("HH:mm")); }

} // namespace

QDateTime ScheduledNotification::occurrence(int k) const
{
    // Whole days are added before the time is attached, so the result keeps the wall-clock time
    // across daylight-saving changes.
    return QDateTime(day.addDays(7 * qint64(k)), time, Qt::LocalTime);
}

QString NotificationSchedule::defaultDataFolder()
{
    // An empty ZORV_HOME counts as unset.
    const QByteArray home = qgetenv("ZORV_HOME");
    if (!home.isEmpty())
        return QString::fromLocal8Bit(home);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool NotificationSchedule::save(const QString& path, const QList<ScheduledNotification>& notifications)
{
    QJsonArray list;
    for (const auto& n : notifications) {
        QJsonObject o;
        o[QStringLiteral("day")] = dayText(n.day);
        o[QStringLiteral("time")] = timeText(n.time);
        // load treats any value other than "week" as a one-off notice.
        o[QStringLiteral("repeat")] = n.repeatsWeekly ? QStringLiteral("week") : QStringLiteral("none");
        o[QStringLiteral("text")] = n.alertText;
        o[QStringLiteral("sound")] = QStringLiteral("default");
        o[QStringLiteral("user_info")] = QJsonObject{{QStringLiteral("selected_tab_id"), n.selectedTabId}};
        list.append(o);
    }
    QJsonObject root{{QStringLiteral("version"), FormatVersion}, {QStringLiteral("notifications"), list}};
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a reader
    // never sees a half-written schedule.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(root).toJson());
    return file.commit();
}

std::optional<QList<ScheduledNotification>> NotificationSchedule::load(const QString& path)
{
    QFile file(path);
    // A planted or damaged huge file is not read whole.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return std::nullopt;
    QList<ScheduledNotification> out;
    for (const QJsonValue& v : doc.object().value(QStringLiteral("notifications")).toArray()) {
        const QJsonObject o = v.toObject();
        ScheduledNotification n;
        n.day = QDate::fromString(o.value(QStringLiteral("day")).toString(), Qt::ISODate);
        n.time = QTime::fromString(o.value(QStringLiteral("time")).toString(), QStringLiteral("HH:mm"));
        n.repeatsWeekly = o.value(QStringLiteral("repeat")).toString() == QStringLiteral("week");
        n.alertText = o.value(QStringLiteral("text")).toString();
        n.selectedTabId = o.value(QStringLiteral("user_info")).toObject().value(QStringLiteral("selected_tab_id")).toInt();
        // Entries with an invalid day or time, or empty text, are skipped. A missing tab id reads
        // as 0.
        if (n.day.isValid() && n.time.isValid() && !n.alertText.isEmpty())
            out.append(n);
        // Only kept entries count toward the limit.
        if (out.size() == MaxNotifications)
            break;
    }
    return out;
}

std::optional<QDateTime> NotificationSchedule::lastOccurrenceIn(const ScheduledNotification& n, const QDateTime& after,
                                                                const QDateTime& until)
{
    if (!n.repeatsWeekly) {
        const QDateTime fire = n.occurrence();
        if (fire > after && fire <= until)
            return fire;
        return std::nullopt;
    }
    // Whole days from the first day to the local date of until. A negative value means the series
    // starts after until.
    const qint64 days = n.day.daysTo(until.toLocalTime().date());
    if (days < 0)
        return std::nullopt;
    // Daylight-saving shifts move a repetition by at most an hour, so one week either side suffices.
    for (qint64 k = days / 7 + 1; k >= 0 && k >= days / 7 - 1; --k) {
        const QDateTime fire = n.occurrence(int(k));
        if (fire <= until)
            return fire > after ? std::optional(fire) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<QDateTime> NotificationSchedule::nextOccurrenceAfter(const ScheduledNotification& n, const QDateTime& after)
{
    if (!n.repeatsWeekly) {
        const QDateTime fire = n.occurrence();
        return fire > after ? std::optional(fire) : std::nullopt;
    }
    // The search starts one week before the estimate and never below 0, then steps forward. For
    // `after` 20 days past the first day, k starts at 1. If `after` is before the first day, k is
    // 0.
    qint64 k = std::max<qint64>(0, n.day.daysTo(after.toLocalTime().date()) / 7 - 1);
    while (n.occurrence(int(k)) <= after)
        ++k;
    return n.occurrence(int(k));
}

} // namespace zorv
