#pragma once

#include "format/datetime.h"
#include "shell/notification_schedule.h"
#include "store/record.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace zorv {

class SettingsStore;

// The timesheet reminder and the due-task notices, planned from the two reminder preferences.
// The whole schedule is rebuilt at each change of a preference and each time the application
// goes to the background, and stored for the resident notifier (zorv-notifier), which shows
// the notices on the desktop also while the application is not running. Without a session
// bus there is nobody to show them: every operation then does nothing. Main thread only.
class LocalNotifications {
public:
    static constexpr int TimesheetTabId = 1;
    static constexpr int DueTaskTabId = 11;
    static constexpr const char* TimesheetText = "Time to fill in your timesheet!";
    static constexpr const char* DueTaskText = "You have tasks due today!";
    // The notifier's name on the session bus; calling it starts the notifier when it is not running.
    static constexpr const char* NotifierService = "org.zorv.Notifier";
    static constexpr const char* NotifierPath = "/org/zorv/Notifier";

    // scheduleFile empty: notifications.json beside the settings file, else in the data folder.
    explicit LocalNotifications(QString scheduleFile = {});

    // True when a desktop session bus is there to show notifications.
    static bool areLocalNotificationsAvailable();
    // Tests replace the availability, the current moment and the call that wakes the notifier.
    void setAvailabilityProvider(std::function<bool()> provider) { available_ = std::move(provider); }
    void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
    void setNotifierWake(std::function<void()> wake) { wake_ = std::move(wake); }
    bool isAvailable() const;

    QString scheduleFile() const;

    // The reminder times: instants whose UTC hour and minute are the chosen time of day.
    std::optional<Instant> timesheetReminderPreference() const;
    std::optional<Instant> dueTaskPreference() const;
    // Stores the time (none removes it), rebuilds the schedule and posts "settingsWereChanged".
    void setTimesheetReminderPreference(std::optional<Instant> time);
    void setDueTaskPreference(std::optional<Instant> time);

    // Cancels every planned notification and plans them again from the preferences.
    void rebuildSchedule();
    // What rebuildSchedule() would store now, without storing it.
    QList<ScheduledNotification> plannedSchedule();
    // What is stored now (empty when nothing is).
    QList<ScheduledNotification> scheduled() const;

    // The building steps: the timesheet reminders (returns how many), then the due-task notices
    // that fit in maximum.
    int configureForTimesheetReminder(QList<ScheduledNotification>& out, std::optional<Instant> time);
    void configureForDueTask(QList<ScheduledNotification>& out, std::optional<Instant> time, int maximum);
    // Open tasks due today or later, of open courses, earliest first.
    std::vector<RecordPtr> taskDueInTheFuture();

private:
    QDateTime now() const;
    void setPreference(const char* key, std::optional<Instant> time);
    static void wakeNotifier();

    QString scheduleFile_;
    std::function<bool()> available_;
    std::function<QDateTime()> now_;
    std::function<void()> wake_;
};

} // namespace zorv
