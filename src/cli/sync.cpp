/*
 * Runs the login, logout, sync and queue commands, and attaches the shared sync queue for commands
 * that change data. Login imitates a browser: it fetches the service's sign-in page, posts its
 * form with the hidden fields, and keeps cookies in a file beside the store. An AppController is
 * then started to load the account's settings, push the queue and pull. Sync holds an exclusive
 * file lock, runs the same settings load, and pushes the queue in rounds until it is empty or
 * stops shrinking. It pulls again if needed and turns the outcome into an exit code. Queue lists
 * operations as JSON lines or retries or reverts one of them. Every network wait goes through
 * runUntil, which spins the Qt event loop. The shared SyncManager and OperationQueueManager are
 * released by detachSyncQueue before an AppController builds its own.
 */
#include "cli.h"

#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "store/database.h"
#include "sync/account.h"
#include "sync/http_client.h"
#include "sync/operation_descriptions.h"
#include "sync/operation_queue.h"
#include "sync/request_factory.h"
#include "sync/sync_manager.h"
#include "util/log.h"
#include "util/notifications.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zorv::cli {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Sent as the appid parameter of the sign-in page address.
constexpr const char* ApplicationId = "zorviphonestudent";

// HTTP needs an event loop; one application object for the process.

std::string cookieFile(const Invocation& inv) { return HttpClient::cookieFileBeside(storeFile(inv).string()); }

void printLine(const std::string& line)
{
    // Writes the exact byte count followed by a newline.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void flushSettings()
{
    // The message carries the store's own last error.
    if (!SettingsStore::shared().flush())
        throw Failure("cannot write the settings file: " + SettingsStore::shared().lastError());
}

// Runs the event loop until the condition holds.
void runUntil(const std::function<bool()>& done)
{
    // The condition is tested before each wait, so a condition that already holds returns at once.
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); // blocks until something happens
}

HttpAnswer fetch(HttpClient& client, std::shared_ptr<ServiceRequest> request)
{
    std::optional<HttpAnswer> answer;
    // The callback captures answer by reference; answer lives in this frame for the whole wait.
    client.start(request, [&](const std::shared_ptr<ServiceRequest>&, const HttpAnswer& a) { answer = a; });
    runUntil([&] { return answer.has_value(); });
    return *answer;
}

std::string htmlUnescape(std::string s)
{
    // "&amp;" comes last, so "&amp;lt;" becomes "&lt;" and is not decoded twice into "<".
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to)))
            s.replace(at, std::strlen(from), to);
    return s;
}

std::string attribute(const std::string& tag, const char* name)
{
    std::smatch m;
    // The pattern is built per call and ignores case. It matches only double-quoted values after a
    // word boundary, so a single-quoted or unquoted attribute gives an empty string.
    std::regex re(std::string("\\b") + name + "\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
    return std::regex_search(tag, m, re) ? htmlUnescape(m[1].str()) : std::string();
}

// The signed-in e-mail the service shows on its page, if the page shows one.
std::optional<std::string> signedInEmail(const std::string& page)
{
    std::smatch m;
    // Takes the text of the element with that id up to the next '<', and the static pattern is
    // compiled once.
    static const std::regex re("id=\"logged_in_person_email\"[^>]*>([^<]*)<");
    if (!std::regex_search(page, m, re))
        return std::nullopt;
    return htmlUnescape(m[1].str());
}

std::string readPassword()
{
    std::string password;
    // A last line without a newline still counts; only end of input with nothing read is refused
    // here.
    if (!std::getline(std::cin, password) && password.empty())
        throw UsageError("no password on standard input");
    // Strips the carriage return of CRLF input.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw UsageError("no password on standard input");
    return password;
}

std::string statusName(std::int64_t status)
{
    switch (status) {
    case OperationPending: return "Pending";
    case OperationInProgress: return "InProgress";
    case OperationFailed: return "Failed";
    // Any other status is shown as its number.
    default: return std::to_string(status);
    }
}

std::int64_t parseNumber(const std::string& text)
{
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only whole, positive numbers pass, and the echoed text is cut to 40 characters.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v <= 0)
        throw UsageError("expected an operation number, got \"" + text.substr(0, 40) + "\"");
    return v;
}

SyncManager& queueManager(const Invocation& inv)
{
    // The main context is opened first; an absent shared manager is then reported as not signed
    // in.
    openMainContext(inv);
    SyncManager* manager = SyncManager::sharedSyncManager();
    if (!manager)
        throw SignInError("not signed in (zorv-cli login URL EMAIL)");
    return *manager;
}

// Signed out, the queue is kept for the next sign-in and nothing goes to the service.
SyncManager& signedInManager(const Invocation& inv)
{
    SyncManager& manager = queueManager(inv);
    // A queue can exist while signed out, so a manager alone does not prove a sign-in.
    if (!AccountManager::isLoggedIn())
        throw SignInError("signed out; the changes stay queued until you sign in again (zorv-cli login URL "
                          + AccountManager::loggedInUser() + ")");
    return manager;
}

} // namespace

void attachSyncQueue(const Invocation& inv, const std::shared_ptr<PersistentStore>& store)
{
    // Reading commands leave the queue alone (and reports their own application object).
    static const std::set<std::string> changing {"add", "set", "delete", "archive", "unarchive", "sync", "queue"};
    // Only the commands in this set get a queue and a manager.
    if (!changing.count(inv.command))
        return;
    ensureApplication();
    OperationQueueManager* queue = OperationQueueManager::sharedOperationQueueManager(store);
    // The manager is built on the shared queue over this store and uses the cookie file beside the
    // store.
    SyncManager* manager = SyncManager::sharedSyncManager(queue, cookieFile(inv));
    // Changes are queued here and sent by "sync" alone.
    manager->setNetworkAvailable(false);
}

void detachSyncQueue()
{
    // Releases the manager first and then the queue it was built on, the reverse of
    // attachSyncQueue.
    SyncManager::releaseShared();
    OperationQueueManager::releaseShared();
}

static void signInAsBrowser(const Invocation& inv, const QUrl& url, const std::string& base, const std::string& email,
                     const std::string& password);
static int completeSignIn(const Invocation& inv, const std::string& email, const std::string& previousUser,
                   const std::string& previousToken);

int runLogin(const Invocation& inv)
{
    // Exactly a URL and an e-mail are accepted; the password never comes from the arguments.
    if (inv.args.size() != 2)
        throw UsageError("usage: login URL EMAIL (the password on standard input)");
    QUrl url(QString::fromStdString(inv.args[0]), QUrl::StrictMode);
    // A query or fragment is refused because paths and parameters are appended to this address.
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty() || url.hasQuery()
        || url.hasFragment())
        throw UsageError("\"" + inv.args[0] + "\" is not an http or https address of a service");
    std::string base = url.toString().toStdString();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string email = inv.args[1];
    const std::string password = readPassword();

    ensureApplication();
    openMainContext(inv);
    auto& settings = SettingsStore::shared();
    // The previous user and identity token are read before the sign-in, so completeSignIn can tell
    // whether the user or the account data changed.
    const std::string previousUser = settings.string("username").value_or("");
    const std::string previousToken = settings.string(settings_keys::RemoteIdentityToken).value_or("");
    // The new address is stored, and the request factory drops the base address it held.
    settings.set("URI", base);
    NetworkRequestFactory::forgetBaseAddress();

    detachSyncQueue(); // one cookie jar writer at a time
    signInAsBrowser(inv, url, base, email, password);
    // The new URI is persisted before the application controller starts.
    flushSettings();
    return completeSignIn(inv, email, previousUser, previousToken);
}

static void signInAsBrowser(const Invocation& inv, const QUrl& url, const std::string& base, const std::string& email,
                     const std::string& password)
{
    // The client reads and writes the cookie file beside the store, which keeps a session across
    // runs.
    HttpClient client(cookieFile(inv));
    // As a browser: the page, its form and the form's hidden fields, then the post.
    auto page = std::make_shared<ServiceRequest>();
    page->url = base + "/mobile?lang=" + NetworkRequestFactory::languageCode() + "&appid=" + ApplicationId;
    HttpAnswer a = fetch(client, page);
    // If the page shows another user's session, cookies are cleared and the page is fetched again.
    // A failed fetch skips this and is reported just below.
    if (auto shown = signedInEmail(a.body); !a.failed() && shown && *shown != email) {
        // The session of another user: the sign-in page starts without cookies.
        client.clearCookies();
        a = fetch(client, page);
    }
    if (a.failed())
        throw Failure("cannot reach " + base + ": " + a.transportError);
    // If the page already shows this e-mail, no form is posted.
    if (signedInEmail(a.body) == email) {
        // Still signed in from before.
    } else {
        std::smatch form;
        static const std::regex formTag("<form\\b[^>]*>", std::regex::icase);
        // The form is required, and it must come from a 200 answer.
        if (a.status != 200 || !std::regex_search(a.body, form, formTag))
            throw Failure("no sign-in page at " + page->url + " (HTTP " + std::to_string(a.status) + ")");
        std::string action = attribute(form[0].str(), "action");
        auto post = std::make_shared<ServiceRequest>();
        // The form action is resolved against the page address, so a relative or empty action
        // still gives a full URL.
        post->url = QUrl(QString::fromStdString(page->url)).resolved(QUrl(QString::fromStdString(action))).toString().toStdString();
        post->headers.emplace_back("Origin", url.adjusted(QUrl::RemovePath).toString(QUrl::StripTrailingSlash).toStdString());
        static const std::regex input("<input\\b[^>]*>", std::regex::icase);
        const std::string html = a.body;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), input); it != std::sregex_iterator(); ++it) {
            std::string tag = it->str();
            // Every hidden input with a name is copied with its unescaped value and then escaped
            // again for the form body.
            if (attribute(tag, "type") == "hidden" && !attribute(tag, "name").empty())
                post->body += "&" + NetworkRequestFactory::escape(attribute(tag, "name")) + "="
                    + NetworkRequestFactory::escape(attribute(tag, "value"));
        }
        // The credentials go last, after the hidden fields.
        post->body += "&email=" + NetworkRequestFactory::escape(email) + "&password=" + NetworkRequestFactory::escape(password);
        HttpAnswer signedIn = fetch(client, post);
        if (signedIn.failed())
            throw Failure("cannot reach " + base + ": " + signedIn.transportError);
        // Success is judged by the answer page showing a signed-in e-mail, not by the HTTP status.
        auto shown = signedInEmail(signedIn.body);
        if (!shown) {
            // 429 and 403 get their own reasons; any other answer without an e-mail counts as
            // wrong credentials.
            std::string why = signedIn.status == 429 ? "too many failed sign-ins, try again later"
                : signedIn.status == 403            ? "the sign-in form was refused"
                                                    : "wrong e-mail or password";
            throw SignInError("sign-in refused: " + why);
        }
    }
}

// The application controller over the store, its network up, as the application runs once it
// is in the foreground; its push waits for the settings load, as after the application's sign-in.
static std::unique_ptr<AppController> startApplication(const Invocation& inv, bool& signInLost)
{
    configureDisplay(inv);
    auto app = std::make_unique<AppController>(QString::fromStdString(storeFile(inv).parent_path().string()));
    // Turned off before start().
    app->setFirstActionEnabled(false);
    if (!app->start())
        throw Failure(app->lastError().toStdString());
    // The flag is captured by reference, so the caller's variable must outlive the controller.
    app->openSignInPage = [&signInLost] { signInLost = true; };
    // During the two reachability calls startSync is a no-op and it is cleared afterwards, so
    // those calls start no sync through this hook.
    app->startSync = [] {};
    app->internetReachabilityChanged(true);
    app->hostReachabilityChanged(true);
    app->startSync = nullptr;
    return app;
}

// Runs a settings load (started by the caller, or started here when none is) to its end, with
// the push and the pull it starts; answers whether the settings were stored.
static bool finishSettingsLoad(AccountManager& account, const std::function<void()>& start, const bool& signInLost)
{
    std::optional<bool> loaded;
    // The callback captures the local loaded by reference and is removed before this function
    // returns.
    account.setSettingsLoadEnded([&](bool ok) { loaded = ok; });
    start();
    // If start() began no load and no result came in, the answer is false rather than a wait that
    // never ends.
    if (!account.isLoadingRemoteSettings() && !loaded)
        loaded = false;
    runUntil([&] { return loaded.has_value(); });
    if (*loaded)
        runUntil([&] {
            SyncManager* s = SyncManager::sharedSyncManager();
            return signInLost || !s || (!s->isSyncInProgress() && !s->isReloading());
        });
    account.setSettingsLoadEnded({});
    flushSettings();
    return *loaded;
}

static void reportResetAccount(const std::string& previousToken)
{
    const std::string token = SettingsStore::shared().string(settings_keys::RemoteIdentityToken).value_or("");
    // The message appears only when both tokens are known and differ; a first sign-in with no
    // earlier token says nothing.
    if (!previousToken.empty() && !token.empty() && token != previousToken)
        std::fprintf(stderr, "zorv-cli: the account's data changed on the service: the local store was emptied and pulled afresh\n");
}

// What the application does once its sign-in page reports the user: another user than the
// stored one empties the store; a store no user had signed in to queues what it holds; the
// account's settings are loaded (an account whose data changed on the service empties the store
// too), then the queue is pushed and every list pulled.
static int completeSignIn(const Invocation& inv, const std::string& email, const std::string& previousUser,
                          const std::string& previousToken)
{
    bool signInLost = false;
    auto app = startApplication(inv, signInLost);
    AccountManager& account = *app->account();
    // Reporting the authenticated user starts the settings load.
    const bool loaded = finishSettingsLoad(account, [&] { account.webLoginGotAuthenticatedUser(email); }, signInLost);

    // A user change is reported in place of a token change, never both.
    if (!previousUser.empty() && previousUser != email)
        std::fprintf(stderr, "zorv-cli: signed in as another user than %s: the local store was emptied and pulled afresh\n",
                     previousUser.c_str());
    else
        reportResetAccount(previousToken);
    // A lost sign-in is reported before the success line, which is then never printed.
    if (signInLost) {
        std::fprintf(stderr, "zorv-cli: the service refused the new sign-in when its settings were loaded\n");
        return ExitSignInLost;
    }
    printLine("signed in as " + email + " at " + NetworkRequestFactory::baseAddress());
    // The success line is already out; a failed settings load still ends with ExitOperationFailed.
    if (!loaded) {
        std::fprintf(stderr, "zorv-cli: the account's settings could not be loaded; sync to try again\n");
        return ExitOperationFailed;
    }
    // Operations left in the queue are only reported; the exit code stays ExitOk.
    if (SyncManager* s = SyncManager::sharedSyncManager(); s && s->queue().countQueuedOperations())
        std::fprintf(stderr, "zorv-cli: %zu operations are still queued; sync to send them\n",
                     s->queue().countQueuedOperations());
    return ExitOk;
}

int runLogout(const Invocation& inv)
{
    if (!inv.args.empty())
        throw UsageError("usage: logout");
    openMainContext(inv);
    // The shared queue and its cookie use are released before the cookie file is removed.
    detachSyncQueue();
    // As the application's sign-out: the store stays the account's, so that what is changed
    // meanwhile is queued and sent at the next sign-in, and another user's sign-in empties it.
    auto& settings = SettingsStore::shared();
    // UserLoggedOut is set only when a user is known.
    if (!AccountManager::loggedInUser().empty())
        settings.set(settings_keys::UserLoggedOut, true);
    settings.remove(settings_keys::Admin);
    flushSettings();
    std::error_code ec;
    // fs::remove reports no error for a missing file, so a second logout succeeds.
    fs::remove(cookieFile(inv), ec);
    if (ec)
        throw Failure("cannot remove the sign-in cookies: " + ec.message());
    NetworkRequestFactory::forgetBaseAddress();
    return ExitOk;
}

int runSync(const Invocation& inv)
{
    if (!inv.args.empty())
        throw UsageError("usage: sync");
    ensureApplication();
    // Fails before taking the lock when nobody is signed in.
    signedInManager(inv);
    // One cycle at a time per store, across processes too.
    const std::string lockPath = storeFile(inv).string() + ".sync-lock";
    // flock with LOCK_NB fails at once instead of waiting when another process holds the lock.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        throw Failure("another sync of this store is running");
    // Closing the descriptor on every exit from this function releases the lock.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock {lockFd};

    // The account's settings first, as the application loads them when it comes to the front:
    // its push and pull follow them.
    const std::string previousToken = SettingsStore::shared().string(settings_keys::RemoteIdentityToken).value_or("");
    detachSyncQueue(); // the application controller has its own
    bool signInLost = false;
    auto app = startApplication(inv, signInLost);
    AccountManager& account = *app->account();
    // Answers the last pull time in seconds since the reference date, or 0 when none is stored.
    auto lastPull = [] {
        auto d = SettingsStore::shared().date(settings_keys::LastReloadDate);
        return d ? d->secondsSinceReferenceDate : 0.0;
    };
    const double pulledBefore = lastPull();
    // A failed load is only logged, and only when the sign-in was not lost; pushing still goes
    // ahead.
    if (!finishSettingsLoad(account, [&] { account.loadRemoteSettingsAndRequestReload(); }, signInLost) && !signInLost)
        logLine("The account's settings could not be loaded");
    reportResetAccount(previousToken);

    SyncManager& manager = *SyncManager::sharedSyncManager();
    OperationQueueManager& queue = manager.queue();
    // The handler captures a local and is removed before returning.
    manager.setSignInLostHandler([&] { signInLost = true; });

    auto& center = NotificationCenter::defaultCenter();
    bool pushed = false, pushedSomething = false;
    // done removes the observer when it goes out of scope.
    ObserverHandle done(center, center.addObserver(notifications::SyncCompleted, nullptr, [&](const Notification&) { pushed = true; }));
    // A push ends at a gap in the numbers (a reverted operation); the next one starts after it.
    for (size_t before = SIZE_MAX; !signInLost;) {
        const size_t queued = queue.countQueuedOperations();
        if (queued == 0 || queued >= before)
            break;
        before = queued;
        pushed = false;
        pushedSomething = true;
        manager.sync();
        // Waits for the completion notice or for the manager to stop syncing, whichever comes
        // first.
        runUntil([&] { return pushed || !manager.isSyncInProgress(); });
        if (queue.countQueuedOperationsForStatus(OperationFailed))
            break;
    }

    auto failed = [&]() -> int {
        if (signInLost)
            return ExitSignInLost;
        // A lost sign-in wins. Otherwise any operation answered as invalid or as a communication
        // error makes the run fail.
        return queue.countQueuedOperationsForServerResponseType(ServerResponseInvalidOperation)
                + queue.countQueuedOperationsForServerResponseType(ServerResponseCommunicationError)
            ? ExitOperationFailed
            : ExitOk;
    };
    int code = failed();
    // The settings load pulls when nothing was queued; after a push of this run, once more.
    const bool pulled = lastPull() != pulledBefore && !pushedSomething;
    // Pulls only after a clean run with no pending operations.
    if (code == ExitOk && !pulled && manager.queueHasNoPendingOperations()) {
        manager.reload();
        runUntil([&] { return !manager.isReloading(); });
        code = failed();
    }
    // A run that is otherwise clean but leaves operations queued still fails.
    if (code == ExitOk && queue.countQueuedOperations()) {
        std::fprintf(stderr, "zorv-cli: %zu operations are still queued\n", queue.countQueuedOperations());
        code = ExitOperationFailed;
    }
    if (code == ExitSignInLost) {
        std::fprintf(stderr, "zorv-cli: the sign-in to %s was lost; nothing was lost, sign in again (zorv-cli login) and sync\n",
                     NetworkRequestFactory::baseAddress().c_str());
    } else if (code == ExitOperationFailed) {
        ObjectContext& main = MediatorFactory::instance().context();
        // Only the first failed operation is described.
        for (const auto& op : queue.getOperations()) {
            if (op->integer("status").value_or(0) != OperationFailed)
                continue;
            std::string why = OperationDescriptions::getOperationRevertDescription(op, main);
            std::fprintf(stderr, "zorv-cli: operation %lld failed: %s: %s\n",
                         static_cast<long long>(op->integer("sequenceNumber").value_or(0)),
                         OperationDescriptions::getOperationErrorDescription(op).c_str(), why.c_str());
            break;
        }
    }
    manager.setSignInLostHandler({});
    return code;
}

int runQueue(const Invocation& inv)
{
    const std::string sub = inv.args.empty() ? "" : inv.args[0];
    if (!(inv.args.empty() || ((sub == "retry" || sub == "revert") && inv.args.size() == 2)))
        throw UsageError("usage: queue [retry N | revert N]");
    // Uses queueManager, not signedInManager, so the queue can be listed, retried or reverted
    // while signed out.
    SyncManager& manager = queueManager(inv);
    OperationQueueManager& queue = manager.queue();
    ObjectContext& main = MediatorFactory::instance().context();
    if (inv.args.empty()) {
        for (const auto& op : queue.getOperations()) {
            const auto status = op->integer("status").value_or(0);
            const std::string entity = op->string("entityClass").value_or("");
            const bool hasFailed = status == OperationFailed;
            // With exceptions off, a malformed or empty response parses to a discarded value
            // instead of throwing.
            const Json answer = Json::parse(op->string("serverResponse").value_or(""), nullptr, false);
            std::string message;
            if (hasFailed)
                message = op->integer("serverResponseType").value_or(0) == ServerResponseInvalidOperation
                    ? OperationDescriptions::responseToErrorMessage(
                          entity, answer, OperationQueueManager::relatedEntityInContext(op, main))
                    : op->string("serverResponse").value_or("");
            // ordered_json keeps the keys in the order they are set here.
            nlohmann::ordered_json row;
            row["sequence_number"] = op->integer("sequenceNumber").value_or(0);
            row["type"] = OperationQueueManager::logName(static_cast<int>(op->integer("operationType").value_or(-1)));
            row["entity"] = entity;
            row["uri"] = op->string("relatedEntityId").value_or("");
            row["status"] = statusName(status);
            row["title"] = OperationDescriptions::getOperationErrorDescription(op);
            row["message"] = message;
            row["revert_description"] = hasFailed ? OperationDescriptions::getOperationRevertDescription(op, main) : "";
            printLine(row.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        detachSyncQueue();
        return ExitOk;
    }
    const std::int64_t number = parseNumber(inv.args[1]);
    RecordPtr op = queue.getOperation(number);
    if (!op)
        throw UsageError("no operation " + inv.args[1] + " in the queue");
    const auto status = op->integer("status").value_or(0);
    int code = ExitOk;
    if (sub == "retry") {
        // Only a failed operation can be retried.
        if (status != OperationFailed)
            throw UsageError("operation " + inv.args[1] + " has not failed");
        manager.retryOperation(number); // sent by the next sync
    } else {
        // An operation being sent cannot be reverted; any other status may be.
        if (status == OperationInProgress)
            throw UsageError("operation " + inv.args[1] + " is being sent; sync first");
        if (!manager.revertOperation(number)) {
            std::fprintf(stderr, "zorv-cli: operation %s has nothing to revert or could not be reverted\n", inv.args[1].c_str());
            // The queue is still released below before the failure code is returned.
            code = ExitFailure;
        }
    }
    detachSyncQueue();
    return code;
}

} // namespace zorv::cli
