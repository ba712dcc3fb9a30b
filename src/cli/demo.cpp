/*
 * Runs the demo command: it opens the store in the chosen folder through an application
 * controller, then prints its state, loads the demonstration data or removes it. Loading and
 * removal are refused when the store is not in demo mode and already holds records. After either
 * change the shared settings are written to disk, and the new state is printed as one JSON line.
 */
#include "cli.h"

#include "shell/app_controller.h"
#include "shell/demo_data.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace zorv::cli {

namespace {

// Adds up the records of every schema entity except QueuedOperation, so a store with only queued
// operations still counts as empty.
size_t recordCount(ObjectContext& context)
{
    size_t n = 0;
    for (const auto& e : Schema::instance().entities())
        if (e.name != "QueuedOperation")
            n += context.count(FetchRequest(e.name));
    return n;
}


// Prints a one-line JSON summary: whether demo mode is on, the store path, counts for five
// entities in a fixed key order, and the running timer's entry when that setting exists.
int printStatus(AppController& app)
{
    ObjectContext& main = *app.managedObjectContext();
    nlohmann::ordered_json counts;
    for (const char* entity : {"Project", "Task", "Tag", "TimeEntry", "Expense"})
        counts[entity] = main.count(FetchRequest(entity));
    nlohmann::ordered_json out;
    out["demo"] = AppController::isInDemoMode();
    out["path"] = app.persistentStorePath().toStdString();
    out["counts"] = counts;
    if (auto uri = SettingsStore::shared().string(settings_keys::RunningTimerTimeEntryKey))
        out["runningEntry"] = *uri;
    // Compact output; invalid UTF-8 in the path or in stored text is replaced rather than making
    // the dump throw.
    const std::string line = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", line.c_str());
    return ExitOk;
}

} // namespace

int runDemo(const Invocation& inv)
{
    if (inv.args.size() != 1 || (inv.args[0] != "load" && inv.args[0] != "remove" && inv.args[0] != "status"))
        throw UsageError("usage: demo load|remove|status");
    const std::string& action = inv.args[0];
    ensureApplication();
    configureDisplay(inv);

    AppController app(QString::fromStdString(inv.storeDir.string()));
    app.setFirstActionEnabled(false);
    if (!app.start())
        throw Failure(app.lastError().toStdString());

    if (action == "status")
        return printStatus(app);
    // The emptiness check runs only outside demo mode, so a store already filled with demo data
    // can still be reloaded or cleared.
    if (!AppController::isInDemoMode() && recordCount(*app.managedObjectContext()) > 0)
        throw UsageError("the store " + app.persistentStorePath().toStdString() +
                         " holds records of its own; the demonstration data goes only into an empty store");

    if (action == "remove") {
        app.removeDemoData();
    } else {
        bool finished = false, ok = false;
        QEventLoop loop;
        QObject::connect(&app, &AppController::demoLoadFinished, &loop, [&](bool success) {
            finished = true;
            ok = success;
            loop.quit();
        });
        app.closeIntroDialogAndFillWithDemoData();
        // The finished signal may arrive during the call above; a quit issued before exec would
        // not stop a later exec, so the loop is entered only when it has not.
        if (!finished)
            loop.exec();
        if (!ok)
            throw Failure(app.lastError().toStdString());
    }
    // Demo mode and the running timer are read from these settings, so they must reach the file
    // before the status is printed.
    if (!SettingsStore::shared().flush())
        throw Failure("cannot write the settings file " + settingsFile(inv).string() + ": " +
                      SettingsStore::shared().lastError());
    return printStatus(app);
}

} // namespace zorv::cli
