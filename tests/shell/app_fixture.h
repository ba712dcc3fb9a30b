#pragma once
// A controller over a scratch data folder, with the event loop the controller needs.

#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/settings_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zorv::test {

inline void ensureApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "zorv_shell_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Runs the event loop until the condition holds or the time is up.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        ASSERT_TRUE(dir.isValid());
        // The settings a test prepares before start-up go to the file the controller opens.
        SettingsStore::shared().open(settingsPath());
        MediatorFactory::instance().setSyncModeProvider(nullptr);
        MediatorFactory::instance().setOperationSink(nullptr);
    }
    void TearDown() override
    {
        controller.reset();
        SettingsStore::shared().flush();
    }

    std::string settingsPath() const { return dir.filePath("settings.plist").toStdString(); }
    std::string storePath() const { return dir.filePath("zorv.sqlite").toStdString(); }

    AppController& make()
    {
        controller = std::make_unique<AppController>(dir.path());
        return *controller;
    }
    // A started controller whose first run is done (demo data loaded, unless told otherwise).
    AppController& started(bool waitForDemo = true)
    {
        AppController& c = make();
        EXPECT_TRUE(c.start()) << c.lastError().toStdString();
        if (waitForDemo) {
            EXPECT_TRUE(spinUntil([&] { return AppController::isInDemoMode() && !c.isLoadingDemoData(); }));
        }
        return c;
    }

    QTemporaryDir dir;
    std::unique_ptr<AppController> controller;
};

} // namespace zorv::test
