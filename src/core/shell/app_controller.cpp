/*
 * Brings the application up and keeps it in step with the outside world. It picks the data folder,
 * opens the shared settings and the SQLite store, migrates the store, binds the mediator factory
 * and the sync layer to the main context, then chooses a first action from the stored sign-in
 * state. Timers poll the time zone, local midnight, changes written by other processes and the
 * reachability of the service host; reachability sets the sync manager's network flag and starts a
 * sync. A store reset releases the sync layer, retires the main context, deletes the files,
 * reopens them and rebinds every service, and the demo loader builds on that reset from a worker
 * thread. Optional function members (startSync, showPrompt and the like) replace the default step
 * when they are set.
 */
#include "shell/app_controller.h"

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/mediator_factory.h"
#include "shell/demo_data.h"
#include "shell/local_notifications.h"
#include "shell/running_clock.h"
#include "shell/settings_keys.h"
#include "shell/user_settings.h"
#include "store/database.h"
#include "store/live_list.h"
#include "store/migration.h"
#include "sync/account.h"
#include "sync/attachments.h"
#include "sync/first_sync.h"
#include "sync/http_client.h"
#include "sync/operation_queue.h"
#include "sync/sync_manager.h"
#include "util/log.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMetaObject>
#include <QNetworkInformation>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

namespace zorv {

namespace keys = settings_keys;

namespace {

// The controller set by the most recent constructor; a destructor clears it only while it still
// points at that controller.
AppController* g_instance = nullptr;

// The host probe repeats every 30 s, and each probe counts as failed after 5 s without a
// connection.
constexpr int HostCheckIntervalMs = 30000;
constexpr int HostCheckTimeoutMs = 5000;
constexpr int ZoneCheckIntervalMs = 60000;
// How soon a record written by another process (the command line) shows in the lists.
constexpr int StoreCheckIntervalMs = 1000;

// Default tab order; arrangeTabs drops the sync-errors tab outside sync mode.
const std::vector<int>& defaultTabs()
{
    using T = AppController;
    static const std::vector<int> tabs = {T::CalendarTab, T::TasksTab, T::ChartsTab, T::CoursesTab,
                                          T::TagsTab, T::SettingsTab, T::SyncErrorsTab};
    return tabs;
}

// Sync mode needs a stored, non-empty username; an absent or empty one means the offline mode.
bool isSyncMode(const SettingsStore& settings)
{
    auto user = settings.string(keys::Username);
    return user && !user->empty();
}

// Signed in means sync mode with the logged-out flag not set, so a stored username alone is not
// enough.
bool isLoggedIn(const SettingsStore& settings)
{
    return isSyncMode(settings) && !settings.boolValue(keys::UserLoggedOut);
}

// The pattern must take %s, %d and %s in that order (function, line, detail); snprintf cuts the
// result at 511 characters.
std::string format(const char* pattern, const char* function, int line, const std::string& detail)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, function, line, detail.c_str());
    return buffer;
}

// Set as the terminate handler: every LiveList cache is deleted before the process aborts.
void crashHandler()
{
    logLine("Crashing, delete all NSFetchedResultsController caches");
    LiveList::deleteAllCaches();
    std::abort();
}

} // namespace

AppController* AppController::instance() { return g_instance; }

// The folder comes from the argument, else the ZORV_HOME environment variable, else the platform's
// writable app-data location; an empty argument with ZORV_HOME set to /tmp/z gives /tmp/z.
AppController::AppController(const QString& dataFolder, QObject* parent)
    : QObject(parent)
{
    if (!dataFolder.isEmpty())
        dataFolder_ = dataFolder;
    else if (QByteArray home = qgetenv("ZORV_HOME"); !home.isEmpty())
        dataFolder_ = QString::fromLocal8Bit(home);
    else
        dataFolder_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    g_instance = this;
}

// The demo thread's lambda captures this, so it is awaited first. Attachments and first sync stand
// on the sync manager and go before it, and the shared sync manager is released only while the
// mediator factory still works on this controller's main context.
AppController::~AppController()
{
    if (demoThread_)
        demoThread_->wait();
    observers_.clear();
    firstSync_.reset();
    attachments_.reset();
    account_.reset();
    if (MediatorFactory::instance().isConfigured() && &MediatorFactory::instance().context() == main_.get())
        SyncManager::releaseShared();
    if (g_instance == this)
        g_instance = nullptr;
}

// ---- Start-up

bool AppController::start()
{
    // The order matters: settings and language come before the store, the store before the sync
    // queue, and the tab state before the deferred first action.
    installCrashHandler();

    auto& settings = SettingsStore::shared();
    const std::filesystem::path settingsFile = QDir(dataFolder_).filePath("settings.plist").toStdString();
    // Reopened only when the shared settings point at another file, so a second start on the same
    // folder keeps the values already loaded.
    if (settings.path() != settingsFile) {
        auto load = settings.open(settingsFile);
        if (load.status == SettingsStore::LoadStatus::MovedAside)
            logLine("The settings file was unreadable and was moved to " + load.movedTo.string() + "; defaults are used");
        else if (load.status == SettingsStore::LoadStatus::Failed)
            logLine("The settings file " + settingsFile.string() + " cannot be read (" + load.message +
                    "); defaults are used and it is left as it is");
    }
    SettingsValue::Dictionary defaults;
    // Each export switch reads true until the user stores another value.
    for (auto key : keys::ExportSwitchesDefaultingToTrue)
        defaults.emplace(std::string(key), true);
    settings.registerDefaults(defaults);

    // Runs before the store opens, so list caches are dropped before any list is built.
    checkLanguage();

    // On failure openStore has set lastError_, and no timer, observer or first action is set up.
    if (!openStore())
        return false;

    if (isSyncMode(settings) && settings.boolValue(keys::FirstSyncQueueNeedsToBeBuilt)) {
        // A custom hook gets an emptied queue to build into; otherwise the builder builds only
        // when due, and it exists only when the sync manager could be made.
        if (buildQueueForFirstSync) {
            if (auto* queue = OperationQueueManager::sharedOperationQueueManager())
                queue->resetQueue();
            buildQueueForFirstSync();
        } else if (firstSync_) {
            firstSync_->buildIfDue();
        }
    }

    // The optional stays empty when no order is stored, which gives the default order; entries
    // that are not integers are skipped.
    std::optional<std::vector<int>> stored;
    if (auto order = settings.array(keys::TabOrder)) {
        stored.emplace();
        for (const auto& v : *order)
            if (auto tag = v.toInteger())
                stored->push_back(static_cast<int>(*tag));
    }
    tabs_ = arrangeTabs(stored, isSyncMode(settings));
    selectedTab_ = initialSelectedTab(settings, tabs_, launchTabId_);

    // Queued on the event loop, so the first action runs only after start has returned.
    if (firstActionEnabled_)
        QTimer::singleShot(0, this, [this] { runFirstAction(); });

    auto& center = NotificationCenter::defaultCenter();
    // The observer handles live in observers_ and are removed when it is cleared; the emit after
    // the loop reports the current status once.
    for (const char* name : {notifications::SyncStarted, notifications::SyncCompleted})
        observers_.emplace_back(center, center.addObserver(name, nullptr, [this](const Notification&) {
            emit syncErrorStatusChanged();
        }));
    emit syncErrorStatusChanged();

    QTimer::singleShot(0, this, [this] { readSettings(); });

    // The zone at start, which checkTimeZone compares against.
    zoneId_ = QTimeZone::systemTimeZoneId();
    scheduleMidnight();
    zoneTimer_ = new QTimer(this);
    connect(zoneTimer_, &QTimer::timeout, this, [this] { checkTimeZone(); });
    zoneTimer_->start(ZoneCheckIntervalMs);
    storeWatch_ = new QTimer(this);
    connect(storeWatch_, &QTimer::timeout, this, [this] { checkForChangesElsewhere(); });
    storeWatch_->start(StoreCheckIntervalMs);
    return true;
}

// Called every second by storeWatch_; true when settings or records changed elsewhere.
bool AppController::checkForChangesElsewhere()
{
    // The command line writes the settings too (the running clock's keys among them).
    const bool settingsChanged = SettingsStore::shared().reloadIfChangedOnDisk();
    if (settingsChanged)
        UserSettings::instance().readSettings();
    bool recordsChanged = false;
    const bool merged = mergeChangesElsewhere(recordsChanged);
    // Cost rates and incomes are cached from the store.
    if (merged)
        derived::clearAllCaches();
    // The running entry may have changed with either.
    if ((merged || settingsChanged) && clock_)
        clock_->refresh();
    // Saves of this process were merged already and change nothing here; only records changed
    // elsewhere make the rows read their linked names again (new rows come with the live lists).
    if (recordsChanged)
        emit localDataChanged();
    return merged || settingsChanged;
}

// The lock is only tried, so a poll never blocks the GUI thread; while another thread holds the
// context, this tick reports nothing and the next one retries. The observer is attached only for
// the merge, and it counts updated or deleted objects but not inserted ones. A failing merge is
// logged and counts as no merge, and the observer is still removed.
bool AppController::mergeChangesElsewhere(bool& recordsChanged)
{
    // The demo loader holds the main context for its whole run; its own merge follows.
    if (!main_ || demoLoading_)
        return false;
    std::unique_lock lock(main_->mutex(), std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    bool merged = false;
    const auto token = main_->addChangeObserver([&](const ChangeList& changes) {
        recordsChanged = recordsChanged || !changes.updated.empty() || !changes.deleted.empty();
    });
    try {
        merged = main_->mergeChangesFromStore();
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error reading the store's changes ") + e.what());
    }
    main_->removeObserver(token);
    return merged;
}

void AppController::reloadLocalData() { emit localDataReloaded(); }

void AppController::installCrashHandler()
{
    // A function-local flag, so the handler is set once per process even when several controllers
    // start.
    static bool installed = false;
    if (!installed) {
        std::set_terminate(crashHandler);
        installed = true;
    }
}

// Only the first system UI language is compared, and "en" is used when the list is empty; a change
// drops every list cache before the new language is stored.
void AppController::checkLanguage()
{
    auto& settings = SettingsStore::shared();
    const QStringList languages = QLocale::system().uiLanguages();
    const std::string preferred = languages.isEmpty() ? std::string("en") : languages.first().toStdString();
    if (settings.string(keys::Language) != preferred) {
        LiveList::deleteAllCaches();
        settings.set(keys::Language, preferred);
    }
}

// An open error is logged and kept in lastError_. A migration failure also resets main_ and
// store_, so no half-ready store stays bound.
bool AppController::openStore()
{
    const std::string path = persistentStorePath().toStdString();
    try {
        store_ = PersistentStore::open(path);
    } catch (const StoreError& e) {
        logLine(format("Unhandled error adding persistent store in %s at line %d: %s", __func__, __LINE__, e.what()));
        lastError_ = QString::fromStdString(e.what());
        return false;
    }
    main_ = std::make_shared<ObjectContext>(store_);
    auto migrated = Migrator::migrate(store_, *main_);
    if (!migrated.ok) {
        lastError_ = QString::fromStdString("cannot bring the store " + path + " up to date: " + migrated.error);
        main_.reset();
        store_.reset();
        return false;
    }
    rebindServices();
    return true;
}

// The factory is reconfigured when already bound, so every mediator follows the new main context
// before the sync layer is rebuilt on the new store.
void AppController::rebindServices()
{
    auto& factory = MediatorFactory::instance();
    if (factory.isConfigured())
        factory.reconfigure(main_);
    else
        factory.configure(main_);
    resetSyncLayer();
    // The clock names its entry by URI: a new store may no longer hold it.
    if (clock_)
        clock_->refresh();
}

// What stands on the shared sync manager goes before it.
void AppController::releaseSyncLayer()
{
    firstSync_.reset();
    attachments_.reset();
    // The sync manager is made over the queue in resetSyncLayer, so it is released before the
    // queue.
    SyncManager::releaseShared();
    OperationQueueManager::releaseShared();
}

void AppController::resetSyncLayer()
{
    releaseSyncLayer();
    auto* queue = OperationQueueManager::sharedOperationQueueManager(store_);
    // When no sync manager can be made, attachments_ and firstSync_ stay empty after the release
    // above. The cookie file is placed next to the store file.
    if (auto* sync = SyncManager::sharedSyncManager(queue, HttpClient::cookieFileBeside(store_->path()))) {
        sync->setNetworkAvailable(networkAvailable_);
        // Named here, made on first use.
        AttachmentManager::setAttachmentsFolder(QDir(dataFolder_).filePath("Attachments").toStdString());
        attachments_ = std::make_unique<AttachmentTransfer>(*sync);
        firstSync_ = std::make_unique<FirstSyncBuilder>(*sync);
        // A lost sign-in restarts the web login; account() makes the manager if it does not exist
        // yet.
        sync->setSignInLostHandler([this] { account()->webLoginStart(); });
    }
}

// Built on first use. Each hook calls an optional function member and does nothing while that
// member is unset; buildFirstSyncQueue reports false when no first-sync builder exists.
AccountManager* AppController::account()
{
    if (!account_) {
        AccountHooks hooks;
        hooks.nukeLocalStore = [this] { nukeLocalStore(); };
        hooks.reloadLocalData = [this] { reloadLocalData(); };
        hooks.stopRunningClock = [this] {
            if (runningClock()->isRunning())
                runningClock()->stop();
        };
        hooks.openSignInPage = [this] {
            if (openSignInPage)
                openSignInPage();
        };
        hooks.displayNotification = [this](const std::string& type, const std::string& message, const std::string& url) {
            if (displayNotification)
                displayNotification(type, message, url);
        };
        hooks.checkSupportOrRatePrompt = [this] { checkAndPossiblyShowSupportOrRateAlert(); };
        hooks.buildFirstSyncQueue = [this] { return firstSync_ && firstSync_->buildQueueForFirstSync(); };
        account_ = std::make_unique<AccountManager>(std::move(hooks));
    }
    return account_.get();
}

// Checked from the most specific state down: a username with the logged-out flag set gives
// SignInPage, no username with the intro already shown gives SupportOrRateCheck, and a fresh
// install gives DemoData.
AppController::FirstAction AppController::chooseFirstAction(const SettingsStore& settings)
{
    if (isLoggedIn(settings))
        return FirstAction::SignedIn;
    if (isSyncMode(settings))
        return FirstAction::SignInPage;
    if (settings.boolValue(keys::IntroScreenDisplayed))
        return FirstAction::SupportOrRateCheck;
    return FirstAction::DemoData;
}

void AppController::runFirstAction()
{
    switch (chooseFirstAction(SettingsStore::shared())) {
    case FirstAction::SignedIn:
        // Reachability is tracked before any network call, so the sync manager already has a
        // network flag.
        trackReachability();
        if (auto* sync = SyncManager::sharedSyncManager())
            sync->cleanupInProgressOperation();
        if (loadRemoteSettingsAndRequestReload)
            loadRemoteSettingsAndRequestReload();
        else
            account()->loadRemoteSettingsAndRequestReload();
        break;
    case FirstAction::SignInPage:
        trackReachability();
        account()->webLoginStart();
        break;
    case FirstAction::SupportOrRateCheck:
        checkAndPossiblyShowSupportOrRateAlert();
        break;
    case FirstAction::DemoData:
        closeIntroDialogAndFillWithDemoData();
        break;
    }
}

// ---- Store

ObjectContext* AppController::managedObjectContext() { return main_.get(); }
std::shared_ptr<ObjectContext> AppController::sharedManagedObjectContext() { return main_; }
std::shared_ptr<PersistentStore> AppController::persistentStore() { return store_; }

QString AppController::persistentStorePath() const { return QDir(dataFolder_).filePath("zorv.sqlite"); }

// Cached after the first success; a failure returns an empty string, and the next call tries
// again.
QString AppController::attachmentsStorePath()
{
    if (attachmentsPath_.isEmpty()) {
        const QString path = QDir(dataFolder_).filePath("Attachments");
        if (!QDir(path).exists() && !QDir().mkdir(path)) {
            logLine(format("Unhandled error creating attachmenst directory in %s at line %d: %s", __func__, __LINE__,
                           ("cannot create " + path).toStdString()));
            return {};
        }
        attachmentsPath_ = path;
    }
    return attachmentsPath_;
}

// Without an open store nothing happens but a log line. Caches and the store-bound settings keys
// go first, then the sync layer; the old main context is moved to retired_ rather than destroyed.
void AppController::nukeLocalStore()
{
    if (!store_) {
        logLine(format("Unhandled error nuking persistent store in %s at line %d: %s", __func__, __LINE__,
                       "no store is open"));
        return;
    }
    derived::clearAllCaches();

    auto& settings = SettingsStore::shared();
    settings.remove(std::span<const std::string_view>(keys::StoreResetKeys));
    settings.remove(std::span<const std::string_view>(keys::SyncDateKeys));

    const std::string path = store_->path();
    releaseSyncLayer();
    retired_.push_back(std::move(main_));
    store_.reset();
    std::error_code ec;
    // Each error is dropped into ec, so a missing -wal or -journal file does not stop the reset.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path + suffix, ec);

    store_ = PersistentStore::open(path);
    main_ = std::make_shared<ObjectContext>(store_);
    // The list caches are deleted after the new context exists and before the services are rebound
    // to it.
    LiveList::deleteAllCaches();
    rebindServices();
    // The schedule is rebuilt only when notifications were already created.
    if (notifications_)
        notifications_->rebuildSchedule();
    // No list may go on showing the retired context's records.
    reloadLocalData();
}

// ---- Lifecycle

void AppController::setTabState(int selectedIndex, std::vector<int> order)
{
    // Kept in memory only; applicationWillResignActive writes it to the settings.
    selectedTab_ = selectedIndex;
    tabs_ = std::move(order);
}

// Tab state and settings are written first, then the main context is saved under its lock only
// when it has changes, and then the notification schedule is rebuilt by the hook or by the
// LocalNotifications made on demand.
void AppController::applicationWillResignActive()
{
    auto& settings = SettingsStore::shared();
    settings.set(keys::SelectedTab, selectedTab_);
    SettingsValue::Array order;
    for (int tag : tabs_)
        order.emplace_back(tag);
    settings.set(keys::TabOrder, std::move(order));
    if (!settings.flush())
        logLine("Settings could not be written: " + settings.lastError());
    if (main_) {
        ContextLock lock(*main_);
        if (main_->hasChanges())
            if (auto error = main_->save())
                logLine("Critical: unresolved datastore save error " + error->message + ", " + store_->path());
    }
    if (rebuildLocalNotifications)
        rebuildLocalNotifications();
    else
        localNotifications()->rebuildSchedule();
}

void AppController::applicationWillTerminate() { applicationWillResignActive(); }

// Every activation counts as a run. Demo mode shows its notice from the event loop and never
// reloads remote settings; in other modes the reload happens only when due.
void AppController::applicationDidBecomeActive()
{
    updateUsageStats();
    if (isInDemoMode()) {
        QTimer::singleShot(0, this, [this] {
            if (showDemoNotice)
                showDemoNotice();
        });
        return;
    }
    if (!remoteSettingsReloadDue(SettingsStore::shared(), ModelFormatters::now()))
        return;
    if (loadRemoteSettingsAndRequestReload)
        loadRemoteSettingsAndRequestReload();
    else
        account()->loadRemoteSettingsAndRequestReload();
}

// Due when no reload is stored or more than 10 whole minutes have passed: 659 s floors to 10
// minutes, which is not due, and 660 s gives 11, which is. A clock set back gives a negative
// count, which is not due.
bool AppController::remoteSettingsReloadDue(const SettingsStore& settings, double now)
{
    auto last = settings.date(keys::LastReloadDate);
    if (!last)
        return true;
    const double wholeMinutes = std::floor((now - last->secondsSinceReferenceDate) / 60.0);
    return wholeMinutes > 10;
}

// The first-run date is written only when it is absent or empty; the run count is the stored count
// plus one.
void AppController::updateUsageStats()
{
    auto& settings = SettingsStore::shared();
    const std::string now = ModelFormatters::utcTimestampString(ModelFormatters::now());
    settings.set(keys::AppLastRunDate, now);
    auto first = settings.string(keys::AppFirstRunDate);
    if (!first || first->empty())
        settings.set(keys::AppFirstRunDate, now);
    const std::int64_t runs = settings.integer(keys::AppRunCount) + 1;
    settings.set(keys::AppRunCount, runs);
    logLine("Usage stats: " + std::to_string(runs) + " runs, first was " +
            settings.string(keys::AppFirstRunDate).value_or(""));
}

// One prompt per call at most, and feedback is checked first. Feedback is offered once, after more
// than 10 runs and only when mail can be sent, and the run count at that time is stored. Rating is
// offered once, when the count is more than 10 above that stored count: feedback at run 11 makes
// run 22 the first one that qualifies.
AppController::Prompt AppController::supportOrRatePrompt(SettingsStore& settings, bool mail)
{
    const std::int64_t n = settings.integer(keys::AppRunCount);
    if (!settings.boolValue(keys::SuggestionScreenDisplayed) && n > 10 && mail) {
        settings.set(keys::SuggestionScreenDisplayed, true);
        settings.set(keys::SuggestionScreenDisplayedAtRunCount, n);
        return Prompt::Feedback;
    }
    if (!settings.boolValue(keys::RateScreenDisplayed) && settings.integer(keys::SuggestionScreenDisplayedAtRunCount) + 10 < n) {
        settings.set(keys::RateScreenDisplayed, true);
        settings.set(keys::RateScreenDisplayedAtRunCount, n);
        return Prompt::Rating;
    }
    return Prompt::None;
}

AppController::Prompt AppController::checkAndPossiblyShowSupportOrRateAlert()
{
    // Mail counts as possible through the hook or, without it, when xdg-email is found on the
    // PATH.
    const bool mail = canSendMail ? canSendMail() : !QStandardPaths::findExecutable("xdg-email").isEmpty();
    Prompt prompt = supportOrRatePrompt(SettingsStore::shared(), mail);
    if (prompt != Prompt::None && showPrompt)
        showPrompt(prompt);
    return prompt;
}

// Stored tags keep their stored order, and unknown or repeated tags are dropped; offered tags the
// stored order lacks are appended in default order. Offline, the order {Tags, 99, Tags, Calendar}
// gives Tags, Calendar, Tasks, Charts, Courses, Settings.
std::vector<int> AppController::arrangeTabs(const std::optional<std::vector<int>>& storedOrder, bool syncMode)
{
    std::vector<int> offered;
    for (int tag : defaultTabs())
        if (tag != SyncErrorsTab || syncMode)
            offered.push_back(tag);
    if (!storedOrder)
        return offered;
    std::vector<int> out;
    auto placed = [&](int tag) { return std::find(out.begin(), out.end(), tag) != out.end(); };
    for (int tag : *storedOrder)
        if (std::find(offered.begin(), offered.end(), tag) != offered.end() && !placed(tag))
            out.push_back(tag);
    for (int tag : offered)
        if (!placed(tag))
            out.push_back(tag);
    return out;
}

int AppController::initialSelectedTab(const SettingsStore& settings, const std::vector<int>& tabs,
                                      std::optional<int> launchTabId)
{
    // The launch tab is used only when a tab order has been stored and contains it.
    if (launchTabId && settings.contains(keys::TabOrder)) {
        auto it = std::find(tabs.begin(), tabs.end(), *launchTabId);
        if (it != tabs.end())
            return static_cast<int>(it - tabs.begin());
    }
    // An index out of range, for example 9 with six tabs, selects the first tab.
    const auto index = settings.integer(keys::SelectedTab);
    return index >= 0 && index < static_cast<std::int64_t>(tabs.size()) ? static_cast<int>(index) : 0;
}

void AppController::significantTimeChange() { emit todayChanged(); }

// One reused single-shot timer, which reschedules itself each time it fires. It fires half a
// second after the next local midnight, at least 1 s and at most 24 h away: at 23:59:59.800 the
// 700 ms delay is raised to 1000 ms.
void AppController::scheduleMidnight()
{
    if (!midnightTimer_) {
        midnightTimer_ = new QTimer(this);
        midnightTimer_->setSingleShot(true);
        connect(midnightTimer_, &QTimer::timeout, this, [this] {
            significantTimeChange();
            scheduleMidnight();
        });
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    const qint64 ms = std::max<qint64>(1000, now.msecsTo(midnight) + 500);
    midnightTimer_->start(static_cast<int>(std::min<qint64>(ms, 24 * 3600 * 1000)));
}

// Polled, not signalled. On a change the ICU default zone is set from the host again and the
// formatter's zone override is cleared, then midnight is rescheduled in the new zone before
// todayChanged goes out.
void AppController::checkTimeZone()
{
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    if (zone == zoneId_)
        return;
    zoneId_ = zone;
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
    ModelFormatters::setTimeZoneForTesting(std::nullopt);
    scheduleMidnight();
    significantTimeChange();
}

// ---- Reachability

void AppController::trackReachability()
{
    // Runs once. Without a network-information backend the internet counts as reachable, and only
    // the host probe decides.
    if (tracking_)
        return;
    tracking_ = true;
    internetReachable_ = true;
    if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
        auto* info = QNetworkInformation::instance();
        internetReachable_ = info->reachability() != QNetworkInformation::Reachability::Disconnected;
        connect(info, &QNetworkInformation::reachabilityChanged, this, [this](QNetworkInformation::Reachability r) {
            internetReachabilityChanged(r != QNetworkInformation::Reachability::Disconnected);
            checkHost();
        });
    }
    networkAvailable_ = internetReachable_ && hostReachable_;
    hostTimer_ = new QTimer(this);
    connect(hostTimer_, &QTimer::timeout, this, [this] { checkHost(); });
    hostTimer_->start(HostCheckIntervalMs);
    checkHost();
}

// A TCP connect to the host of the stored URI, on its port or else 443 for https and 80 for any
// other scheme. With no host the state turns unreachable once. done disconnects the socket from
// this first, so only the first of connected, error and timeout counts; the timer is the socket's
// child and is deleted with it.
void AppController::checkHost()
{
    const QUrl url(QString::fromStdString(SettingsStore::shared().string(keys::URI).value_or("")));
    if (url.host().isEmpty()) {
        if (hostReachable_)
            hostReachabilityChanged(false);
        return;
    }
    const quint16 port = static_cast<quint16>(url.port(url.scheme() == "https" ? 443 : 80));
    auto* socket = new QTcpSocket(this);
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    auto done = [this, socket](bool reachable) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (reachable != hostReachable_)
            hostReachabilityChanged(reachable);
    };
    connect(socket, &QTcpSocket::connected, this, [done] { done(true); });
    connect(socket, &QTcpSocket::errorOccurred, this, [done] { done(false); });
    connect(timeout, &QTimer::timeout, this, [done] { done(false); });
    timeout->start(HostCheckTimeoutMs);
    socket->connectToHost(url.host(), port);
}

// Only stored; the probe that follows recomputes the combined flag through
// hostReachabilityChanged.
void AppController::internetReachabilityChanged(bool reachable) { internetReachable_ = reachable; }

// The sync manager gets the combined flag, and a sync starts whenever both are reachable (the hook
// first). The notification and the signal go out on every call, even when the combined flag is
// unchanged.
void AppController::hostReachabilityChanged(bool reachable)
{
    hostReachable_ = reachable;
    const bool both = internetReachable_ && hostReachable_;
    networkAvailable_ = both;
    if (auto* sync = SyncManager::sharedSyncManager())
        sync->setNetworkAvailable(both);
    if (both) {
        if (startSync)
            startSync();
        else if (auto* sync = SyncManager::sharedSyncManager())
            sync->sync();
    }
    NotificationCenter::defaultCenter().post(notifications::NetworkStatusChanged, this);
    emit networkStatusChanged();
}

// ---- First run and demo mode

bool AppController::isInDemoMode() { return zorv::isInDemoMode(SettingsStore::shared()); }

void AppController::closeIntroDialogAndFillWithDemoData()
{
    // No second load starts while one runs, and none starts without a store. The store is wiped
    // first.
    if (demoLoading_ || !store_)
        return;
    demoLoading_ = true;
    nukeLocalStore();

    auto store = store_;
    auto main = main_;
    const Instant today = ModelFormatters::utcToday();
    // The worker holds the main context's lock for the whole load, so mergeChangesElsewhere skips
    // those ticks. The data goes through its own context, and progress reaches the GUI thread
    // queued, every 50 items and at the end.
    QThread* thread = QThread::create([this, store, main, today] {
        LoadDummyData::Loaded loaded;
        {
            ContextLock lock(*main);
            ObjectContext worker(store);
            loaded = LoadDummyData::loadDummyData(worker, today, [this](int done, int total) {
                if (done % 50 == 0 || done == total)
                    QMetaObject::invokeMethod(this, [this, done, total] {
                        if (demoLoadProgress)
                            demoLoadProgress(done, total);
                    }, Qt::QueuedConnection);
            });
        }
        QMetaObject::invokeMethod(this, [this, loaded] {
            afterDemoLoad(!loaded.error, QString::fromStdString(loaded.error.value_or("")), loaded.runningEntryURI,
                          loaded.changes);
        }, Qt::QueuedConnection);
    });
    demoThread_ = thread;
    // demoThread_ is cleared only while it is still this thread; the thread object is deleted once
    // it has finished.
    connect(thread, &QThread::finished, this, [this, thread] {
        if (demoThread_ == thread)
            demoThread_ = nullptr;
        thread->deleteLater();
    });
    thread->start();
}

// demoLoading_ is cleared first, so even a failed load allows another try.
void AppController::afterDemoLoad(bool ok, const QString& error, const std::string& runningURI, const ChangeList& changes)
{
    demoLoading_ = false;
    if (!ok) {
        logLine("Error saving " + error.toStdString());
        lastError_ = "cannot save the demonstration data: " + error;
        emit demoLoadFinished(false);
        return;
    }
    // The loader's changes are merged only when the main context still uses the store they were
    // written to.
    if (main_ && main_->store() && changes.storeIdentifier == main_->store()->identifier()) {
        ContextLock lock(*main_);
        main_->mergeChanges(changes);
    }
    auto& settings = SettingsStore::shared();
    auto& user = UserSettings::instance();
    user.setDefaultOfflineValues();
    settings.set(keys::IntroScreenDisplayed, true);
    settings.set(keys::DemoData, true);
    user.readSettings();
    LiveList::deleteAllCaches();
    // The clock first, so that the lists' first rows already show the running entry.
    updateRunningTimeEntry(runningURI, ModelFormatters::utcTimestampString(ModelFormatters::now()));
    if (clock_)
        clock_->refresh();
    reloadLocalData();
    NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, this);
    settings.flush();
    emit demoModeChanged();
    emit demoLoadFinished(true);
    QTimer::singleShot(0, this, [this] {
        if (showDemoNotice)
            showDemoNotice();
    });
}

void AppController::removeDemoData()
{
    // The store is wiped and the running entry announced as changed before the settings change.
    nukeLocalStore();
    NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, this);
    SettingsStore::shared().remove(keys::IntroScreenDisplayed);
    showIntroDialogAnimated();
    UserSettings::instance().readSettings();
    SettingsStore::shared().flush();
    emit demoModeChanged();
}

void AppController::showIntroDialogAnimated()
{
    SettingsStore::shared().set(keys::IntroScreenDisplayed, true);
    UserSettings::instance().setDefaultOfflineValues();
}

UserSettings& AppController::userSettings() const { return UserSettings::instance(); }
void AppController::readSettings() { UserSettings::instance().readSettings(); }

// Made on first use; it refreshes only when a main context exists, and rebindServices refreshes it
// after each store change.
RunningClock* AppController::runningClock()
{
    if (!clock_) {
        clock_ = std::make_unique<RunningClock>();
        if (main_)
            clock_->refresh();
    }
    return clock_.get();
}

// Made on first use; nukeLocalStore rebuilds the schedule only once it exists.
LocalNotifications* AppController::localNotifications()
{
    if (!notifications_)
        notifications_ = std::make_unique<LocalNotifications>();
    return notifications_.get();
}

} // namespace zorv
