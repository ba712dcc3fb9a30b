/*
 * Plans the desktop notices and writes them to a JSON schedule file, then wakes a separate
 * notifier process over the session bus so that it rereads the file. Setting either preference
 * stores it, rebuilds the schedule and posts a settings change. A rebuild first adds up to seven
 * weekly timesheet reminders, then fills the remaining places up to MaxNotifications with one-off
 * notices for open tasks due today or later, fetched through the task mediator. Stored functions
 * can replace the availability check, the clock and the wake call.
 */
#include "shell/local_notifications.h"

#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "util/log.h"
#include "util/notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <cmath>

namespace zorv {

namespace {

// %@ is bound to today's date as a UTC day. It matches tasks under 100 percent or with no
// percentage, not deleted, whose course is neither deleted nor complete.
constexpr const char* DueTaskPredicate =
    "dueDateUTC >= %@ AND (percentageComplete < 100 OR percentageComplete == NULL) AND entityDeleted = 0 AND "
    "relatedProject.entityDeleted = 0 AND (relatedProject.complete == 0 OR relatedProject.complete == NULL)";

// The chosen time of day: hour and minute of the instant in UTC.
QTime timeOfDay(Instant time)
{
    // floor takes the containing second, and seconds are then dropped, so a notice always fires on
    // a whole minute.
    const QTime t = QDateTime::fromSecsSinceEpoch(qint64(std::floor(unixFromInstant(time))), QTimeZone::utc()).time();
    return QTime(t.hour(), t.minute());
}

// Qt numbers Monday 1 … Sunday 7; the settings number Sunday 1 … Saturday 7.
int settingsWeekday(const QDate& day) { return day.dayOfWeek() % 7 + 1; }

} // namespace

LocalNotifications::LocalNotifications(QString scheduleFile) : scheduleFile_(std::move(scheduleFile)) {}

bool LocalNotifications::areLocalNotificationsAvailable()
{
    return QDBusConnection::sessionBus().isConnected();
}

bool LocalNotifications::isAvailable() const
{
    return available_ ? available_() : areLocalNotificationsAvailable();
}

QString LocalNotifications::scheduleFile() const
{
    // An explicit path wins. Otherwise the file goes beside the settings file, or into the default
    // data folder when the settings store has no path.
    if (!scheduleFile_.isEmpty())
        return scheduleFile_;
    const auto settings = SettingsStore::shared().path();
    const QString folder = settings.empty() ? NotificationSchedule::defaultDataFolder()
                                            : QString::fromStdString(settings.parent_path().string());
    return QDir(folder).filePath(NotificationSchedule::fileName());
}

QDateTime LocalNotifications::now() const
{
    return now_ ? now_() : QDateTime::currentDateTime();
}

std::optional<Instant> LocalNotifications::timesheetReminderPreference() const
{
    // The preference is stored as a settings date, and its seconds are returned as the instant.
    if (auto d = SettingsStore::shared().date(settings_keys::TimesheetReminderNotificationTime))
        return d->secondsSinceReferenceDate;
    return std::nullopt;
}

std::optional<Instant> LocalNotifications::dueTaskPreference() const
{
    if (auto d = SettingsStore::shared().date(settings_keys::DueTaskNotificationTime))
        return d->secondsSinceReferenceDate;
    return std::nullopt;
}

void LocalNotifications::setTimesheetReminderPreference(std::optional<Instant> time)
{
    setPreference(settings_keys::TimesheetReminderNotificationTime.data(), time);
}

void LocalNotifications::setDueTaskPreference(std::optional<Instant> time)
{
    setPreference(settings_keys::DueTaskNotificationTime.data(), time);
}

void LocalNotifications::setPreference(const char* key, std::optional<Instant> time)
{
    auto& settings = SettingsStore::shared();
    if (time)
        settings.set(key, SettingsDate{*time});
    else
        settings.remove(key);
    // The setting is written first because rebuildSchedule reads it back through the two
    // preference getters.
    rebuildSchedule();
    NotificationCenter::defaultCenter().post(notifications::SettingsWereChanged, this);
}

void LocalNotifications::rebuildSchedule()
{
    // Without a bus nothing is written and nothing is woken, so the stored file keeps its old
    // contents.
    if (!isAvailable())
        return;
    const QString file = scheduleFile();
    // Creates the folder first, because the save fails otherwise.
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (!NotificationSchedule::save(file, plannedSchedule())) {
        logLine("Local notifications: cannot write " + file.toStdString());
        return;
    }
    // The notifier is woken only after a complete file has been committed.
    if (wake_)
        wake_();
    else
        wakeNotifier();
}

QList<ScheduledNotification> LocalNotifications::plannedSchedule()
{
    QList<ScheduledNotification> out;
    // Reminders go first, so due-task notices get the places left over. With a two-day weekend, 5
    // reminders leave 59 places.
    const int k = configureForTimesheetReminder(out, timesheetReminderPreference());
    configureForDueTask(out, dueTaskPreference(), NotificationSchedule::MaxNotifications - k);
    return out;
}

QList<ScheduledNotification> LocalNotifications::scheduled() const
{
    return NotificationSchedule::load(scheduleFile()).value_or(QList<ScheduledNotification>{});
}

int LocalNotifications::configureForTimesheetReminder(QList<ScheduledNotification>& out, std::optional<Instant> time)
{
    if (!time)
        return 0;
    const QTime t = timeOfDay(*time);
    const QDateTime current = now();
    QDate first = current.date();
    // If today's chosen time has already passed, the week starts tomorrow. Seven consecutive days
    // then give each weekday at most once, each repeating weekly.
    if (QDateTime(first, t, Qt::LocalTime) < current)
        first = first.addDays(1);
    const QString text = QString::fromStdString(ModelFormatters::localized(TimesheetText));
    auto& weekend = UserSettings::instance().weekendDays();
    int count = 0;
    for (int i = 0; i < 7; ++i) {
        const QDate day = first.addDays(i);
        // weekendDays holds weekdays in the settings numbering, hence the conversion.
        if (weekend.count(settingsWeekday(day)))
            continue;
        out.append(ScheduledNotification{day, t, true, text, TimesheetTabId});
        ++count;
    }
    return count;
}

void LocalNotifications::configureForDueTask(QList<ScheduledNotification>& out, std::optional<Instant> time, int maximum)
{
    // No preference or no places left means no due-task notices.
    if (!time || maximum <= 0)
        return;
    const QTime t = timeOfDay(*time);
    const QDateTime current = now();
    const QString text = QString::fromStdString(ModelFormatters::localized(DueTaskText));
    for (const RecordPtr& task : taskDueInTheFuture()) {
        auto due = task->date("dueDateUTC");
        if (!due)
            continue;
        // A stored day is 00:00 UTC of that calendar day; the notice falls on the same local day.
        const CivilDate c = utcCivilDate(due->seconds);
        const QDate day(c.year, c.month, c.day);
        // A task due today whose notice time has already passed gets no notice.
        if (QDateTime(day, t, Qt::LocalTime) < current)
            continue;
        out.append(ScheduledNotification{day, t, false, text, DueTaskTabId});
        // Tasks arrive earliest first, so when the places run out the nearest due dates are the
        // ones kept.
        if (--maximum == 0)
            break;
    }
}

std::vector<RecordPtr> LocalNotifications::taskDueInTheFuture()
{
    auto& factory = MediatorFactory::instance();
    // Before the store is configured there is nothing to fetch, and no notices are planned.
    if (!factory.isConfigured())
        return {};
    const QDate today = now().date();
    // Today's local calendar day as 00:00 UTC of that day, the same form in which due dates are
    // stored.
    const Date todayUTC{utcDayInstant(CivilDate{today.year(), today.month(), today.day()})};
    auto result = factory.taskMediator().performFetchWithPredicate(
        Predicate::parse(DueTaskPredicate, {todayUTC}),
        std::vector<SortDescriptor>{{"dueDateUTC", true}, {"key", true}}, true);
    return result.all();
}

void LocalNotifications::wakeNotifier()
{
    // Starts the notifier through bus activation when it is not running; it rereads the file itself.
    QDBusMessage call = QDBusMessage::createMethodCall(NotifierService, NotifierPath, NotifierService, "Reload");
    // With auto-start, the bus launches the notifier if it is not running; the call is sent
    // without waiting for a reply.
    call.setAutoStartService(true);
    QDBusConnection::sessionBus().send(call);
}

} // namespace zorv
