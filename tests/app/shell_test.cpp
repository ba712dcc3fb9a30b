// The shell around the screens: its notices, demo mode's gate on changes, the tab order and the
// screenshot walk's wait for the first run.
#include "../shell/app_fixture.h"

#include "calendar/calendar_model.h"
#include "screenshot_walk.h"
#include "shell/app_controller.h"
#include "shell/app_shell.h"
#include "shell/demo_mode.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "shell/shell_notices.h"
#include "store/context.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QSize>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

using namespace zorv;
using namespace zorv::test;
namespace keys = zorv::settings_keys;

namespace {

TEST(ShellNoticesLinks, NoticePageFeedbackMailAndReview)
{
    // infoUrl keeps the notice's own query and appends lang=en after it, while an empty string
    // gives an empty URL rather than a link.
    EXPECT_EQ(ShellNotices::infoUrl("https://example.org/notice?id=4").toString(), "https://example.org/notice?id=4&lang=en");
    EXPECT_TRUE(ShellNotices::infoUrl("").isEmpty());
    const QUrl mail = ShellNotices::feedbackMailUrl();
    EXPECT_EQ(mail.scheme(), "mailto");
    // FullyDecoded turns percent-encoded spaces in the subject back into plain text, so the prefix
    // compares as typed.
    EXPECT_TRUE(QUrlQuery(mail).queryItemValue("subject", QUrl::FullyDecoded).startsWith("Feedback (zorviphonestudent "));
}

class DemoModeControllerTest : public AppFixture {};

TEST_F(DemoModeControllerTest, NoticeAfterLoadingAndRemovalThroughTheDialog)
{
    AppController& c = make();
    // DemoMode and its spies exist before start(), so they catch the notice sent once the first
    // run's demo data has loaded.
    DemoMode demo(&c);
    QSignalSpy notice(&demo, &DemoMode::noticeRequested);
    QSignalSpy active(&demo, &DemoMode::activeChanged);
    QSignalSpy loading(&demo, &DemoMode::loadingChanged);
    ASSERT_TRUE(c.start()) << c.lastError().toStdString();
    // spinUntil runs the event loop until the worker-thread load ends; requiring exactly one
    // notice checks it is not sent twice.
    ASSERT_TRUE(spinUntil([&] { return demo.active() && !c.isLoadingDemoData() && notice.count() == 1; }));
    EXPECT_FALSE(demo.loading());
    EXPECT_GE(loading.count(), 2); // shown, then gone
    EXPECT_TRUE(c.runningClock()->isRunning());

    QSignalSpy dialog(&demo, &DemoMode::removeDialogRequested);
    // While demo data is present, a change is held back and the remove dialog is requested
    // instead.
    EXPECT_TRUE(demo.interceptChange());
    EXPECT_EQ(dialog.count(), 1);
    // Removing the demo data deletes the demo entries and stops the running clock; afterwards
    // changes pass through unasked.
    demo.removeDemoData();
    EXPECT_FALSE(demo.active());
    EXPECT_GE(active.count(), 2);
    EXPECT_FALSE(demo.interceptChange());
    EXPECT_EQ(c.managedObjectContext()->count(FetchRequest("TimeEntry")), 0u);
    EXPECT_FALSE(c.runningClock()->isRunning());
    EXPECT_TRUE(SettingsStore::shared().boolValue(keys::IntroScreenDisplayed));
}

TEST(AppShellTabs, OrderFollowsTheStoredTagsThenTheDefault)
{
    using S = AppShell;
    // A nullopt stored list means no order was ever saved, so the default order applies.
    struct Case {
        const char* name;
        std::optional<std::vector<int>> stored;
        bool syncMode;
        std::vector<int> expected;
    } cases[] = {
        {"default", std::nullopt, false, {S::Calendar, S::Tasks, S::Charts, S::Courses, S::Tags, S::Settings}},
        {"default in sync mode", std::nullopt, true, {S::Calendar, S::Tasks, S::Charts, S::Courses, S::Tags, S::Settings, S::SyncErrors}},
        {"sync errors outside sync mode", std::vector<int>{S::SyncErrors, S::Tags, S::Calendar}, false,
         {S::Tags, S::Calendar, S::Tasks, S::Charts, S::Courses, S::Settings}},
        {"clients and unknown tags skipped", std::vector<int>{S::Clients, 99, S::Settings, S::Settings}, true,
         {S::Settings, S::Calendar, S::Tasks, S::Charts, S::Courses, S::Tags, S::SyncErrors}},
    };
    // In the third case, SyncErrors is dropped outside sync mode, Tags and Calendar lead, and the
    // remaining tabs follow in default order; in the fourth, Clients, 99 and the repeated Settings
    // are skipped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppShell::tabOrder(c.stored, c.syncMode), c.expected);
    }
}

// The timer's button in demo mode: starting a clock asks to remove the demo data like any other
// change, but the demo's own running clock can be stopped.
TEST(DemoModeClock, TheDemoClockStopsButNoClockStarts)
{
    QTemporaryDir folder;
    // The shared settings point at a scratch plist so the DemoData key written below stays in the
    // temporary folder.
    SettingsStore::shared().open(folder.filePath("settings.plist").toStdString());
    DemoMode mode(nullptr);
    QSignalSpy asked(&mode, &DemoMode::removeDialogRequested);
    struct Case {
        bool demo, running, intercepted;
    } cases[] = {{true, true, false}, {true, false, true}, {false, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        SettingsStore::shared().set(keys::DemoData, c.demo);
        // Cleared each round so the dialog count reflects this case's call alone.
        asked.clear();
        EXPECT_EQ(mode.interceptClock(c.running), c.intercepted) << c.demo << c.running;
        EXPECT_EQ(asked.count(), c.intercepted ? 1 : 0);
    }
    // Written out before the scratch folder is removed at the end of scope.
    SettingsStore::shared().flush();
}

// A first run loads the demo data on a worker thread once the event loop runs; the screenshot walk
// must not take (here: end, as it has no window) before that load has finished.
TEST(ScreenshotWalkTest, WaitsForTheFirstRunsDemoData)
{
    QTemporaryDir folder, shots;
    // A fixed today keeps the first run's demo data and calendar the same on every run.
    CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
    bool loadingAtEnd = true;
    {
        AppController controller(folder.path());
        ASSERT_TRUE(controller.start()) << controller.lastError().toStdString();
        ScreenshotWalk walk(nullptr, shots.path(), {QSize(390, 844)});
        walk.start(&controller);
        // Ends the loop with code 2 after two minutes, so a walk that never finishes fails instead
        // of hanging.
        QTimer::singleShot(120000, [] { QCoreApplication::exit(2); });
        int code = QCoreApplication::exec();
        // Read inside the block, before the controller is destroyed.
        loadingAtEnd = controller.isLoadingDemoData();
        EXPECT_NE(code, 2) << "the walk never ended";
        EXPECT_TRUE(AppController::isInDemoMode());
    }
    EXPECT_FALSE(loadingAtEnd);
    // Cleared so later tests see the real date.
    CalendarModel::setTodayForTesting(std::nullopt);
}

} // namespace
