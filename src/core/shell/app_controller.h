#pragma once

#ifndef Q_MOC_RUN // moc cannot read the C++20 headers below; the class needs none of them to be moc'd
#include "shell/settings_store.h"
#include "store/context.h"
#include "util/notifications.h"

#include <concepts>
#endif

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkInformation;
class QThread;
class QTimer;

namespace zorv {

#ifndef Q_MOC_RUN
// A hook that a screen or another layer fills in; calling one that is empty does nothing.
template <class... Args>
class Seam {
public:
    template <class F>
        requires std::invocable<F&, Args...>
    Seam& operator=(F f)
    {
        fn_ = std::move(f);
        return *this;
    }
    Seam& operator=(std::nullptr_t)
    {
        fn_ = nullptr;
        return *this;
    }
    void operator()(Args... args) const
    {
        if (fn_)
            fn_(args...);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    std::function<void(Args...)> fn_;
};
#endif

class RunningClock;
class LocalNotifications;
class AccountManager;
class AttachmentTransfer;
class FirstSyncBuilder;
class UserSettings;

// The one process-wide object: owns the store, the main context and the network state, runs
// start-up and reacts to the lifecycle of the process. Main thread only, unless said otherwise.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool networkAvailable READ isNetworkAvailable NOTIFY networkStatusChanged)
    Q_PROPERTY(bool demoMode READ isInDemoMode NOTIFY demoModeChanged)

public:
    enum class FirstAction { SignedIn, SignInPage, SupportOrRateCheck, DemoData };
    enum class Prompt { None, Feedback, Rating };

    // Tab tags of the phone layout.
    enum Tab { CalendarTab = 1, TasksTab = 11, CoursesTab = 12, ClientsTab = 13, TagsTab = 14, ChartsTab = 21,
               SettingsTab = 30, SyncErrorsTab = 40 };

    static AppController* instance();

    // Empty folder: $ZORV_HOME, else the application data folder.
    explicit AppController(const QString& dataFolder = {}, QObject* parent = nullptr);
    ~AppController() override;

    // The start-up steps in order. False, with lastError(), when the store cannot be opened or
    // migrated; the store file is then left as it was.
    bool start();
    QString lastError() const { return lastError_; }
    QString dataFolder() const { return dataFolder_; }

    ObjectContext* managedObjectContext();
    std::shared_ptr<ObjectContext> sharedManagedObjectContext();
    std::shared_ptr<PersistentStore> persistentStore();
    QString persistentStorePath() const;
    // Created on first request.
    QString attachmentsStorePath();

    // The store reset: account and service settings removed, the store file replaced by an empty
    // one, list caches dropped, the entity services rebound to the new main context; then
    // localDataReloaded().
    void nukeLocalStore();
    // Every list builds its query again on the main context of the moment (localDataReloaded()).
    void reloadLocalData();
    // Asks the store whether another connection (another process: the command line) committed
    // since the last look; if so the main context reads its records again, its live lists report
    // what changed, and localDataChanged() follows. The settings file is read again when another
    // program replaced it. Runs every second while started.
    bool checkForChangesElsewhere();

    bool isNetworkAvailable() const { return networkAvailable_; }
    // The cached effective display preferences; readSettings() refreshes them.
    UserSettings& userSettings() const;
    void readSettings();
    RunningClock* runningClock();
    LocalNotifications* localNotifications();
    // The account side of sync, one for the controller's life.
    AccountManager* account();
    // Attachment uploads and downloads of the sync manager of the moment (none before start()).
    AttachmentTransfer* attachmentTransfer() { return attachments_.get(); }

    // ---- Lifecycle
    void applicationWillResignActive();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    // Midnight passed or the time zone changed.
    void significantTimeChange();

    // ---- Reachability
    // Once per process: watches general connectivity and the service host of "URI".
    void trackReachability();
    bool isTrackingReachability() const { return tracking_; }
    // What the monitors report; public for the monitors and for tests.
    void internetReachabilityChanged(bool reachable);
    void hostReachabilityChanged(bool reachable);

    // ---- First run and demo mode
    static bool isInDemoMode();
    // Empties the store and loads the demonstration data on a worker thread; demoLoadFinished()
    // follows on the main thread.
    void closeIntroDialogAndFillWithDemoData();
    bool isLoadingDemoData() const { return demoLoading_; }
    void removeDemoData();
    // Marks the first-run set-up as done and writes the offline defaults.
    void showIntroDialogAnimated();

    // ---- Decisions, open for the screens and tests
    static FirstAction chooseFirstAction(const SettingsStore& settings);
    // Records the prompt in the settings when one is due. The dialogs are the screens'.
    Prompt checkAndPossiblyShowSupportOrRateAlert();
    static Prompt supportOrRatePrompt(SettingsStore& settings, bool canSendMail);
    // True when becoming active at `now` reloads the remote settings.
    static bool remoteSettingsReloadDue(const SettingsStore& settings, double nowSecondsSinceReferenceDate);
    // The offered tabs in the order to show: the stored order first, then the rest by default.
    static std::vector<int> arrangeTabs(const std::optional<std::vector<int>>& storedOrder, bool syncMode);
    // The selected index: the launch notification's tab when an order is stored, else "selected_tab".
    static int initialSelectedTab(const SettingsStore& settings, const std::vector<int>& tabs,
                                  std::optional<int> launchTabId);
    void updateUsageStats();

    // The tabs as shown now; stored when the application resigns active.
    void setTabState(int selectedIndex, std::vector<int> order);
    const std::vector<int>& tabOrder() const { return tabs_; }
    int selectedTabIndex() const { return selectedTab_; }
    // Tab id from the local notification that launched the process, given before start().
    void setLaunchTabId(std::optional<int> tabId) { launchTabId_ = tabId; }
    // Off: start() opens the store and settings but leaves the first action (demo load, sign-in,
    // remote settings) to the caller, as the command line does.
    void setFirstActionEnabled(bool enabled) { firstActionEnabled_ = enabled; }

    // ---- Seams the screens and the sync layer fill
    Seam<const std::string& /*type*/, const std::string& /*message*/, const std::string& /*url*/> displayNotification;
    Seam<> showDemoNotice;
    Seam<Prompt> showPrompt;
    std::function<bool()> canSendMail; // unset: whether xdg-email is installed
    Seam<> loadRemoteSettingsAndRequestReload;
    Seam<> openSignInPage;
    Seam<> buildQueueForFirstSync;
    Seam<> startSync; // unset: the shared sync manager's sync()
    Seam<int /*done*/, int /*total*/> demoLoadProgress;
    Seam<> rebuildLocalNotifications;

signals:
    void networkStatusChanged();
    void demoModeChanged();
    void demoLoadFinished(bool ok);
    // The store was replaced or refilled (demo data loaded or removed, an account change): every
    // list drops what it shows and fetches again from managedObjectContext().
    void localDataReloaded();
    // Records changed in the store without passing through this process's contexts: lists
    // already follow through their live queries; rows that show linked names read them again.
    void localDataChanged();
    void todayChanged();
    void syncErrorStatusChanged();

private:
    bool mergeChangesElsewhere(bool& recordsChanged);
    void installCrashHandler();
    void checkLanguage();
    bool openStore();
    void runFirstAction();
    void afterDemoLoad(bool ok, const QString& error, const std::string& runningURI, const ChangeList& changes);
    void scheduleMidnight();
    void checkTimeZone();
    void checkHost();
    void resetSyncLayer();
    void releaseSyncLayer();
    void rebindServices();

    QString dataFolder_;
    QString lastError_;
    std::shared_ptr<PersistentStore> store_;
    std::shared_ptr<ObjectContext> main_;
    // Main contexts replaced by a store reset, kept for screens still holding them until they reload.
    std::vector<std::shared_ptr<ObjectContext>> retired_;
    QString attachmentsPath_;
    bool networkAvailable_ = false;
    bool tracking_ = false;
    bool hostReachable_ = false;
    bool internetReachable_ = false;
    bool demoLoading_ = false;
    QTimer* hostTimer_ = nullptr;
    QTimer* midnightTimer_ = nullptr;
    QTimer* zoneTimer_ = nullptr;
    QTimer* storeWatch_ = nullptr;
    QByteArray zoneId_;
    std::vector<int> tabs_;
    int selectedTab_ = 0;
    std::optional<int> launchTabId_;
    QThread* demoThread_ = nullptr;
    bool firstActionEnabled_ = true;
    std::vector<ObserverHandle> observers_;
    std::unique_ptr<RunningClock> clock_;
    std::unique_ptr<LocalNotifications> notifications_;
    std::unique_ptr<AccountManager> account_;
    // Both stand on the shared sync manager and are replaced with it.
    std::unique_ptr<AttachmentTransfer> attachments_;
    std::unique_ptr<FirstSyncBuilder> firstSync_;
};

} // namespace zorv
