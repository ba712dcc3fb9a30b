/*
 * Bridges the controller's demo state to QML. It subscribes to the controller's signals and
 * installs itself in the controller's notice and load-progress callbacks, which the destructor
 * clears again. Screens call the intercept methods before any change and stop when they return
 * true.
 */
#include "demo_mode.h"

#include "shell/app_controller.h"

#include <QQmlEngine>

#include <algorithm>

namespace zorv {

DemoMode::DemoMode(AppController* controller, QObject* parent) : QObject(parent), controller_(controller)
{
    if (!controller_)
        return;
    connect(controller_, &AppController::demoModeChanged, this, &DemoMode::activeChanged);
    connect(controller_, &AppController::demoLoadFinished, this, [this] {
        loadingShown_ = false;
        progress_ = 0;
        emit loadingChanged();
    });
    // Both callbacks capture this, so they must be cleared before the object goes.
    controller_->showDemoNotice = [this] { emit noticeRequested(); };
    controller_->demoLoadProgress = [this](int done, int total) { setProgress(done, total); };
}

DemoMode::~DemoMode()
{
    // The callbacks are cleared only while this controller is still the application's instance.
    if (controller_ && AppController::instance() == controller_) {
        controller_->showDemoNotice = nullptr;
        controller_->demoLoadProgress = nullptr;
    }
}

DemoMode* DemoMode::create(QQmlEngine*, QJSEngine*)
{
    auto* mode = new DemoMode(AppController::instance());
    QQmlEngine::setObjectOwnership(mode, QQmlEngine::JavaScriptOwnership);
    return mode;
}

bool DemoMode::active() const { return AppController::isInDemoMode(); }

// Once progress has been reported, loading stays true until demoLoadFinished, even if the
// controller's own flag is already off.
bool DemoMode::loading() const { return loadingShown_ || (controller_ && controller_->isLoadingDemoData()); }

bool DemoMode::interceptChange()
{
    // The store is being replaced under the screens: nothing may be written into it yet.
    if (loading())
        return true;
    if (!active())
        return false;
    emit removeDialogRequested();
    return true;
}

bool DemoMode::interceptClock(bool running)
{
    // With the clock running the call stops it, which passes unless a load is under way; a start
    // follows the usual change rules.
    if (running && !loading())
        return false;
    return interceptChange();
}

void DemoMode::removeDemoData()
{
    if (!controller_ || loading() || !active())
        return;
    controller_->removeDemoData();
}

void DemoMode::setProgress(int done, int total)
{
    // Done 3 of a total of 12 gives 0.25; a zero or negative total gives 0, and overshoot is
    // capped at 1.
    const double p = total > 0 ? std::clamp(double(done) / total, 0.0, 1.0) : 0.0;
    // Once loading is shown, repeating the same progress emits nothing.
    if (loadingShown_ && p == progress_)
        return;
    loadingShown_ = true;
    progress_ = p;
    emit loadingChanged();
}

} // namespace zorv
