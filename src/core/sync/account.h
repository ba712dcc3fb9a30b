#pragma once

#include "sync/http_client.h"
#include "util/notifications.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorv {

class SyncManager;

// What the account side asks of the application controller and the screens. Every member may be
// left empty; the account then does without that step.
struct AccountHooks {
    // Wipes the local store and opens an empty one in its place (the controller's store reset,
    // which also removes the account settings).
    std::function<void()> nukeLocalStore;
    // Rebinds the entity services to the main context of the moment and reloads what the screens
    // show; after every sign-in and every wipe.
    std::function<void()> reloadLocalData;
    std::function<void()> stopRunningClock;
    // Opens the service's sign-in page (signInPageUrl()); it ends in webLoginGotAuthenticatedUser.
    std::function<void()> openSignInPage;
    // A notice sent by the service: its type, message and optional address.
    std::function<void(const std::string& type, const std::string& message, const std::string& url)> displayNotification;
    // A settings answer without service information: the support-or-rating prompt check.
    std::function<void()> checkSupportOrRatePrompt;
    // The sync-error screen entry becomes available.
    std::function<void()> enableSyncInterface;
    // The sync manager of the moment (the store reset may replace it); the shared one when empty.
    std::function<SyncManager*()> syncManager;
    // Starts queueing every local record for the service (the first-sync build); true when a
    // build started, whose end is posted as "ZorvFirstSyncQueueHasBeenBuilt".
    std::function<bool()> buildFirstSyncQueue;
};

// The account side of synchronisation: who is signed in, the sign-in page, the remote settings
// and the identity check that empties the local store when the account's data changed on the
// service. Main thread only.
class AccountManager {
public:
    using Json = nlohmann::json;
    static constexpr const char* ApplicationId = "zorviphonestudent";

    explicit AccountManager(AccountHooks hooks = {});
    ~AccountManager();
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // ---- Account state, from the settings
    static std::string loggedInUser();
    // A user name is stored and the user has not signed out.
    static bool isLoggedIn();
    // An account was ever set up on this device ("username" or "user_loged_out" present).
    static bool isCloudSyncEnabled();
    static bool isUserAdmin(bool demoMode = false);

    // The sign-in page of the service the requests go to ("URI", else the built-in address).
    static std::string signInPageUrl();
    // Whether the page shown is the service's own, on which the sign-in screen hides its bar.
    static bool isServiceSignInPage(const std::string& url);

    // Forgets every list's sync date, so that the next pull asks for every list in full.
    static void resetSyncDates();
    // Removes the account and the service's settings, the sync dates included.
    static void nukeAppNSStandardUserDefaults();

    // ---- Sign-in
    // Asks for the sign-in page, at most one at a time (also when two requests lose the sign-in
    // at the same moment).
    void webLoginStart();
    bool isSignInPageOpen() const { return signInPageOpen_.load(); }
    // Completes a sign-in with the e-mail the page showed. Another user than the stored one
    // empties the local store first. On a store that no user had signed in to, what was made
    // there is queued for the service (the first-sync build) before the settings are loaded.
    void webLoginGotAuthenticatedUser(const std::string& email);
    // Signs out and keeps the account on the device: sync is suspended, local changes stay
    // queued, the session cookies are dropped. Signing in again (as the same user) resumes.
    void signOut();

    // ---- Remote settings
    // Loads the account's settings from the service, then pushes and pulls; only when signed in
    // and no load is running.
    void loadRemoteSettingsAndRequestReload();
    void cancelRemoteSettingsRequest();
    // Also while the load waits for the first-sync build of a sign-in.
    bool isLoadingRemoteSettings() const { return request_ != nullptr || awaitingFirstSync_; }
    // The settings answer (HTTP status and body) as it arrives.
    void remoteSettingsAnswered(int httpStatus, const std::string& body);
    // Told when a settings load ends: true once its settings are stored and the push and pull it
    // asks for have been started, false when it failed or was cancelled.
    void setSettingsLoadEnded(std::function<void(bool)> ended) { settingsLoadEnded_ = std::move(ended); }

private:
    SyncManager* sync() const;
    void wipeLocalStoreKeeping(const std::string& username);
    void storeSettings(const Json& answer, const std::map<std::string, std::string>& numberTexts);

    AccountHooks hooks_;
    std::atomic<bool> signInPageOpen_ {false};
    std::shared_ptr<ServiceRequest> request_;
    bool awaitingFirstSync_ = false;
    ObserverHandle firstSyncWaiter_;
    SyncManager* requestSync_ = nullptr;
    std::function<void(bool)> settingsLoadEnded_;
    void settingsLoadEnded(bool ok)
    {
        if (settingsLoadEnded_)
            settingsLoadEnded_(ok);
    }
    // Answers are handled from the event loop, after the HTTP client has let go of them: the
    // store reset they may start can replace the sync manager and its client.
    std::shared_ptr<bool> alive_;
};

} // namespace zorv
