/*
 * Keeps the tab state that the window's layouts share. reload() reads the stored tab order and
 * selected tab from the settings, has the controller arrange the tabs, and clamps the selected
 * index into each layout's range; saveState() writes the same values back. The constructor loads
 * once and then follows the controller's running clock and its store resets. QML learns of every
 * change through the notify signals.
 */
#include "app_shell.h"

#include "shell/app_controller.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "format/datetime.h"
#include "format/model_formatters.h"

#include <QQmlEngine>

#include <algorithm>

namespace zorv {

namespace keys = settings_keys;

namespace {

// One row of the fixed table that phoneTabs() matches arranged tags against.
struct TabInfo {
    int tag;
    const char* title;
    const char* icon;
    bool built; // screens not built yet show a placeholder
};

// The order here does not decide the tab order; it only supplies each tag's title and icon, and a
// tag without a row is left out of phoneTabs().
const TabInfo tabInfos[] = {
    {AppShell::Calendar, "Calendar", "view-calendar", true},
    {AppShell::Tasks, "Tasks", "view-task", true},
    {AppShell::Charts, "Charts", "office-chart-bar", false},
    {AppShell::Courses, "Courses", "folder", true},
    {AppShell::Tags, "Tags", "tag", true},
    {AppShell::Settings, "Settings", "settings-configure", false},
    {AppShell::SyncErrors, "Sync Errors", "state-sync", false},
};

} // namespace

AppShell::AppShell(QObject* parent) : QObject(parent)
{
    reload();
    // Without a controller the shell still has its tabs but never hears of clock changes or store
    // resets.
    if (auto* controller = AppController::instance()) {
        connect(controller->runningClock(), &RunningClock::runningChanged, this, &AppShell::clockRunningChanged);
        // A start or stop and a change of the timed entry both refresh clockRunning and
        // runningEntryUri, which share one notify signal.
        connect(controller->runningClock(), &RunningClock::entryUriChanged, this, &AppShell::clockRunningChanged);
        // A store reset (demo data loaded or removed, another account) may change the sync mode
        // and the stored tabs; the list models rebuild themselves on the same signal.
        connect(controller, &AppController::localDataReloaded, this, [this] {
            reload();
            emit localDataReloaded();
        });
    }
}

QString AppShell::runningEntryUri() const
{
    auto* controller = AppController::instance();
    // Empty whenever the clock is stopped, whatever entry URI the clock still holds.
    return controller && controller->runningClock()->isRunning() ? controller->runningClock()->entryUri() : QString();
}

bool AppShell::clockRunning() const
{
    auto* controller = AppController::instance();
    return controller && controller->runningClock()->isRunning();
}

AppShell* AppShell::create(QQmlEngine* engine, QJSEngine*)
{
    auto* shell = new AppShell;
    // QML's engine owns the singleton and deletes it; the engine argument is otherwise unused.
    QQmlEngine::setObjectOwnership(shell, QQmlEngine::JavaScriptOwnership);
    Q_UNUSED(engine);
    return shell;
}

std::vector<int> AppShell::tabOrder(const std::optional<std::vector<int>>& stored, bool syncMode)
{
    // The arrangement is the controller's, so the shell and the controller order tabs the same
    // way.
    return AppController::arrangeTabs(stored, syncMode);
}

bool AppShell::syncMode() const
{
    // Sync mode means a stored username that is not empty.
    auto user = SettingsStore::shared().string(keys::Username);
    return user && !user->empty();
}

void AppShell::reload()
{
    auto& settings = SettingsStore::shared();
    std::optional<std::vector<int>> stored;
    // A missing setting leaves `stored` empty so the default order applies; values in a stored
    // array without an integer are skipped.
    if (auto array = settings.array(keys::TabOrder)) {
        stored.emplace();
        for (const auto& v : *array)
            if (auto tag = v.toInteger())
                stored->push_back(static_cast<int>(*tag));
    }
    tabs_ = tabOrder(stored, syncMode());
    int selected = static_cast<int>(settings.integer(keys::SelectedTab));
    // With six tabs, a stored selection of 9 becomes phone index 5, while the wide layout allows
    // only 0 to 2 and gets 2.
    phoneTabIndex_ = std::clamp(selected, 0, static_cast<int>(tabs_.size()) - 1);
    padTabIndex_ = std::clamp(selected, 0, 2);
    // All three signals are emitted even when nothing changed, so bindings pick up a store reset.
    emit tabsChanged();
    emit phoneTabIndexChanged();
    emit padTabIndexChanged();
}

QVariantList AppShell::phoneTabs() const
{
    QVariantList out;
    // The outer loop runs over tabs_, so the arranged order, not the table's, is kept.
    for (int tag : tabs_)
        for (const auto& t : tabInfos)
            if (t.tag == tag)
                out << QVariantMap{{"tag", t.tag}, {"title", QString::fromUtf8(t.title)}, {"icon", QString::fromUtf8(t.icon)},
                                   {"built", t.built}};
    return out;
}

void AppShell::setPhoneTabIndex(int index)
{
    // Unchanged and out-of-range indexes are ignored without a signal.
    if (index == phoneTabIndex_ || index < 0 || index >= static_cast<int>(tabs_.size()))
        return;
    phoneTabIndex_ = index;
    emit phoneTabIndexChanged();
}

void AppShell::setPadTabIndex(int index)
{
    // The wide layout has three tab positions, 0 to 2.
    if (index == padTabIndex_ || index < 0 || index > 2)
        return;
    padTabIndex_ = index;
    emit padTabIndexChanged();
}

void AppShell::saveState(bool wide)
{
    auto& settings = SettingsStore::shared();
    // One selected-tab setting serves both layouts; the layout shown at save time decides which
    // index is written.
    settings.set(keys::SelectedTab, SettingsValue(wide ? padTabIndex_ : phoneTabIndex_));
    SettingsValue::Array order;
    for (int tag : tabs_)
        order.emplace_back(tag);
    settings.set(keys::TabOrder, SettingsValue(std::move(order)));
    if (auto* controller = AppController::instance())
        controller->setTabState(wide ? padTabIndex_ : phoneTabIndex_, tabs_);
    // Written out only after both values and the controller's copy are set.
    SettingsStore::shared().flush();
}

QString AppShell::dayText(const QString& dayKey) const
{
    // A key that does not parse gives an empty string.
    auto day = parseUtcDayString(dayKey.toStdString());
    return day ? QString::fromStdString(ModelFormatters::dateForDisplay(*day)) : QString();
}

} // namespace zorv
