/*
 * Runs the clock and reminder commands of the command-line tool. Each command checks all its
 * arguments first, then starts a full AppController over the store folder. It then acts through
 * the controller's RunningClock or LocalNotifications. The settings file is saved only when
 * something changed. Results are printed as one JSON object per line.
 */
#include "cli.h"

#include "format/model_formatters.h"
#include "shell/app_controller.h"
#include "shell/local_notifications.h"
#include "shell/running_clock.h"
#include "shell/settings_store.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorv::cli {

// Answers and network replies need an event loop; one application object for the process.
void ensureApplication()
{
    // Static, so the application lives until exit. argc and argv are static because
    // QCoreApplication keeps references to them for as long as it lives.
    static std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "zorv-cli";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
}

namespace {

// Display settings are configured before the controller starts. A failed start becomes a Failure,
// which means exit code 1.
std::unique_ptr<AppController> startController(const Invocation& inv)
{
    ensureApplication();
    configureDisplay(inv);
    auto app = std::make_unique<AppController>(QString::fromStdString(inv.storeDir.string()));
    app->setFirstActionEnabled(false);
    if (!app->start())
        throw Failure(app->lastError().toStdString());
    return app;
}

void printLine(const nlohmann::ordered_json& row)
{
    // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing
    // mid-output.
    const std::string line = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", line.c_str());
}

int printClock(RunningClock& clock)
{
    nlohmann::ordered_json out;
    out["running"] = clock.isRunning();
    if (!clock.entryUri().isEmpty())
        out["entry"] = clock.entryUri().toStdString();
    if (clock.isRunning()) {
        if (auto start = RunningClock::startTimerDateAsString())
            out["start"] = *start;
        if (auto start = RunningClock::startTimerDate()) {
            // Whole minutes, never negative if the start lies ahead of now. For example, 5430 s
            // gives 90.5 min, floored to 90, so elapsedHours is 1.5.
            const double minutes = std::floor(std::max(0.0, ModelFormatters::now() - *start) / 60);
            out["elapsedHours"] = minutes / 60;
        }
        out["hours"] = clock.runningHoursNow(); // the entry's own and the elapsed
        out["hoursText"] = clock.elapsedText().toStdString();
    }
    printLine(out);
    return ExitOk;
}

void saveSettings(const Invocation& inv)
{
    if (!SettingsStore::shared().flush())
        throw Failure("cannot write the settings file " + settingsFile(inv).string() + ": " + SettingsStore::shared().lastError());
}

} // namespace

// All options are checked before the controller starts, so bad input opens nothing. For example,
// "start --course" with no value fails with "--course needs a value".
int runClock(const Invocation& inv)
{
    static const char* usage = "usage: clock start [--course URI] [--task URI] [--desc TEXT] | clock stop | clock status";
    if (inv.args.empty())
        throw UsageError(usage);
    const std::string& action = inv.args[0];
    QString course, task, desc;
    if (action == "start") {
        for (size_t i = 1; i < inv.args.size(); i += 2) {
            if (i + 1 >= inv.args.size())
                throw UsageError(inv.args[i] + " needs a value; " + usage);
            const QString value = QString::fromStdString(inv.args[i + 1]);
            if (inv.args[i] == "--course")
                course = value;
            else if (inv.args[i] == "--task")
                task = value;
            else if (inv.args[i] == "--desc")
                desc = value;
            else
                throw UsageError("unknown option " + inQuotes(inv.args[i]) + "; " + usage);
        }
    } else if ((action != "stop" && action != "status") || inv.args.size() != 1) {
        throw UsageError(usage);
    }

    auto app = startController(inv);
    RunningClock& clock = *app->runningClock();
    // A refused start or stop is reported as bad input (exit 2), using the clock's own message.
    if (action == "start" && !clock.start(course, task, desc))
        throw UsageError(clock.lastError().toStdString());
    if (action == "stop" && !clock.stop())
        throw UsageError(clock.lastError().toStdString());
    // status changes nothing, so only start and stop write the settings file.
    if (action != "status")
        saveSettings(inv);
    return printClock(clock);
}

int runNotifications(const Invocation& inv)
{
    static const char* usage = "usage: notifications [--timesheet HH:MM|none] [--due-tasks HH:MM|none]";
    // The reminder times are kept as moments whose UTC hour and minute are the time of day.
    auto timeOfDay = [&](const std::string& text) -> std::optional<Instant> {
        if (text == "none")
            return std::nullopt;
        int h = -1, m = -1;
        char tail = 0;
        // The %c catches trailing text. "7:30pm" scans three items and is refused, while "07:30"
        // becomes Instant(27000). "none" clears the reminder.
        if (std::sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2 || h < 0 || h > 23 || m < 0 || m > 59)
            throw UsageError("not a time of day: " + inQuotes(text) + "; " + usage);
        return Instant(h * 3600 + m * 60);
    };
    std::vector<std::pair<std::string, std::optional<Instant>>> changes;
    // Options come in pairs; an unknown option or a missing value is a usage error raised before
    // the controller starts.
    for (size_t i = 0; i < inv.args.size(); i += 2) {
        if ((inv.args[i] != "--timesheet" && inv.args[i] != "--due-tasks") || i + 1 >= inv.args.size())
            throw UsageError(usage);
        changes.emplace_back(inv.args[i], timeOfDay(inv.args[i + 1]));
    }
    auto app = startController(inv);
    for (const auto& [option, time] : changes) {
        if (option == "--timesheet")
            app->localNotifications()->setTimesheetReminderPreference(time);
        else
            app->localNotifications()->setDueTaskPreference(time);
    }
    // Without options the command only prints the planned schedule and writes nothing.
    if (!changes.empty())
        saveSettings(inv);
    for (const ScheduledNotification& n : app->localNotifications()->plannedSchedule()) {
        nlohmann::ordered_json row;
        const QDateTime fire = n.occurrence();
        // The time is printed in ISO format with its own UTC offset.
        row["fire"] = fire.toOffsetFromUtc(fire.offsetFromUtc()).toString(Qt::ISODate).toStdString();
        row["repeat"] = n.repeatsWeekly ? "weekly" : "none";
        row["text"] = n.alertText.toStdString();
        row["tab"] = n.selectedTabId;
        printLine(row);
    }
    return ExitOk;
}

} // namespace zorv::cli
