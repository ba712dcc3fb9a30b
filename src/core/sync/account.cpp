/*
 * Keeps the signed-in account in the shared settings, drives sign-in and sign-out, and loads the
 * account's settings from the service. A load goes from loadRemoteSettingsAndRequestReload to the
 * HTTP client's callback, then to remoteSettingsAnswered on the event loop. That step checks the
 * answer, compares identity tokens, stores every setting and starts a push and pull. Each way out
 * is reported through settingsLoadEnded. Only one load runs at a time: request_ holds it, and
 * awaitingFirstSync_ holds it back while a first sign-in's queue is built.
 */
#include "sync/account.h"

#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "sync/request_factory.h"
#include "sync/sync_manager.h"
#include "util/log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <set>

namespace zorv {

namespace keys = settings_keys;

namespace {

using Json = nlohmann::json;

// Builds the answer as nlohmann's own parser would, keeping the literal of every top-level number
// written with a fraction or an exponent, so that decimals are stored with all their digits.
class LiteralKeepingParser : public nlohmann::json_sax<Json> {
public:
    // dom_ is nlohmann's own DOM builder with exceptions off. Every event is forwarded to it, so
    // out ends as the ordinary parse would build it, and this class only listens in to fill texts_
    // with member name to number literal.
    LiteralKeepingParser(Json& out, std::map<std::string, std::string>& texts) : dom_(out, false), texts_(texts) {}
    bool failed = false;

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override
    {
        // Only numbers directly in the top-level object are kept, under the last key seen at that
        // depth. Example: {"daily_work_hours": 7.50} keeps "7.50" under daily_work_hours, while a
        // number inside a nested object or array is at depth 2 and is not kept.
        if (depth_ == 1)
            texts_[member_] = s;
        return dom_.number_float(v, s);
    }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override
    {
        // depth_ counts open objects and arrays alike, so depth 1 means inside the top-level
        // value.
        ++depth_;
        return dom_.start_object(n);
    }
    bool key(string_t& k) override
    {
        // Keys of nested objects are not recorded, so member_ keeps the name of the top-level
        // member being read.
        if (depth_ == 1)
            member_ = k;
        return dom_.key(k);
    }
    bool end_object() override
    {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override
    {
        ++depth_;
        return dom_.start_array(n);
    }
    bool end_array() override
    {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Returning false stops sax_parse; the caller checks failed as well as the return value.
        failed = true;
        return false;
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::map<std::string, std::string>& texts_;
    int depth_ = 0;
    std::string member_;
};

const Json* presentMember(const Json& j, const char* name)
{
    auto it = j.find(name);
    // A member holding JSON null counts as absent, like a missing one; every reader below relies
    // on this.
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::string textOf(const Json& v)
{
    // Strings come back without quotes and null as empty. Any other value comes back as its JSON
    // text, for example 5 as "5" and true as "true".
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump();
}

// Numbers and numeric texts as exact decimals; anything else counts as 0.
Decimal decimalMember(const Json& j, const char* name, const std::map<std::string, std::string>& texts)
{
    const Json* v = presentMember(j, name);
    if (!v)
        return Decimal();
    std::optional<Decimal> d;
    // The literal kept by the parser wins for fractional numbers, so 0.1 is stored as 0.1 rather
    // than the double nearest to it. Unsigned values go through text because they may lie above
    // the int64 range. Other floats go through fromDouble, and strings are parsed as decimals.
    if (auto it = texts.find(name); it != texts.end() && v->is_number_float())
        d = Decimal::fromString(it->second);
    else if (v->is_number_unsigned())
        d = Decimal::fromString(std::to_string(v->get<std::uint64_t>()));
    else if (v->is_number_integer())
        d = Decimal(v->get<std::int64_t>());
    else if (v->is_number_float())
        d = Decimal::fromDouble(v->get<double>());
    else if (v->is_string())
        d = Decimal::fromString(v->get<std::string>());
    // A boolean, array or object leaves d empty, and a text Decimal cannot read gives no value or
    // NaN. Each of these stores 0 with a log line rather than failing the load.
    if (!d || d->isNaN()) {
        logLine(std::string("Remote setting ") + name + " is not a number; 0 stored");
        return Decimal();
    }
    return *d;
}

bool boolMember(const Json& j, const char* name)
{
    const Json* v = presentMember(j, name);
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    // Any nonzero number counts as true, 0.5 included; only 0 is false.
    if (v->is_number())
        return v->get<double>() != 0;
    // Texts are read as SettingsValue reads them, and one it cannot read as a boolean counts as
    // false.
    if (v->is_string())
        return SettingsValue(v->get<std::string>()).toBool().value_or(false);
    return false;
}

// The service counts 0 = Monday ... 6 = Sunday; the settings keep 1 = Sunday ... 7 = Saturday.
SettingsValue::Array weekendDays(const Json& j)
{
    SettingsValue::Array out;
    const Json* v = presentMember(j, "weekend_days");
    if (!v)
        return out;
    std::vector<long long> days;
    auto take = [&](const Json& d) {
        // Integers are taken as they are and non-empty strings through atoll. Other element types,
        // such as floats or booleans, are dropped.
        if (d.is_number_integer())
            days.push_back(d.get<long long>());
        else if (d.is_string() && !d.get<std::string>().empty())
            days.push_back(std::atoll(d.get<std::string>().c_str()));
    };
    // Three shapes are accepted: an array of days, a comma-separated text, or a single value.
    if (v->is_array()) {
        for (const auto& d : *v)
            take(d);
    } else if (v->is_string()) {
        // "5,6", as the service's settings command takes them.
        std::string s = v->get<std::string>();
        size_t start = 0;
        // start may equal size, so the piece after a trailing comma is looked at and skipped as
        // empty. For example, "5,,6" yields "5", "" and "6", and only the empty one is dropped.
        while (start <= s.size()) {
            size_t comma = s.find(',', start);
            std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!part.empty())
                take(Json(part));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    } else {
        take(*v);
    }
    std::set<long long> seen;
    for (long long d : days) {
        // Days outside 0 to 6 are logged and left out rather than mapped.
        if (d < 0 || d > 6) {
            logLine("Remote setting weekend_days holds " + std::to_string(d) + ", not a day; left out");
            continue;
        }
        // Shifts the service's Monday-first count to the settings' Sunday-first count. 0 (Monday)
        // gives 2, 5 (Saturday) gives 7, and 6 (Sunday) gives 7 % 7 + 1 = 1.
        const long long weekday = (d + 1) % 7 + 1;
        // A repeated day is kept once, in the order first seen, so [5, 5, 6] gives [7, 1].
        if (seen.insert(weekday).second)
            out.emplace_back(weekday);
    }
    return out;
}

} // namespace

// alive_ lives as long as the manager, and callbacks capture only a weak pointer to it. Once the
// manager is destroyed, they return at once.
AccountManager::AccountManager(AccountHooks hooks) : hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true))
{
    // A request of the sync manager that loses the sign-in opens the sign-in page through
    // webLoginStart.
    if (SyncManager* s = sync())
        s->setSignInLostHandler([this] { webLoginStart(); });
}

AccountManager::~AccountManager()
{
    // Cancelling reports a running load as ended. Clearing the handler keeps the sync manager from
    // calling into a destroyed manager.
    cancelRemoteSettingsRequest();
    if (SyncManager* s = sync())
        s->setSignInLostHandler(nullptr);
}

SyncManager* AccountManager::sync() const
{
    // Asked anew on each use, since a store reset may replace the sync manager the hook returns.
    return hooks_.syncManager ? hooks_.syncManager() : SyncManager::sharedSyncManager();
}

// ---- Account state

std::string AccountManager::loggedInUser() { return SettingsStore::shared().string(keys::Username).value_or(""); }

bool AccountManager::isLoggedIn()
{
    // Signing out keeps the user name and only sets UserLoggedOut, so both checks are needed.
    return !loggedInUser().empty() && !SettingsStore::shared().boolValue(keys::UserLoggedOut);
}

bool AccountManager::isCloudSyncEnabled()
{
    auto& settings = SettingsStore::shared();
    // Presence of either key is enough, whatever its value, so a signed-out account still counts.
    return settings.contains(keys::Username) || settings.contains(keys::UserLoggedOut);
}

bool AccountManager::isUserAdmin(bool demoMode)
{
    // With no user stored, or in demo mode, the user counts as admin. Otherwise the stored Admin
    // flag decides, and only while signed in.
    if (demoMode || loggedInUser().empty())
        return true;
    return isLoggedIn() && SettingsStore::shared().boolValue(keys::Admin);
}

namespace {
// Read afresh: a service chosen after the requests' address was first read is still where the
// user signs in.
std::string signInService()
{
    const std::string uri = SettingsStore::shared().string(keys::URI).value_or("");
    // An empty or missing URI setting falls back to the requests' built-in address.
    return uri.empty() ? NetworkRequestFactory::baseAddress() : uri;
}
} // namespace

std::string AccountManager::signInPageUrl()
{
    // The language code is escaped for the query; ApplicationId is sent as it stands.
    return signInService() + "/mobile?lang=" +
           NetworkRequestFactory::escape(NetworkRequestFactory::languageCode()) + "&appid=" + ApplicationId;
}

bool AccountManager::isServiceSignInPage(const std::string& url)
{
    const std::string base = signInService();
    static const std::string googleEnding = "mobile/login_google_apps";
    const bool ownService = url.rfind(base, 0) == 0 && (url.size() == base.size() || url[base.size()] == '/' ||
                                                        url[base.size()] == '?');
    // A page whose address ends in the Google Apps sign-in path is not counted as the service's
    // own, even under the service's address.
    const bool google = url.size() >= googleEnding.size() &&
                        url.compare(url.size() - googleEnding.size(), googleEnding.size(), googleEnding) == 0;
    return ownService && !google;
}

void AccountManager::resetSyncDates()
{
    SettingsStore::shared().remove(std::span<const std::string_view>(keys::SyncDateKeys));
}

void AccountManager::nukeAppNSStandardUserDefaults()
{
    SettingsStore::shared().remove(std::span<const std::string_view>(keys::StoreResetKeys));
    resetSyncDates();
}

// ---- Sign-in

void AccountManager::webLoginStart()
{
    bool expected = false;
    // Only the caller that turns the flag from false to true opens the page. The flag stays set
    // until webLoginGotAuthenticatedUser clears it, so a second lost sign-in in the meantime does
    // nothing.
    if (!signInPageOpen_.compare_exchange_strong(expected, true))
        return;
    if (hooks_.openSignInPage)
        hooks_.openSignInPage();
}

void AccountManager::wipeLocalStoreKeeping(const std::string& username)
{
    // The reset removes the account settings; the service the user chose stays theirs.
    auto& settings = SettingsStore::shared();
    // Read before the reset, which removes it, and written back at the end.
    const auto uri = settings.string(keys::URI);
    // Nothing of the old store's account may arrive into the new one.
    cancelRemoteSettingsRequest();
    // Requests still running for the old store are cancelled before it is wiped, so no answer of
    // theirs lands in the new one.
    if (SyncManager* s = sync())
        s->cancelAllNetworkRequests();
    if (hooks_.nukeLocalStore)
        hooks_.nukeLocalStore();
    if (hooks_.stopRunningClock)
        hooks_.stopRunningClock();
    // An empty store with the old sync dates would never pull the lists in full; the token of
    // the data it held is no longer the store's.
    resetSyncDates();
    settings.remove(keys::RemoteIdentityToken);
    settings.remove(keys::Admin);
    // Registered again because the reset may have replaced the sync manager, and the one of the
    // moment needs the handler.
    if (SyncManager* s = sync())
        s->setSignInLostHandler([this] { webLoginStart(); });
    // Only a non-empty URI and user name are written back. webLoginGotAuthenticatedUser passes an
    // empty name because it writes the new user itself.
    if (uri && !uri->empty())
        settings.set(keys::URI, *uri);
    if (!username.empty())
        settings.set(keys::Username, username);
}

void AccountManager::webLoginGotAuthenticatedUser(const std::string& email)
{
    auto& settings = SettingsStore::shared();
    const std::string stored = loggedInUser();
    // With nothing stored this is a first sign-in and the local data stays; only a change of user
    // empties it.
    if (!stored.empty() && stored != email) {
        logLine("Signed in as another user: the local store is emptied");
        wipeLocalStoreKeeping({});
    }
    // Clearing the signed-out mark makes isLoggedIn true. The flush comes before the reload and
    // the load that read these settings.
    settings.remove(keys::UserLoggedOut);
    settings.set(keys::Username, email);
    settings.flush();
    if (hooks_.reloadLocalData)
        hooks_.reloadLocalData();
    // Nothing made here before this first sign-in was ever queued. The demonstration data stays
    // off the account.
    const bool firstSignIn = stored.empty() && !settings.boolValue(keys::DemoData);
    // When a build starts, the load waits for the FirstSyncQueueHasBeenBuilt notification. If one
    // is already awaited, that pending observer starts the load, so none is started here. Without
    // a build, the load starts at once.
    if (firstSignIn && !awaitingFirstSync_ && hooks_.buildFirstSyncQueue && hooks_.buildFirstSyncQueue()) {
        // The settings load pushes and then pulls: the queue must be whole before it starts.
        awaitingFirstSync_ = true;
        auto& center = NotificationCenter::defaultCenter();
        firstSyncWaiter_ = ObserverHandle(center, center.addObserver(notifications::FirstSyncQueueHasBeenBuilt, nullptr,
                                                                     [this](const Notification&) {
                                                                         // The handle is dropped first, so the notification
                                                                         // is handled once. The flag is cleared before the
                                                                         // load, whose guard would otherwise return.
                                                                         firstSyncWaiter_.reset();
                                                                         awaitingFirstSync_ = false;
                                                                         loadRemoteSettingsAndRequestReload();
                                                                     }));
    } else if (!awaitingFirstSync_) {
        loadRemoteSettingsAndRequestReload();
    }
    if (hooks_.enableSyncInterface)
        hooks_.enableSyncInterface();
    // Cleared here, which lets the next lost sign-in open the page again.
    signInPageOpen_.store(false);
}

void AccountManager::signOut()
{
    cancelRemoteSettingsRequest();
    auto& settings = SettingsStore::shared();
    if (SyncManager* s = sync()) {
        s->cancelAllNetworkRequests();
        // Dropping the cookies ends the service session; the user name stays in the settings.
        s->http().clearCookies();
    }
    // With no user stored, UserLoggedOut is not created, so isCloudSyncEnabled stays false on a
    // device that never signed in.
    if (!loggedInUser().empty())
        settings.set(keys::UserLoggedOut, true);
    settings.remove(keys::Admin);
    settings.flush();
}

// ---- Remote settings

void AccountManager::loadRemoteSettingsAndRequestReload()
{
    // Nothing starts when the user is not signed in, a load is already running, or a first-sync
    // build is still pending.
    if (!isLoggedIn() || request_ || awaitingFirstSync_)
        return;
    SyncManager* s = sync();
    std::unique_ptr<ServiceRequest> request = NetworkRequestFactory::allocRequest(RequestSettings);
    // Without a sync manager or a request nothing is kept, so request_ stays empty and a later
    // call may try again.
    if (!s || !request)
        return;
    NetworkRequestFactory::setRequestParameters(*request, ParameterCurrentDeviceTimezone, ModelFormatters::timeZoneName());
    request_ = std::move(request);
    // The sync manager that started the request is kept, so cancelling reaches its client even
    // after the hook returns another one.
    requestSync_ = s;
    std::weak_ptr<bool> alive = alive_;
    s->http().start(request_, [this, alive](const std::shared_ptr<ServiceRequest>& r, const HttpAnswer& a) {
        // An answer for a request that is no longer request_ belongs to a cancelled or superseded
        // load and is dropped.
        if (alive.expired() || r != request_)
            return;
        // Cleared before the answer is handled, so a new load may start from within it.
        request_.reset();
        requestSync_ = nullptr;
        if (a.failed()) {
            logLine("Request error: " + a.transportError + " fetching: " + r->url);
            settingsLoadEnded(false);
            return;
        }
        // The status and body are copied into the posted call because the answer belongs to the
        // client. Handling it later on the event loop lets the client finish with it first.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, status = a.status, body = a.body] {
                if (!alive.expired())
                    remoteSettingsAnswered(status, body);
            },
            Qt::QueuedConnection);
    });
}

void AccountManager::cancelRemoteSettingsRequest()
{
    // A load held back for the first-sync build is dropped along with its observer and reported as
    // ended.
    if (awaitingFirstSync_) {
        firstSyncWaiter_.reset();
        awaitingFirstSync_ = false;
        settingsLoadEnded(false);
    }
    if (!request_)
        return;
    // Moved out before the cancel, so request_ no longer matches and any callback for it returns
    // without acting.
    auto request = std::move(request_);
    if (requestSync_)
        requestSync_->http().cancel(request);
    requestSync_ = nullptr;
    settingsLoadEnded(false);
}

void AccountManager::remoteSettingsAnswered(int httpStatus, const std::string& body)
{
    // A refused session asks for sign-in again and ends the load without touching the settings.
    if (httpStatus == 401 || httpStatus == 403) {
        webLoginStart();
        settingsLoadEnded(false);
        return;
    }
    Json answer;
    std::map<std::string, std::string> numberTexts;
    LiteralKeepingParser parser(answer, numberTexts);
    // An empty body, a parse error or a top-level value other than an object each end the load
    // here.
    const bool parsed = !body.empty() && Json::sax_parse(body, &parser) && !parser.failed;
    if (!parsed || !answer.is_object()) {
        logLine("Got nil import:" + body.substr(0, 200));
        settingsLoadEnded(false);
        return;
    }
    // A fault of the service is no account's settings: storing its defaults would wipe the real ones.
    const Json* status = presentMember(answer, "status");
    // An HTTP status outside 200 to 299 ends the load, and so does a status member other than OK.
    // An answer without a status member passes on the HTTP status alone.
    if (httpStatus < 200 || httpStatus > 299 || (status && textOf(*status) != "OK")) {
        logLine("Request error: settings answered " + std::to_string(httpStatus) + " " + body.substr(0, 200));
        settingsLoadEnded(false);
        return;
    }
    auto& settings = SettingsStore::shared();

    const std::string stored = settings.string(keys::RemoteIdentityToken).value_or("");
    const Json* token = presentMember(answer, "identity_token");
    logLine("Id tokens: remote [" + (token ? textOf(*token) : std::string()) + "] local [" + stored + "]");
    // Only a non-empty string token is compared. A missing, empty or non-string token leaves the
    // stored one as it is.
    if (token && token->is_string() && !token->get<std::string>().empty()) {
        const std::string remote = token->get<std::string>();
        // The first token seen is stored without wiping anything.
        if (stored.empty()) {
            settings.set(keys::RemoteIdentityToken, remote);
        } else if (stored != remote) {
            logLine("Tokens changed, nuking the local store");
            // The store is emptied keeping the user and then reloaded. The new token is stored
            // after the wipe, which removes the old one.
            wipeLocalStoreKeeping(loggedInUser());
            if (hooks_.reloadLocalData)
                hooks_.reloadLocalData();
            settings.set(keys::RemoteIdentityToken, remote);
        }
    }

    const Json* infos = presentMember(answer, "infos");
    if (infos && infos->is_object()) {
        logLine("Received server info dict: " + infos->dump());
        auto info = [&](const char* name) {
            const Json* v = presentMember(*infos, name);
            return v ? textOf(*v) : std::string();
        };
        const std::string message = info("notification"), type = info("notification_type");
        // A notice is shown only when it has both a message and a type; its address may be empty.
        if (!message.empty() && !type.empty() && hooks_.displayNotification)
            hooks_.displayNotification(type, message, info("notification_url"));
        // The presence of resync is enough, whatever its value.
        if (infos->contains("resync")) {
            logLine("Received server request to resync all data");
            resetSyncDates();
        }
    } else if (!infos && hooks_.checkSupportOrRatePrompt) {
        hooks_.checkSupportOrRatePrompt();
    }

    // Settings are stored and flushed before UserSettings reads them back into memory.
    storeSettings(answer, numberTexts);
    settings.flush();
    UserSettings::instance().readSettings();

    // Push and pull start only in sync mode, but settingsLoadEnded(true) is reported either way.
    if (MediatorFactory::instance().isSyncMode())
        if (SyncManager* s = sync()) {
            s->sync();
            s->requestReload();
        }
    settingsLoadEnded(true);
}

void AccountManager::storeSettings(const Json& answer, const std::map<std::string, std::string>& numberTexts)
{
    // Every key is written on each load, whether or not the answer has it. Missing decimals become
    // 0, booleans false, texts their fallback and weekend days an empty list, which is why only
    // checked answers reach here.
    auto& settings = SettingsStore::shared();
    auto text = [&](const char* name, const char* fallback) {
        const Json* v = presentMember(answer, name);
        return v ? textOf(*v) : std::string(fallback);
    };
    settings.set(keys::DailyWorkHours, decimalMember(answer, "daily_work_hours", numberTexts));
    settings.set(keys::TimeRoundingRule, decimalMember(answer, "time_rounding_rule", numberTexts));
    settings.set(keys::TimeRoundingGranularity, decimalMember(answer, "time_rounding_granularity", numberTexts));
    settings.set(keys::Timezone, text("timezone", ""));
    settings.set(keys::BaseCurrency, text("base_currency", ""));
    settings.set(keys::DisplayTimeAsNumber, boolMember(answer, "display_time_as_number"));
    settings.set(keys::Admin, boolMember(answer, "admin"));
    settings.set(keys::WeekendDays, weekendDays(answer));
    settings.set(keys::MileageBaseRate, decimalMember(answer, "mileage_base_rate", numberTexts));
    settings.set(keys::MileageUnit, text("mileage_unit", "km"));
}

} // namespace zorv
