/*
 * Drives the account side against the fixture's service: loading remote settings into the settings
 * store, the identity-token check that empties the local store, notices, signing in and out, and
 * the first sync of data made before any sign-in. SetUp builds the chain of queue, sync manager,
 * first-sync builder and AccountManager. AccountManager reaches the test only through its hooks,
 * which count each call, except nukeLocalStore, which deletes the local records and settings. Most
 * tests start a settings load, wait for it, pump the event loop and then wait for the sync it
 * starts; others feed answers straight into remoteSettingsAnswered.
 */
#include "service_fixture.h"

#include "shell/settings_keys.h"
#include "sync/account.h"
#include "sync/first_sync.h"
#include "sync/sync_manager.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;
namespace keys = zorv::settings_keys;

namespace {

// A signed-in device: the entity services in sync mode, a sync manager with the service's
// session cookie, and the account side with every hook counted.
class AccountTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // When the base fixture skipped the test, nothing below is built, and TearDown then resets
        // only empty pointers.
        if (IsSkipped())
            return;
        // The fixture's sync-mode provider returns this flag, so the entity services queue
        // operations from here on.
        syncMode = true;
        SettingsStore::shared().set(keys::Username, kEmail);
        queue = std::make_unique<OperationQueueManager>(store);
        // The manager's HTTP client keeps its cookies in a file beside the store, and signIn gives
        // it the service session.
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside(path));
        ASSERT_TRUE(signIn(manager->http()));
        manager->install();
        AccountHooks hooks;
        hooks.syncManager = [this] { return manager.get(); };
        hooks.nukeLocalStore = [this] { nukeLocalStore(); };
        hooks.stopRunningClock = [this] { ++clockStops; };
        hooks.reloadLocalData = [this] { ++reloads; };
        hooks.openSignInPage = [this] { ++signInPages; };
        hooks.displayNotification = [this](const std::string& type, const std::string& message, const std::string& url) {
            notices.push_back(type + "|" + message + "|" + url);
        };
        hooks.checkSupportOrRatePrompt = [this] { ++prompts; };
        // The builder is made before the hook that uses it, and AccountManager is made last, once
        // every hook is set.
        firstSync = std::make_unique<FirstSyncBuilder>(*manager);
        hooks.buildFirstSyncQueue = [this] { return firstSync->buildQueueForFirstSync(); };
        account = std::make_unique<AccountManager>(hooks);
    }

    void TearDown() override
    {
        // Torn down in reverse order of building: the account reaches the builder and the manager
        // through its hooks, and the manager was built over the queue.
        account.reset();
        firstSync.reset();
        manager.reset();
        queue.reset();
        ServiceFixture::TearDown();
    }

    // What the application controller's reset does: the records and the queue go, and with them
    // the account settings.
    void nukeLocalStore()
    {
        ++nukes;
        {
            // Deletes every record of the four synced entities under the context lock and saves,
            // then empties the operation queue and removes the account settings, in that order.
            ContextLock lock(*main);
            for (const char* entity : {"Project", "Task", "Client", "TimeEntry"})
                for (const auto& r : main->fetchAll(FetchRequest(entity)))
                    main->deleteObject(r);
            ASSERT_FALSE(main->save());
        }
        queue->resetQueue();
        AccountManager::nukeAppNSStandardUserDefaults();
    }

    // One settings load to its end, the push and the pull it starts included.
    void loadSettings()
    {
        account->loadRemoteSettingsAndRequestReload();
        ASSERT_TRUE(waitUntil([this] { return !account->isLoadingRemoteSettings(); }));
        // The answer is handled from the event loop.
        QCoreApplication::processEvents();
        // The handled answer can start a push and a pull; waiting for both keeps the next check
        // from seeing a half-done sync.
        ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && !manager->isReloading(); }));
    }

    Json serviceCall(const std::string& path, const Json& fields)
    {
        auto request = std::make_shared<ServiceRequest>();
        // Posts straight to the service over the manager's signed-in session, with lang=en first
        // and each field URL-escaped; every field value must be a JSON string.
        request->url = base + path;
        request->body = "&lang=en";
        for (const auto& [k, v] : fields.items())
            request->body += "&" + k + "=" + NetworkRequestFactory::escape(v.get<std::string>());
        // Parsed with exceptions off, so a body that is not JSON gives a discarded value instead
        // of throwing.
        return Json::parse(send(manager->http(), request).body, nullptr, false);
    }

    size_t localCount(const char* entity)
    {
        ContextLock lock(*main);
        return main->count(FetchRequest(entity));
    }

    static SettingsStore& settings() { return SettingsStore::shared(); }
    static MediatorFactory& services() { return MediatorFactory::instance(); }

    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
    std::unique_ptr<FirstSyncBuilder> firstSync;
    std::unique_ptr<AccountManager> account;
    int nukes = 0, clockStops = 0, signInPages = 0, prompts = 0, reloads = 0;
    std::vector<std::string> notices;
};

std::string decimalText(const std::optional<Decimal>& d) { return d ? d->toString() : "<none>"; }

} // namespace

TEST_F(AccountTest, SettingsLoadStoresTheAccountValuesThenPushesAndPulls)
{
    server_->accounts().setSetting(kEmail, "daily_work_hours", "7.25");
    // More digits than a double keeps: stored as the service wrote them.
    server_->accounts().setSetting(kEmail, "mileage_base_rate", "0.1234567890123456789");
    server_->accounts().setSetting(kEmail, "weekend_days", "5,6");
    server_->accounts().setSetting(kEmail, "display_time_as_number", "true");
    serviceCall("/projects/create", {{"name", "Maths"}});
    // With the network down, the client's create is only queued, so the key checked later must
    // come from the load's own push.
    manager->setNetworkAvailable(false);
    auto local = main->insert("Client");
    local->setValue("name", std::string("Acme"));
    services().clientMediator().createEntity(local, {});
    manager->setNetworkAvailable(true); // the load's own push sends it

    loadSettings();
    EXPECT_EQ(decimalText(settings().decimal(keys::DailyWorkHours)), "7.25");
    EXPECT_EQ(decimalText(settings().decimal(keys::MileageBaseRate)), "0.1234567890123456789");
    EXPECT_EQ(decimalText(settings().decimal(keys::TimeRoundingRule)), "0"); // null on the service
    // The service never set a mileage unit, so km is what gets stored.
    EXPECT_EQ(settings().string(keys::MileageUnit).value_or(""), "km");
    // The timezone is stored as an empty string rather than left unset, so the "-" fallback is not
    // returned.
    EXPECT_EQ(settings().string(keys::Timezone).value_or("-"), "");
    EXPECT_TRUE(settings().boolValue(keys::DisplayTimeAsNumber));
    EXPECT_TRUE(settings().boolValue(keys::Admin));
    auto weekend = settings().array(keys::WeekendDays).value_or(SettingsValue::Array {});
    ASSERT_EQ(weekend.size(), 2u);
    EXPECT_EQ(weekend[0].toInteger(), 7); // Saturday
    EXPECT_EQ(weekend[1].toInteger(), 1); // Sunday
    EXPECT_EQ(settings().string(keys::RemoteIdentityToken).value_or(""),
              server_->accounts().find(kEmail)->identityToken);
    // The push sent the local client, the pull brought the service's course.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_FALSE(local->string("key").value_or("").empty());
    EXPECT_EQ(localCount("Project"), 1u);
    EXPECT_EQ(nukes, 0);
    EXPECT_EQ(prompts, 1); // no notices: the prompt check runs instead
}

TEST_F(AccountTest, AChangedIdentityTokenEmptiesTheStoreAndKeepsTheUserSignedIn)
{
    serviceCall("/projects/create", {{"name", "Maths"}});
    // The first load pulls Maths and stores the identity token; the second load gets the same
    // token back.
    loadSettings();
    ASSERT_EQ(localCount("Project"), 1u);
    loadSettings(); // the same token again changes nothing
    EXPECT_EQ(nukes, 0);
    // A value under the key Project shows that the pull ran and recorded its state.
    ASSERT_FALSE(settings().string("Project").value_or("").empty());

    // The account's data was reset on the service; a course made afterwards is all there is.
    server_->accounts().resetData(kEmail);
    serviceCall("/projects/create", {{"name", "Physics"}});
    const std::string uri = settings().string(keys::URI).value_or("");
    loadSettings();
    // A new token runs each reset hook once: the nuke, the clock stop and the reload.
    EXPECT_EQ(nukes, 1);
    EXPECT_EQ(clockStops, 1);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(AccountManager::loggedInUser(), kEmail);
    EXPECT_TRUE(AccountManager::isLoggedIn());
    EXPECT_EQ(settings().string(keys::URI).value_or(""), uri); // still the user's own service
    EXPECT_EQ(settings().string(keys::RemoteIdentityToken).value_or(""),
              server_->accounts().find(kEmail)->identityToken);
    // Pulled in full into the empty store.
    ContextLock lock(*main);
    // The nuke deleted Maths and the service no longer has it, so the full pull leaves only
    // Physics.
    auto courses = main->fetchAll(FetchRequest("Project"));
    ASSERT_EQ(courses.size(), 1u);
    EXPECT_EQ(courses.front()->string("name").value_or(""), "Physics");
}

TEST_F(AccountTest, ServiceNoticesAndResyncRequests)
{
    // The load hands this notice to displayNotification as type|message|url.
    server_->accounts().setNotice("", "Maintenance on Sunday", "info", "https://example.org/news", "");
    loadSettings();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "info|Maintenance on Sunday|https://example.org/news");
    // A shown notice takes the place of the support-or-rate prompt.
    EXPECT_EQ(prompts, 0);
    ASSERT_FALSE(settings().string("Project").value_or("").empty());

    server_->accounts().clearNotice("");
    server_->accounts().requestResync(kEmail);
    // The resync is answered once; the next load's pull stores fresh dates, so look in between.
    account->remoteSettingsAnswered(200, server_->accounts().settingsAnswer(*server_->accounts().find(kEmail)).dump());
    for (auto key : keys::SyncDateKeys)
        EXPECT_FALSE(settings().contains(key)) << key;
}

TEST_F(AccountTest, MalformedOrRefusedSettingsAnswersChangeNothing)
{
    settings().set(keys::DailyWorkHours, Decimal(6));
    settings().set(keys::RemoteIdentityToken, "old");
    const std::pair<int, const char*> answers[] = {
        {200, ""},
        {200, "<html>busy</html>"},
        {200, "[1, 2]"},
        {200, "{\"status\": \"OK\", \"daily_work_hours\": "}, // cut off
        {500, "{\"status\": \"ERROR\", \"reason_fmt\": \"database busy\"}"},
        {200, "{\"status\": \"ERROR\", \"identity_token\": \"new\"}"},
    };
    // Each answer is unparseable, not an object, cut off, a server error, or marked ERROR. Each
    // must leave the hours and the token set above unchanged, even the last one, which carries a
    // new token.
    for (const auto& [status, body] : answers) {
        account->remoteSettingsAnswered(status, body);
        EXPECT_EQ(decimalText(settings().decimal(keys::DailyWorkHours)), "6") << body;
        EXPECT_EQ(settings().string(keys::RemoteIdentityToken).value_or(""), "old") << body;
    }
    // None of the answers counted as a new identity or as a lost sign-in.
    EXPECT_EQ(nukes, 0);
    EXPECT_EQ(signInPages, 0);
}

TEST_F(AccountTest, AnswerValuesAreConvertedAsTheSettingsKeepThem)
{
    struct Case {
        const char* answer;
        std::vector<int> weekend;
        const char* hours;
        const char* unit;
    } cases[] = {
        {R"({"status": "OK"})", {}, "0", "km"},
        {R"({"weekend_days": [5, 6, 5], "daily_work_hours": null, "mileage_unit": null})", {7, 1}, "0", "km"},
        {R"({"weekend_days": [0, 9, -1], "daily_work_hours": "7.5", "mileage_unit": "mi"})", {2}, "7.5", "mi"},
        {R"({"weekend_days": "6", "daily_work_hours": 8})", {1}, "8", "km"},
    };
    // Keys that an answer lacks or sets to null go back to defaults: the fourth answer has no
    // mileage_unit and gives km after the third set mi. Weekend days are converted and
    // deduplicated: [5, 6, 5] gives 7 and 1, [0, 9, -1] keeps only 0, as 2, and the string "6"
    // gives 1. Null hours store 0, and the number 8 is kept as 8.
    for (const auto& c : cases) {
        account->remoteSettingsAnswered(200, c.answer);
        std::vector<int> weekend;
        for (const auto& d : settings().array(keys::WeekendDays).value_or(SettingsValue::Array {}))
            weekend.push_back(static_cast<int>(d.toInteger().value_or(-1)));
        EXPECT_EQ(weekend, c.weekend) << c.answer;
        EXPECT_EQ(decimalText(settings().decimal(keys::DailyWorkHours)), c.hours) << c.answer;
        EXPECT_EQ(settings().string(keys::MileageUnit).value_or(""), c.unit) << c.answer;
    }
}

TEST_F(AccountTest, SigningInAgainKeepsTheDataAndAnotherUserEmptiesItFirst)
{
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    ASSERT_FALSE(main->save());
    settings().set(keys::UserLoggedOut, true);
    EXPECT_FALSE(AccountManager::isLoggedIn());
    EXPECT_TRUE(AccountManager::isCloudSyncEnabled());

    account->webLoginStart();
    EXPECT_TRUE(account->isSignInPageOpen());
    // Same user as before: the page closes, the signed-out flag is removed, nothing is deleted,
    // and a settings load starts, which the waits below finish.
    account->webLoginGotAuthenticatedUser(kEmail);
    EXPECT_FALSE(account->isSignInPageOpen());
    EXPECT_EQ(nukes, 0);
    EXPECT_TRUE(AccountManager::isLoggedIn());
    EXPECT_FALSE(settings().contains(keys::UserLoggedOut));
    ASSERT_TRUE(waitUntil([this] { return !account->isLoadingRemoteSettings(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && !manager->isReloading(); }));
    // The Maths course saved locally survives signing in again.
    EXPECT_EQ(localCount("Project"), 1u);
    ASSERT_FALSE(settings().string(keys::RemoteIdentityToken).value_or("").empty());

    // Someone else signs in on this device: nothing of the first account stays.
    account->webLoginGotAuthenticatedUser("other@example.org");
    EXPECT_EQ(nukes, 1);
    EXPECT_EQ(localCount("Project"), 0u);
    EXPECT_EQ(AccountManager::loggedInUser(), "other@example.org");
    EXPECT_FALSE(settings().contains(keys::RemoteIdentityToken)); // the first account's token is not theirs
    EXPECT_EQ(settings().string(keys::URI).value_or(""), base);
    // Stops the settings load that was started for the second user.
    account->cancelRemoteSettingsRequest();
}

TEST_F(AccountTest, ALostSignInOpensTheSignInPageOnce)
{
    // Drops the session, so requests are no longer signed in.
    manager->http().clearCookies();
    account->loadRemoteSettingsAndRequestReload();
    ASSERT_TRUE(waitUntil([this] { return !account->isLoadingRemoteSettings(); }));
    QCoreApplication::processEvents();
    // A refused answer, 403, opens the sign-in page through its hook.
    account->remoteSettingsAnswered(403, "");
    EXPECT_EQ(signInPages, 1);
    // A queued operation losing the sign-in at the same time opens no second page.
    services().projectMediator().createEntity(main->insert("Project"), {});
    ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress(); }));
    EXPECT_EQ(signInPages, 1);
    // The failed create stays in the queue, marked with a communication error.
    EXPECT_EQ(queue->countQueuedOperationsForServerResponseType(ServerResponseCommunicationError), 1u);

    ASSERT_TRUE(signIn(manager->http()));
    account->webLoginGotAuthenticatedUser(kEmail);
    account->cancelRemoteSettingsRequest();
    // After a successful sign-in the page can open again, so the count reaches 2.
    account->webLoginStart();
    EXPECT_EQ(signInPages, 2);
}

TEST_F(AccountTest, SigningOutSuspendsSyncAndKeepsTheQueue)
{
    manager->setNetworkAvailable(false);
    // Queued while offline, so the check below can show that signing out keeps the queue.
    services().projectMediator().createEntity(main->insert("Project"), {});
    account->signOut();
    EXPECT_FALSE(AccountManager::isLoggedIn());
    EXPECT_EQ(AccountManager::loggedInUser(), kEmail);
    // Signing out removes the service's cookies, but loggedInUser still returns the address.
    EXPECT_TRUE(manager->http().cookieNamesFor(base + "/tasks/list").empty());
    EXPECT_EQ(queue->countQueuedOperations(), 1u);
    // A load asked for while signed out does not start.
    account->loadRemoteSettingsAndRequestReload();
    EXPECT_FALSE(account->isLoadingRemoteSettings());
}

TEST(AccountSettingsTest, SignInPageAndKeyRemoval)
{
    // Uses a settings file of its own outside any fixture, and flushes it before the folder is
    // removed at the end.
    QTemporaryDir dir;
    SettingsStore::shared().open(dir.path().toStdString() + "/settings.plist");
    auto& settings = SettingsStore::shared();
    settings.remove(keys::URI);
    // With no URI set and the address forgotten, the sign-in page is on the built-in service.
    NetworkRequestFactory::forgetBaseAddress();
    EXPECT_EQ(AccountManager::signInPageUrl(),
              std::string(NetworkRequestFactory::BuiltInServiceAddress) + "/mobile?lang=en&appid=zorviphonestudent");
    // A user of their own service signs in there, also when it was chosen after the requests'
    // address was first read.
    NetworkRequestFactory::baseAddress();
    settings.set(keys::URI, "https://zorv.example.org");
    EXPECT_EQ(AccountManager::signInPageUrl(), "https://zorv.example.org/mobile?lang=en&appid=zorviphonestudent");
    NetworkRequestFactory::forgetBaseAddress();
    EXPECT_EQ(AccountManager::signInPageUrl(), "https://zorv.example.org/mobile?lang=en&appid=zorviphonestudent");
    // Only the service's own /mobile page counts: another path on the same host, a host that
    // merely starts with the service name, and a different host do not.
    const std::pair<const char*, bool> pages[] = {
        {"https://zorv.example.org/mobile?lang=en", true},
        {"https://zorv.example.org/mobile/login_google_apps", false},
        {"https://zorv.example.org.evil.net/mobile", false},
        {"https://accounts.example.com/o/oauth2", false},
    };
    for (const auto& [url, own] : pages)
        EXPECT_EQ(AccountManager::isServiceSignInPage(url), own) << url;

    settings.set(keys::Username, "a@example.org");
    settings.set(keys::LocalDailyWorkHours, Decimal(8));
    settings.set("TimeEntry", "2026-01-01 00:00:00");
    settings.set(keys::RemoteIdentityToken, "t");
    // resetSyncDates removes per-entity dates, such as the TimeEntry key, but keeps the token; the
    // nuke below then removes the account keys.
    AccountManager::resetSyncDates();
    EXPECT_FALSE(settings.contains("TimeEntry"));
    EXPECT_TRUE(settings.contains(keys::RemoteIdentityToken));
    AccountManager::nukeAppNSStandardUserDefaults();
    EXPECT_FALSE(settings.contains(keys::Username));
    EXPECT_FALSE(settings.contains(keys::RemoteIdentityToken));
    EXPECT_FALSE(settings.contains(keys::URI));
    EXPECT_TRUE(settings.contains(keys::LocalDailyWorkHours)); // the user's own values stay
    NetworkRequestFactory::forgetBaseAddress();
    settings.flush();
}

TEST_F(AccountTest, TheFirstSignInSendsWhatTheStoreHeldBefore)
{
    // Made before any user signed in to this store: nothing was queued.
    settings().remove(keys::Username);
    // With sync mode off the services queue nothing, as the check below confirms.
    syncMode = false;
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    services().projectMediator().createEntity(course, {});
    auto entry = main->insert("TimeEntry");
    entry->setValue("hours", 1.5);
    entry->setValue("dateUTC", day(2026, 3, 2));
    entry->setLink("relatedProject", course);
    services().timeEntryMediator().createEntity(entry, {});
    ASSERT_EQ(queue->countQueuedOperations(), 0u);
    // A client that exists only on the service, so the pull's work can be seen locally.
    serviceCall("/clients/create", {{"name", "Acme"}});

    syncMode = true;
    // First sign-in on a store with no user name, so a first-sync queue is built for the course
    // and the entry made above.
    account->webLoginGotAuthenticatedUser(kEmail);
    // The settings load, and the push and pull it starts, wait for the queue to be whole.
    EXPECT_TRUE(account->isLoadingRemoteSettings());
    ASSERT_TRUE(waitUntil([this] { return !account->isLoadingRemoteSettings(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && !manager->isReloading(); }));
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    const std::string courseKey = course->string("key").value_or("");
    ASSERT_FALSE(courseKey.empty());
    // The single time cell on the service carries the key the course received, so the entry was
    // sent linked to the pushed course.
    Json cells = serviceCall("/time_cells/list", {});
    ASSERT_EQ(cells.value("time_cells", Json::array()).size(), 1u) << cells.dump();
    EXPECT_EQ(cells["time_cells"][0].value("project_key", ""), courseKey);
    EXPECT_EQ(localCount("Project"), 1u);
    EXPECT_EQ(localCount("Client"), 1u); // and the pull ran after the push

    // Signing in again as the same user builds nothing again.
    account->webLoginGotAuthenticatedUser(kEmail);
    EXPECT_FALSE(FirstSyncBuilder::isBuilding());
    ASSERT_TRUE(waitUntil([this] { return !account->isLoadingRemoteSettings(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && !manager->isReloading(); }));
    // The second round does not duplicate the course.
    EXPECT_EQ(localCount("Project"), 1u);
}
