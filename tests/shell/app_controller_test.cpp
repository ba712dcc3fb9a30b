/*
 * Checks the controller's start-up and lifecycle rules in two ways. The static decisions (first
 * action, prompts, reload timing, tab order) are fed hand-built settings stores case by case. The
 * fixture tests run a real controller over a scratch folder: start-up, demo data, store and
 * settings failures, resign and become-active handling, store reset, demo removal and
 * reachability. Fixture tests read shared settings through SettingsStore::shared() and store
 * contents through a second PersistentStore connection, which shows what actually reached disk.
 */
#include "app_fixture.h"

#include "format/model_formatters.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "store/context.h"
#include "store/database.h"
#include "store/migration.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTcpServer>

#include <fstream>
#include <iterator>

namespace keys = zorv::settings_keys;
using zorv::AppController;
using zorv::FetchRequest;
using zorv::MediatorFactory;
using zorv::NotificationCenter;
using zorv::SettingsDate;
using zorv::SettingsStore;
using zorv::SettingsValue;
using zorv::test::AppFixture;
using zorv::test::spinUntil;

namespace {

// Reads the whole file as raw bytes so a test can compare its contents before and after; a missing
// file reads as an empty string.
std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One key and value for a settings store, so a case can list its starting settings inline.
struct Setting {
    std::string_view key;
    SettingsValue value;
};

// Writes the settings in the order given, into whichever store the test passes, shared or local.
void put(SettingsStore& s, std::initializer_list<Setting> settings)
{
    for (const auto& [k, v] : settings)
        s.set(k, v);
}

} // namespace

// An empty user name counts as signed out, a stored name wins over the intro flag, and a name with
// the logged-out flag set leads to the sign-in page.
TEST(AppControllerDecisions, FirstActionFollowsTheAccountAndTheIntro)
{
    using A = AppController::FirstAction;
    struct Case {
        const char* name;
        std::initializer_list<Setting> settings;
        A expected;
    };
    // Each case starts from an empty store, so any key not listed is absent rather than false.
    const Case cases[] = {
        {"first run", {}, A::DemoData},
        {"intro done", {{keys::IntroScreenDisplayed, true}}, A::SupportOrRateCheck},
        {"signed in", {{keys::Username, "ann@example.org"}}, A::SignedIn},
        {"signed in, intro done", {{keys::Username, "ann@example.org"}, {keys::IntroScreenDisplayed, true}}, A::SignedIn},
        {"signed out with a user name", {{keys::Username, "ann@example.org"}, {keys::UserLoggedOut, true}}, A::SignInPage},
        {"empty user name", {{keys::Username, ""}, {keys::IntroScreenDisplayed, true}}, A::SupportOrRateCheck},
    };
    for (const auto& c : cases) {
        SettingsStore s;
        put(s, c.settings);
        EXPECT_EQ(AppController::chooseFirstAction(s), c.expected) << c.name;
    }
}

// Prompts start after run 10: run 11 shows feedback when mail is available and rating otherwise.
// After feedback recorded at run 11, rating needs more than ten further runs, so run 21 shows
// nothing and run 22 shows rating.
TEST(AppControllerDecisions, FeedbackThenRatingPromptsByRunCount)
{
    using P = AppController::Prompt;
    struct Case {
        const char* name;
        std::initializer_list<Setting> settings;
        bool mail;
        P expected;
        std::int64_t recordedAt; // the run count stored with the prompt shown
    };
    // The expected prompt also says which shown flag and run count the call must store.
    const Case cases[] = {
        {"run 11 with mail", {{keys::AppRunCount, 11}}, true, P::Feedback, 11},
        {"run 11 without mail", {{keys::AppRunCount, 11}}, false, P::Rating, 11},
        {"run 10 with mail", {{keys::AppRunCount, 10}}, true, P::None, 0},
        {"run 10 without mail", {{keys::AppRunCount, 10}}, false, P::None, 0},
        {"ten runs after the feedback",
         {{keys::AppRunCount, 21}, {keys::SuggestionScreenDisplayed, true}, {keys::SuggestionScreenDisplayedAtRunCount, 11}},
         true, P::None, 0},
        {"eleven runs after the feedback",
         {{keys::AppRunCount, 22}, {keys::SuggestionScreenDisplayed, true}, {keys::SuggestionScreenDisplayedAtRunCount, 11}},
         true, P::Rating, 22},
        {"both shown",
         {{keys::AppRunCount, 40}, {keys::SuggestionScreenDisplayed, true}, {keys::RateScreenDisplayed, true}}, true,
         P::None, 0},
    };
    for (const auto& c : cases) {
        SettingsStore s;
        put(s, c.settings);
        EXPECT_EQ(AppController::supportOrRatePrompt(s, c.mail), c.expected) << c.name;
        // A shown prompt must mark itself in the store, since the decision call both chooses and
        // records it.
        if (c.expected == P::Feedback) {
            EXPECT_TRUE(s.boolValue(keys::SuggestionScreenDisplayed)) << c.name;
            EXPECT_EQ(s.integer(keys::SuggestionScreenDisplayedAtRunCount), c.recordedAt) << c.name;
        }
        if (c.expected == P::Rating) {
            EXPECT_TRUE(s.boolValue(keys::RateScreenDisplayed)) << c.name;
            EXPECT_EQ(s.integer(keys::RateScreenDisplayedAtRunCount), c.recordedAt) << c.name;
        }
        // Each prompt is shown once.
        if (c.expected != P::None)
            EXPECT_NE(AppController::supportOrRatePrompt(s, c.mail), c.expected) << c.name;
    }
}

// Elapsed time is counted in whole minutes and must exceed ten: 659 s is 10 whole minutes and not
// due, 660 s is 11 and due. A store with no last reload date is always due.
TEST(AppControllerDecisions, RemoteSettingsReloadAfterMoreThanTenWholeMinutes)
{
    const double now = 800000000.0;
    // The first case leaves LastReloadDate unset, so the loop below only stores a date when one is
    // given.
    const std::pair<std::optional<double>, bool> cases[] = {
        {std::nullopt, true}, {now - 600, false}, {now - 659, false}, {now - 660, true}, {now - 30, false},
    };
    // The failure message prints the elapsed seconds, or -1 for the case with no stored date.
    for (const auto& [last, due] : cases) {
        SettingsStore s;
        if (last)
            s.set(keys::LastReloadDate, SettingsDate{*last});
        EXPECT_EQ(AppController::remoteSettingsReloadDue(s, now), due) << (last ? now - *last : -1);
    }
}

// A stored order is kept as far as its tags are allowed, then the default tags it lacks follow in
// default order. Tag 40 appears only in sync mode, so it is dropped from a stored order outside
// it; tags 13 and 99 are dropped always, and the duplicate 14 is kept once.
TEST(AppControllerDecisions, TabsFollowTheStoredOrderThenTheDefault)
{
    using T = AppController;
    struct Case {
        const char* name;
        std::optional<std::vector<int>> stored;
        bool syncMode;
        std::vector<int> expected;
    };
    // With no stored order the default list is used, and sync mode appends 40 to its end.
    const Case cases[] = {
        {"default offline", std::nullopt, false, {1, 11, 21, 12, 14, 30}},
        {"default in sync mode", std::nullopt, true, {1, 11, 21, 12, 14, 30, 40}},
        {"sync errors stored outside sync mode", std::vector<int>{40, 21, 1}, false, {21, 1, 11, 12, 14, 30}},
        {"stored order missing tabs", std::vector<int>{30, 12}, true, {30, 12, 1, 11, 21, 14, 40}},
        {"clients and unknown tags skipped", std::vector<int>{13, 99, 14, 14}, false, {14, 1, 11, 21, 12, 30}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(T::arrangeTabs(c.stored, c.syncMode), c.expected) << c.name;

    // Stored order {21, 11, 1} offline arranges to {21, 11, 1, 12, 14, 30}, the list the selection
    // checks below index into.
    const std::vector<int> tabs = T::arrangeTabs(std::vector<int>{21, 11, 1}, false);
    SettingsStore withOrder;
    withOrder.set(keys::SelectedTab, 2);
    withOrder.set(keys::TabOrder, SettingsValue::Array{21, 11, 1});
    // When a tab order is stored, the tag passed in wins over the stored index: tag 11 sits at
    // index 1 of the arranged tabs.
    EXPECT_EQ(T::initialSelectedTab(withOrder, tabs, 11), 1);
    // With no tag passed in, the stored index 2 is used as it stands.
    EXPECT_EQ(T::initialSelectedTab(withOrder, tabs, std::nullopt), 2);
    SettingsStore withoutOrder;
    withoutOrder.set(keys::SelectedTab, 2);
    // Without a stored tab order the tag passed in is ignored and the stored index 2 is kept,
    // although 11 is at index 1 of the default list.
    EXPECT_EQ(T::initialSelectedTab(withoutOrder, T::arrangeTabs(std::nullopt, false), 11), 2);
    withoutOrder.set(keys::SelectedTab, 17);
    // A stored index past the end of the tab list falls back to the first tab.
    EXPECT_EQ(T::initialSelectedTab(withoutOrder, tabs, std::nullopt), 0);
}

// A first run with no account loads the demo data, shows the demo notice once and starts no
// reachability tracking.
TEST_F(AppFixture, FirstRunLoadsTheDemoDataWithoutReachability)
{
    // A stored language code that the checks below expect to be replaced by the system's first UI
    // language.
    SettingsStore::shared().set(keys::Language, "xx");
    int notices = 0;
    AppController& c = make();
    c.showDemoNotice = [&] { ++notices; };
    ASSERT_TRUE(c.start()) << c.lastError().toStdString();
    EXPECT_EQ(AppController::instance(), &c);
    EXPECT_EQ(c.persistentStorePath().toStdString(), storePath());
    // The demo data loads asynchronously, so the event loop has to run until demo mode is on and
    // the notice has fired.
    ASSERT_TRUE(spinUntil([&] { return AppController::isInDemoMode() && notices == 1; }));

    auto& main = *c.managedObjectContext();
    EXPECT_EQ(&MediatorFactory::instance().context(), &main);
    EXPECT_EQ(main.count(FetchRequest("Project")), 4u);
    EXPECT_EQ(main.count(FetchRequest("TimeEntry")), 411u);
    auto& s = SettingsStore::shared();
    EXPECT_TRUE(s.boolValue(keys::IntroScreenDisplayed));
    EXPECT_EQ(s.string(keys::LocalMileageUnit), "km");
    EXPECT_EQ(s.string(keys::DataModelVersion), "1.8");
    auto running = main.existingObjectWithURI(s.string(keys::RunningTimerTimeEntryKey).value_or(""));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->string("desc"), "Working on the final project report");
    EXPECT_FALSE(c.isTrackingReachability());
    EXPECT_FALSE(c.isNetworkAvailable());
    EXPECT_TRUE(s.boolValue(keys::ExportIncludeDetails));
    // The flag reads true from a default value without having been written to the store.
    EXPECT_FALSE(s.hasStoredValue(keys::ExportIncludeDetails));
    EXPECT_EQ(s.string(keys::Language), QLocale::system().uiLanguages().value(0).toStdString());

    // The demo's running entry shows on the clock, and a store reset stops it.
    ASSERT_NE(c.runningClock(), nullptr);
    EXPECT_TRUE(c.runningClock()->isRunning());
    EXPECT_EQ(c.runningClock()->entryUri().toStdString(), running->uri());
    // Resetting the store must also stop the clock, whose running entry lived in the old store.
    c.nukeLocalStore();
    EXPECT_FALSE(c.runningClock()->isRunning());
}

// Calls each callback slot while it is still empty, which must not fail; after one is assigned, a
// single call reaches it once.
TEST_F(AppFixture, UnfilledSeamsDoNothing)
{
    AppController& c = started();
    // No handler is assigned yet, so this call and the reload must pass without effect.
    c.displayNotification("mandatory", "Service maintenance tonight", "https://zorv.example/notice");
    c.reloadLocalData();
    int shown = 0;
    c.displayNotification = [&](const std::string& type, const std::string&, const std::string&) {
        shown += type == "mandatory";
    };
    c.displayNotification("mandatory", "Service maintenance tonight", "");
    EXPECT_EQ(shown, 1);
}

// A file that is not a database must make start-up fail with an error naming its path, and neither
// start nor a store reset may change its bytes.
TEST_F(AppFixture, AStoreThatCannotBeOpenedIsNamedAndLeftAlone)
{
    {
        // Written before the controller exists, so start-up finds this file at the store path.
        std::ofstream out(storePath(), std::ios::binary);
        out << "this is not a database, but somebody's file";
    }
    const std::string before = bytesOf(storePath());
    AppController& c = make();
    EXPECT_FALSE(c.start());
    EXPECT_NE(c.lastError().toStdString().find(storePath()), std::string::npos) << c.lastError().toStdString();
    EXPECT_EQ(bytesOf(storePath()), before);
    EXPECT_EQ(c.managedObjectContext(), nullptr);
    // A store reset has no store to replace and leaves the file alone too.
    c.nukeLocalStore();
    EXPECT_EQ(bytesOf(storePath()), before);
}

// A settings file that cannot be parsed is renamed to settings.plist.corrupt-* with its bytes
// intact, and start-up goes on with defaults and loads the demo data.
TEST_F(AppFixture, ACorruptSettingsFileIsMovedAsideAndDefaultsUsed)
{
    // Points the shared store away from settings.plist, so the file written next is the one the
    // controller finds at start-up.
    SettingsStore::shared().open(dir.filePath("elsewhere.plist").toStdString());
    {
        std::ofstream out(settingsPath(), std::ios::binary);
        out << "bplist00 but nothing after it";
    }
    started();
    EXPECT_TRUE(SettingsStore::shared().boolValue(keys::IntroScreenDisplayed));
    // Exactly one moved-aside file must exist, whatever suffix follows the fixed prefix.
    const QStringList aside = QDir(dir.path()).entryList({"settings.plist.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(bytesOf(dir.filePath(aside.first()).toStdString()), "bplist00 but nothing after it");
}

// Resigning active both saves pending record changes and writes the tab state to the settings
// file.
TEST_F(AppFixture, ResignActiveStoresTheTabsAndSavesUnsavedChanges)
{
    AppController& c = started();
    c.setTabState(2, {21, 1, 11, 12, 14, 30});
    auto& main = *c.managedObjectContext();
    auto tag = main.insert("Tag");
    tag->setValue("name", std::string("exam"));

    c.applicationWillResignActive();
    EXPECT_FALSE(main.hasChanges());
    // Rereading from the file, not the shared store, shows the settings were flushed to disk.
    SettingsStore reread(settingsPath());
    EXPECT_EQ(reread.integer(keys::SelectedTab), 2);
    EXPECT_EQ(reread.array(keys::TabOrder), (SettingsValue::Array{21, 1, 11, 12, 14, 30}));
    // The demo's 8 tags plus the new one make 9, counted through a separate connection, so the
    // save reached the file.
    zorv::ObjectContext other(zorv::PersistentStore::open(storePath()));
    EXPECT_EQ(other.count(FetchRequest("Tag")), 9u);
}

// A save that fails on resign keeps its changes in the context, and the next resign saves them.
TEST_F(AppFixture, AFailedSaveOnResignIsKeptForLater)
{
    AppController& c = started();
    auto& main = *c.managedObjectContext();
    main.insert("Tag")->setValue("name", std::string("kept"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock on the SQLite file from another connection, so the
    // controller's save cannot write.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    c.applicationWillResignActive();
    // The failed save leaves the insert pending rather than dropping it.
    EXPECT_TRUE(main.hasChanges());
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // With the lock released by the rollback, the same changes save: 8 demo tags plus this one.
    c.applicationWillResignActive();
    EXPECT_FALSE(main.hasChanges());
    EXPECT_EQ(main.count(FetchRequest("Tag")), 9u);
}

// Each activation increments the run count; in demo mode it shows the demo notice and never
// reloads remote settings, while outside it a reload follows only when more than ten whole minutes
// have passed.
TEST_F(AppFixture, BecomingActiveCountsRunsAndReloadsOnlyOutsideDemoMode)
{
    auto& s = SettingsStore::shared();
    AppController& c = started();
    int reloads = 0, notices = 0;
    c.loadRemoteSettingsAndRequestReload = [&] { ++reloads; };
    c.showDemoNotice = [&] { ++notices; };
    // Drains start-up events, then zeroes the notice count so only the activation's notice is
    // counted.
    QCoreApplication::processEvents();
    notices = 0;

    c.applicationDidBecomeActive();
    QCoreApplication::processEvents();
    // The first activation also stores the first-run date.
    EXPECT_EQ(s.integer(keys::AppRunCount), 1);
    EXPECT_TRUE(s.string(keys::AppFirstRunDate));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(reloads, 0);

    c.removeDemoData();
    const double now = zorv::ModelFormatters::now();
    // 5 minutes since the last reload is not due, so no reload follows even outside demo mode.
    s.set(keys::LastReloadDate, SettingsDate{now - 5 * 60});
    c.applicationDidBecomeActive();
    EXPECT_EQ(reloads, 0);
    // 11 minutes is past the ten-minute rule, so this activation reloads.
    s.set(keys::LastReloadDate, SettingsDate{now - 11 * 60});
    c.applicationDidBecomeActive();
    QCoreApplication::processEvents();
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(notices, 1);
    // Three activations, one per applicationDidBecomeActive call, whether or not each reloaded;
    // the notice count stays 1 because demo mode is off after the first.
    EXPECT_EQ(s.integer(keys::AppRunCount), 3);
}

// A store reset opens an empty store under a new identifier and rebuilds the main context, the
// attachment transfer and the factory's context over it. It removes the account and sync keys but
// keeps the local settings and the intro flag.
TEST_F(AppFixture, StoreResetEmptiesTheStoreAndKeepsTheLocalSettings)
{
    AppController& c = started();
    auto& s = SettingsStore::shared();
    put(s, {{keys::Username, "ann@example.org"}, {keys::DailyWorkHours, 8}, {keys::LocalDailyWorkHours, 7.5},
            {"Task", "2024-01-01 00:00:00"}, {"AttachmentInfo", "2024-01-01 00:00:00"}, {keys::URI, "http://127.0.0.1:9"}});
    // Kept to show the reset made a new store, not an emptied copy of the old one.
    const std::string identifier = c.persistentStore()->identifier();

    c.nukeLocalStore();
    auto* main = c.managedObjectContext();
    ASSERT_NE(main, nullptr);
    EXPECT_NE(c.attachmentTransfer(), nullptr); // rebuilt over the new sync manager
    EXPECT_EQ(&MediatorFactory::instance().context(), main);
    EXPECT_NE(c.persistentStore()->identifier(), identifier);
    for (const char* entity : {"Project", "Task", "Tag", "TimeEntry", "Expense"})
        EXPECT_EQ(main->count(FetchRequest(entity)), 0u) << entity;
    // The plain "Task" and "AttachmentInfo" keys are removed along with the named ones.
    for (std::string_view key : {keys::Username, keys::DailyWorkHours, std::string_view("Task"),
                                 std::string_view("AttachmentInfo"), keys::URI, keys::DemoData,
                                 keys::RunningTimerTimeEntryKey})
        EXPECT_FALSE(s.contains(key)) << key;
    EXPECT_EQ(s.real(keys::LocalDailyWorkHours), 7.5);
    EXPECT_TRUE(s.boolValue(keys::IntroScreenDisplayed));

    // The new store takes records through the entity services and a second context alike.
    main->insert("Tag")->setValue("name", std::string("fresh"));
    // save() returns an error only on failure, so a false result means success.
    ASSERT_FALSE(main->save());
    zorv::ObjectContext other(zorv::PersistentStore::open(storePath()));
    EXPECT_EQ(other.count(FetchRequest("Tag")), 1u);
}

// Removing the demo data empties the store, leaves demo mode and resets the local settings to
// their defaults, e.g. the 6 daily hours set here return to 8.
TEST_F(AppFixture, RemovingTheDemoDataLeavesAnEmptyOfflineStore)
{
    AppController& c = started();
    auto& s = SettingsStore::shared();
    s.set(keys::LocalDailyWorkHours, 6);
    c.removeDemoData();
    EXPECT_FALSE(AppController::isInDemoMode());
    EXPECT_FALSE(s.contains(keys::DemoData));
    EXPECT_TRUE(s.boolValue(keys::IntroScreenDisplayed));
    EXPECT_FALSE(s.contains(keys::RunningTimerTimeEntryKey));
    // The 6 stored above is overwritten by the default rather than kept.
    EXPECT_EQ(s.decimal(keys::LocalDailyWorkHours), zorv::Decimal(8));
    EXPECT_EQ(s.string(keys::LocalMileageUnit), "km");
    EXPECT_EQ(s.decimal(keys::LocalMileageBaseRate), zorv::Decimal::fromString("0.5"));
    EXPECT_EQ(s.array(keys::LocalWeekendDays), (SettingsValue::Array{7, 1}));
    for (const char* entity : {"Project", "Task", "Tag", "TimeEntry", "Expense"})
        EXPECT_EQ(c.managedObjectContext()->count(FetchRequest(entity)), 0u) << entity;

    // The next start is no first run.
    controller.reset();
    // Counts any prompt the second start shows; the checks that follow are on the demo state.
    int prompts = 0;
    AppController& again = make();
    again.showPrompt = [&](AppController::Prompt) { ++prompts; };
    ASSERT_TRUE(again.start());
    QCoreApplication::processEvents();
    EXPECT_FALSE(again.isLoadingDemoData());
    EXPECT_FALSE(AppController::isInDemoMode());
}

// The attachments folder does not exist until attachmentsStorePath() is first called, and that
// call creates it.
TEST_F(AppFixture, AttachmentsFolderIsMadeOnFirstRequest)
{
    AppController& c = started();
    const QString path = QDir(dir.path()).filePath("Attachments");
    EXPECT_FALSE(QDir(path).exists());
    // Asking for the path is the step that creates the folder checked next.
    EXPECT_EQ(c.attachmentsStorePath(), path);
    EXPECT_TRUE(QDir(path).exists());
}

// Internet reachability reports post nothing, while every host report posts the notification and
// emits the signal, even one repeating the previous value. The network counts as available only
// when both are reachable, and becoming available starts one sync.
TEST_F(AppFixture, OnlyHostChangesAreAnnouncedAndBothReachableStartsASync)
{
    AppController& c = started();
    int syncs = 0, posted = 0, signalled = 0;
    c.startSync = [&] { ++syncs; };
    auto& center = NotificationCenter::defaultCenter();
    zorv::ObserverHandle observer(center, center.addObserver(zorv::notifications::NetworkStatusChanged, &c,
                                                             [&](const zorv::Notification&) { ++posted; }));
    QObject::connect(&c, &AppController::networkStatusChanged, [&] { ++signalled; });

    // Internet changes never post, so the count stays 0.
    c.internetReachabilityChanged(false);
    EXPECT_EQ(posted, 0);
    c.hostReachabilityChanged(true);
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(c.isNetworkAvailable());
    EXPECT_EQ(syncs, 0);
    c.internetReachabilityChanged(true);
    EXPECT_EQ(posted, 1);
    // Internet is already reachable, so this host report makes the network available and starts
    // the one sync.
    c.hostReachabilityChanged(true);
    EXPECT_TRUE(c.isNetworkAvailable());
    EXPECT_EQ(syncs, 1);
    c.hostReachabilityChanged(false);
    EXPECT_FALSE(c.isNetworkAvailable());
    EXPECT_EQ(syncs, 1);
    // The three host reports at true, true, false each posted once.
    EXPECT_EQ(posted, 3);
    EXPECT_EQ(signalled, 3);
}

// A signed-in start with the stored versions matching the current ones tracks the service host,
// and once it is reached, reloads remote settings once and syncs once.
TEST_F(AppFixture, SignedInStartTracksTheServiceHost)
{
    QTcpServer service;
    // Port 0 lets the system pick a free port; the listening socket gives the host check something
    // to reach.
    ASSERT_TRUE(service.listen(QHostAddress::LocalHost, 0));
    auto& s = SettingsStore::shared();
    // The service URI is built from the port actually bound.
    put(s, {{keys::Username, "ann@example.org"}, {keys::IntroScreenDisplayed, true}, {keys::DataModelVersion, "1.8"},
            {keys::AppVersionNumber, zorv::Migrator::releaseVersion()},
            {keys::URI, "http://127.0.0.1:" + std::to_string(service.serverPort())}});
    int reloads = 0, syncs = 0;
    AppController& c = make();
    c.loadRemoteSettingsAndRequestReload = [&] { ++reloads; };
    c.startSync = [&] { ++syncs; };
    ASSERT_TRUE(c.start());
    // Reaching the host goes through the event loop, so this waits up to 10 s.
    ASSERT_TRUE(spinUntil([&] { return c.isNetworkAvailable(); }, 10000));
    EXPECT_TRUE(c.isTrackingReachability());
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(syncs, 1);
    EXPECT_FALSE(c.isLoadingDemoData());
}
