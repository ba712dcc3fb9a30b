#include "server.h"

#include "util.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <semaphore>
#include <sstream>
#include <memory>

namespace zorv::service {

using nlohmann::json;

namespace {
const char kCookie[] = "zorv_session";
const std::int64_t kSessionLifetime = 180LL * 86400;
// The sign-in form's token is bound to this short-lived cookie, so that a form posted
// from another site, which cannot read the page, carries no valid token.
const char kFormCookie[] = "zorv_signin";
const std::int64_t kFormLifetime = 30 * 60;
const std::size_t kMaxApiBody = 256 * 1024;
// The only routes that read a body, both POST.
const char kUploadRoute[] = R"(/attachment_info/upload/([0-9a-f]{64}))";
const char kApiRoute[] = R"(/([a-z_]{1,40})/([a-z_]{1,40}))";
const char kFileRoute[] = R"(/attachment_info/file/([^/]+))";

std::unique_ptr<Db> openStore(const ServerOptions& o)
{
    std::filesystem::create_directories(o.dataDir);
    std::filesystem::permissions(o.dataDir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return Db::open(o.database, databasePath(o.dataDir).string(), o.postgres);
}

std::string cookieValue(const httplib::Request& req, const std::string& name)
{
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string header = req.get_header_value("Cookie", i);
        std::size_t pos = 0;
        while (pos < header.size()) {
            auto end = header.find(';', pos);
            std::string part = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            auto b = part.find_first_not_of(' ');
            if (b != std::string::npos) {
                part = part.substr(b);
                auto eq = part.find('=');
                if (eq != std::string::npos && part.substr(0, eq) == name)
                    return part.substr(eq + 1);
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    }
    return {};
}

std::string page(const std::string& title, const std::string& body)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>"
        + htmlEscape(title)
        + "</title><style>body{font-family:sans-serif;margin:2em auto;max-width:24em;padding:0 1em}"
          "input{display:block;width:100%;margin:.3em 0 1em;padding:.5em;box-sizing:border-box}"
          "button{padding:.6em 1.2em}.error{color:#b00}</style></head><body>"
        + body + "</body></html>\n";
}

void securityHeaders(httplib::Response& res)
{
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

// Each member exactly "name=value": the library's reader dropped a repeated "name=a" and read
// "name==x" as "x".
bool parseForm(std::string_view text, Form& form)
{
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        if (eq == 0 || eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos)
            return false;
        form.emplace(httplib::detail::decode_url(std::string(piece.substr(0, eq)), true),
                     httplib::detail::decode_url(std::string(piece.substr(eq + 1)), true));
    }
    return true;
}
} // namespace

// Failed sign-ins are counted per address and per address-and-account, never per
// account alone: a stranger elsewhere cannot lock the owner out. The counts live in the
// database, so that a restart does not wipe them.
struct Server::LoginLimiter {
    static constexpr std::int64_t window = 15 * 60;
    static constexpr std::int64_t perAddress = 20;
    static constexpr std::int64_t perPair = 5;
    Db& db;

    // Requests of several connections may come here at once: one of them sweeps.
    std::atomic<std::int64_t> lastSweep {0};

    std::int64_t recent(const std::string& key, std::int64_t now)
    {
        Stmt q(db, "SELECT COUNT(*) FROM signin_attempts WHERE key=? AND at >= ?");
        q.bind(1, key).bind(2, now - window).step();
        return q.integer(0);
    }
    // Checks the limits and counts the attempt as failed in one step, before the password
    // is checked: parallel guesses cannot all pass the check before the first is counted,
    // in this instance or another one. Both counts name the address, so its lock orders them.
    bool tryAttempt(const std::string& ip, const std::string& email)
    {
        std::lock_guard lock(db.mutex());
        auto now = nowSeconds();
        sweep(now);
        return retryingTransaction([&] {
            Transaction tx(db);
            db.lock("signin:" + ip);
            if (recent("a|" + ip, now) >= perAddress || recent("p|" + ip + "|" + email, now) >= perPair)
                return false;
            for (const std::string& key : {"a|" + ip, "p|" + ip + "|" + email})
                Stmt(db, "INSERT INTO signin_attempts(key, at) VALUES(?, ?)").bind(1, key).bind(2, now).run();
            tx.commit();
            return true;
        });
    }
    void succeeded(const std::string& ip, const std::string& email)
    {
        std::lock_guard lock(db.mutex());
        retryingTransaction([&] {
            Transaction tx(db);
            db.lock("signin:" + ip);
            Stmt(db, "DELETE FROM signin_attempts WHERE key=?").bind(1, "p|" + ip + "|" + email).run();
            Stmt(db, std::string("DELETE FROM signin_attempts WHERE ") + db.rowId() + " IN (SELECT " + db.rowId()
                         + " FROM signin_attempts WHERE key=? ORDER BY at DESC LIMIT 1)")
                .bind(1, "a|" + ip)
                .run();
            tx.commit();
        });
    }
    // Expired attempts of every address, now and then, outside the counting transactions: a
    // sweep that finds the store busy leaves them to the next one.
    void sweep(std::int64_t now)
    {
        std::int64_t last = lastSweep.load();
        if (now - last < 60 || !lastSweep.compare_exchange_strong(last, now))
            return;
        try {
            Stmt(db, "DELETE FROM signin_attempts WHERE at < ?").bind(1, now - window).run();
        } catch (const DbError& e) {
            if (!e.transient())
                throw;
        }
    }
};

std::filesystem::path databasePath(const std::filesystem::path& dataDir) { return dataDir / "zorv-service.sqlite"; }

Server::Server(ServerOptions options)
    : options_(std::move(options))
    , db_(openStore(options_))
    , accounts_(*db_)
    , records_(*db_, options_.dataDir / "files", options_.maxUploadBytes, [this](const std::string& line) { note(line); })
    , limiter_(std::make_unique<LoginLimiter>(*db_))
{
    db_->mutex().setWaitLimit(options_.storeWait);
    db_->mutex().setAbandoned(&GuardedHttpServer::clientGone);
    createSchema(*db_);
    // Instances on one PostgreSQL database share the folder; an upload takes far less than an hour.
    records_.sweepFiles(options_.database.empty() ? std::chrono::seconds(0) : std::chrono::hours(1));
    // A form handed out by one instance may be posted to another.
    formSecret_ = sharedSecret(*db_, "form_secret");
    auto guarded = std::make_unique<GuardedHttpServer>(options_.connections, options_.tlsCert, options_.tlsKey);
    guarded->onGraceOver([this] { db_->mutex().interrupt(); });
    http_ = std::move(guarded);
    tls_ = !options_.tlsCert.empty();
    if (!http_->is_valid())
        throw std::runtime_error("cannot set up the HTTP server (check the TLS certificate and key)");
    http_->set_payload_max_length(options_.maxUploadBytes + 64 * 1024);
    http_->set_keep_alive_max_count(1000);
    // Answers go out in more than one write; without this each waits for a delayed ACK.
    http_->set_tcp_nodelay(true);
    http_->set_read_timeout(30);
    http_->set_write_timeout(10);
    routes();
}

Server::~Server() { stop(); }

void Server::bind()
{
    if (options_.port == 0) {
        port_ = http_->bind_to_any_port(options_.host);
        if (port_ < 0)
            throw std::runtime_error("cannot listen on " + options_.host);
    } else {
        if (!http_->bind_to_port(options_.host, options_.port))
            throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
        port_ = options_.port;
    }
    if (auto* guarded = dynamic_cast<GuardedHttpServer*>(http_.get()))
        guarded->raiseBacklog(SOMAXCONN);
}

bool Server::run()
{
    {
        std::lock_guard lock(houseMutex_);
        if (!housekeeper_.joinable() && !stopping_)
            housekeeper_ = std::thread([this] {
                std::unique_lock lock(houseMutex_);
                while (!houseWake_.wait_for(lock, std::chrono::minutes(10), [this] { return stopping_; })) {
                    lock.unlock();
                    housekeeping();
                    lock.lock();
                }
            });
    }
    return http_->listen_after_bind();
}

void Server::housekeeping()
{
    try {
        records_.sweepOperations();
    } catch (const std::exception& e) {
        note(std::string("housekeeping: ") + e.what());
    }
}

void Server::stop()
{
    std::thread housekeeper;
    {
        std::lock_guard lock(houseMutex_);
        stopping_ = true;
        housekeeper = std::move(housekeeper_);
    }
    houseWake_.notify_all();
    if (housekeeper.joinable())
        housekeeper.join();
    if (!http_)
        return;
    // First, so that an accept waiting for a free thread gives up.
    if (auto* guarded = dynamic_cast<GuardedHttpServer*>(http_.get()))
        guarded->closeConnections();
    http_->stop();
}

std::string Server::baseUrl(const httplib::Request& req) const
{
    if (!options_.publicUrl.empty())
        return options_.publicUrl;
    std::string scheme = tls_ || options_.secureCookies ? "https://" : "http://";
    std::string host = req.get_header_value("Host");
    static const std::regex safeHost(R"(^[A-Za-z0-9.\-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$)");
    if (host.empty() || host.size() > 255 || !std::regex_match(host, safeHost))
        host = options_.host + ":" + std::to_string(port_);
    return scheme + host;
}

std::string Server::clientAddress(const httplib::Request& req) const
{
    if (options_.trustedProxy.empty() || req.remote_addr != options_.trustedProxy)
        return req.remote_addr;
    // The proxy appends the address it saw; entries before it are the client's own claims.
    // Several header lines are one list (RFC 9110), so the proxy's own entry is the last
    // entry of the last line, whichever line the client forged.
    std::string forwarded;
    for (std::size_t i = 0; i < req.get_header_value_count("X-Forwarded-For"); ++i)
        forwarded += (i ? "," : "") + req.get_header_value("X-Forwarded-For", i);
    auto comma = forwarded.rfind(',');
    std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
    auto b = last.find_first_not_of(' ');
    auto e = last.find_last_not_of(' ');
    if (b == std::string::npos || e - b > 45)
        return req.remote_addr;
    return last.substr(b, e - b + 1);
}

std::optional<Account> Server::sessionOf(const httplib::Request& req)
{
    std::string token = cookieValue(req, kCookie);
    if (token.empty())
        return std::nullopt;
    return accounts_.sessionAccount(token);
}

// The library answers "br" before "gzip" and runs brotli at its best, slowest setting: seconds
// per megabyte, so that a long list took longer to compress than to read and send. gzip is
// answered instead. The request is the library's own object, rewritten before it picks a coding.
void Server::preferGzip(httplib::Request& req)
{
    auto it = req.headers.find("Accept-Encoding");
    if (it == req.headers.end())
        return;
    const bool gzip = it->second.find("gzip") != std::string::npos;
    req.headers.erase("Accept-Encoding");
    if (gzip)
        req.headers.emplace("Accept-Encoding", "gzip");
}

void Server::sendJson(const httplib::Request& req, httplib::Response& res, const ApiResult& r)
{
    sendJson(req, res, ApiResult(r));
}

void Server::sendJson(const httplib::Request&, httplib::Response& res, ApiResult&& r)
{
    res.status = r.http;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Exactly this type: the HTTP library compresses only types it knows by their plain name.
    // A long list's text is handed over rather than copied.
    res.body = r.text.empty() ? dumpJson(r.body) : std::move(r.text);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json");
}

void Server::logLine(const httplib::Request& req, const httplib::Response& res)
{
    if (!options_.log)
        return;
    // The path alone: query texts and bodies may carry passwords, and upload addresses are secrets.
    std::string path = req.path;
    static const std::string uploadPrefix = "/attachment_info/upload/";
    if (path.rfind(uploadPrefix, 0) == 0)
        path = uploadPrefix + "...";
    if (path.size() > 200)
        path = path.substr(0, 200) + "...";
    std::string line = formatTimestamp(nowSeconds()) + ' ' + escapeForLog(clientAddress(req)) + ' '
        + escapeForLog(req.method) + ' ' + escapeForLog(path) + ' ' + std::to_string(res.status) + ' '
        + std::to_string(res.body.size());
    std::lock_guard lock(logMutex_);
    *options_.log << line << std::endl;
}

void Server::note(const std::string& line)
{
    if (!options_.log)
        return;
    std::string escaped;
    for (char ch : line)
        escaped += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? escapeForLog(std::string(1, ch)) : std::string(1, ch);
    std::lock_guard lock(logMutex_);
    *options_.log << formatTimestamp(nowSeconds()) << ' ' << escaped << std::endl;
}

void Server::routes()
{
    auto& h = *http_;
    h.set_logger([this](const httplib::Request& req, const httplib::Response& res) { logLine(req, res); });
    h.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const DbError& e) {
            if (e.kind == DbError::Kind::Refused)
                return sendJson(req, res, ApiResult::refusal(400, "Text the store cannot hold (a NUL character)"));
            if (e.transient()) {
                // The client keeps the operation and sends it again; nothing was stored.
                res.set_header("Retry-After", "1");
                return sendJson(req, res, ApiResult::refusal(503, "The service is busy; try again"));
            }
            what = e.what();
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        note("internal error: " + what);
        sendJson(req, res, ApiResult::refusal(500, "Internal error"));
    });
    h.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        int status = res.status;
        std::string reason = status == 413 ? "Request too large" : status == 404 ? "Not found" : "Bad request";
        sendJson(req, res, ApiResult::refusal(status, reason));
    });

    h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        preferGzip(const_cast<httplib::Request&>(req));
        return framingRefused(const_cast<httplib::Request&>(req), res) ? httplib::Server::HandlerResponse::Handled
                                                                       : httplib::Server::HandlerResponse::Unhandled;
    });
    h.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!GuardedHttpServer::answerClosesConnection())
            return;
        res.headers.erase("Keep-Alive");
        res.headers.erase("Connection");
        res.headers.emplace("Connection", "close");
    });

    h.Get("/mobile", [this](const httplib::Request& req, httplib::Response& res) {
        GuardedHttpServer::requestRead();
        signInPage(req, res);
    });

    h.Post(kUploadRoute,
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               uploadFile(req, res, req.matches[1], reader);
           });
    h.Get(kFileRoute, [this](const httplib::Request& req, httplib::Response& res) {
        GuardedHttpServer::requestRead();
        downloadFile(req, res, req.matches[1]);
    });
    h.Get(kApiRoute, [this](const httplib::Request& req, httplib::Response& res) {
        GuardedHttpServer::requestRead();
        auto account = sessionOf(req);
        if (!account)
            return sendJson(req, res, ApiResult::refusal(401, "Not signed in"));
        api(req, res, *account, req.matches[1], req.matches[2], std::string());
    });
    // The body is read here rather than by the library, which caps form bodies at 8 KiB,
    // and only once the session is known: a stranger's body is never read.
    h.Post(kApiRoute,
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               std::string service = req.matches[1], action = req.matches[2];
               bool signInForm = service == "mobile" && (action == "login" || action == "logout");
               // A page of another site posting with the browser's cookie changes nothing here.
               if ((action == "logout" || !signInForm) && !originAllowed(req))
                   return refuseAndClose(req, res, ApiResult::refusal(403, "Request from another site"));
               std::optional<Account> account;
               if (!signInForm) {
                   account = sessionOf(req);
                   if (!account)
                       return refuseAndClose(req, res, ApiResult::refusal(401, "Not signed in"));
               }
               if (req.is_multipart_form_data())
                   return refuseAndClose(req, res, ApiResult::refusal(400, "Expected a form-encoded body"));
               if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxApiBody)
                   return refuseAndClose(req, res, ApiResult::refusal(413, "Request too large"));
               std::string body;
               bool tooLarge = false;
               GuardedHttpServer::continueBody();
               bool complete = reader([&](const char* data, std::size_t n) {
                   if (body.size() + n > kMaxApiBody) {
                       tooLarge = true;
                       return false;
                   }
                   body.append(data, n);
                   return true;
               });
               if (!complete)
                   return refuseAndClose(req, res, tooLarge ? ApiResult::refusal(413, "Request too large")
                                                            : ApiResult::refusal(400, "Incomplete request body"));
               GuardedHttpServer::requestRead();
               if (service == "mobile" && action == "login") {
                   httplib::Params form;
                   httplib::detail::parse_query_text(body, form);
                   return signIn(req, res, form);
               }
               if (service == "mobile" && action == "logout")
                   return signOut(req, res);
               api(req, res, *account, service, action, body);
           });
}

bool Server::originAllowed(const httplib::Request& req) const
{
    auto authority = [](const std::string& url) {
        auto start = url.find("://");
        std::string rest = start == std::string::npos ? url : url.substr(start + 3);
        return rest.substr(0, rest.find('/'));
    };
    std::string origin = req.get_header_value("Origin");
    if (origin.empty() || origin == "null")
        return true;
    return authority(origin) == req.get_header_value("Host")
        || (!options_.publicUrl.empty() && authority(origin) == authority(options_.publicUrl));
}

void Server::refuseAndClose(const httplib::Request& req, httplib::Response& res, const ApiResult& r)
{
    // What is left of the body is not read; the connection cannot carry another request.
    res.set_header("Connection", "close");
    GuardedHttpServer::closeAfterAnswer();
    sendJson(req, res, r);
}

// A request whose length two readers could read differently (a proxy in front and this
// service) could smuggle a second request past the first: refused, and the connection closed.
//
// A body is read only by the routes that take one, and only after they judged the request;
// any other answer closes the connection (GuardedHttpServer), so that a body left unread is
// never taken for a next request. A body sent where none is taken is refused at once.
bool Server::framingRefused(httplib::Request& req, httplib::Response& res)
{
    // Ranges are served for files, one at a time; a list of ranges would be answered from
    // memory part by part, each with its own headers.
    static const std::regex fileRoute(kFileRoute);
    if (req.ranges.size() > 1 || !std::regex_match(req.path, fileRoute))
        req.ranges.clear();

    std::size_t lengths = req.get_header_value_count("Content-Length");
    std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    auto digits = [](const std::string& v) {
        return !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string length = req.get_header_value("Content-Length");
    const bool hasBody = codings > 0 || (lengths > 0 && length.find_first_not_of('0') != std::string::npos);
    GuardedHttpServer::requestHead(hasBody);

    std::string reason;
    if (lengths > 1)
        reason = "Content-Length given more than once";
    else if (lengths == 1 && !digits(length))
        reason = "Content-Length is not a plain number";
    else if (codings > 0 && lengths > 0)
        reason = "Both Transfer-Encoding and Content-Length given";
    else if (codings > 1 || (codings == 1 && req.get_header_value("Transfer-Encoding") != "chunked"))
        reason = "Unsupported Transfer-Encoding";
    if (!reason.empty()) {
        refuseAndClose(req, res, ApiResult::refusal(400, reason));
        return true;
    }
    if (lengths == 1 && std::stoull(length) > std::max(options_.maxUploadBytes + 64 * 1024, kMaxApiBody)) {
        refuseAndClose(req, res, ApiResult::refusal(413, "Request too large"));
        return true;
    }
    static const std::regex uploadRoute(kUploadRoute), apiRoute(kApiRoute);
    const bool takesBody
        = req.method == "POST" && (std::regex_match(req.path, uploadRoute) || std::regex_match(req.path, apiRoute));
    if (hasBody && !takesBody) {
        refuseAndClose(req, res, ApiResult::refusal(400, "This request takes no body"));
        return true;
    }
    // Without a length or coding a request has no body; the library would read one until
    // the connection ends, taking whatever the client (or a proxy) sends next as its body.
    if (!hasBody && lengths == 0)
        req.set_header("Content-Length", "0");
    return false;
}

void Server::api(const httplib::Request& req, httplib::Response& res, const Account& account,
                 const std::string& service, const std::string& action, const std::string& body)
{
    // Changes come only as POST, so that a link followed from elsewhere changes nothing.
    if (req.method != "POST" && Records::isMutating(action))
        return sendJson(req, res, ApiResult::refusal(405, "Use POST"));
    // The library would keep a broken escape as literal text.
    auto query = req.target.find('?');
    if (!wellEscaped(body) || (query != std::string::npos && !wellEscaped(std::string_view(req.target).substr(query))))
        return sendJson(req, res, ApiResult::refusal(400, "Broken percent escape"));
    Form form;
    if (!parseForm(query == std::string::npos ? std::string_view() : std::string_view(req.target).substr(query + 1), form)
        || !parseForm(body, form))
        return sendJson(req, res, ApiResult::refusal(400, "Malformed form: each member is name=value"));
    if (service == "settings") {
        if (action != "get")
            return sendJson(req, res, ApiResult::refusal(404, "Unknown request"));
        for (const auto& [name, value] : form)
            if (name != "lang" && name != "current_device_timezone")
                return sendJson(req, res, ApiResult::refusal(400, "Unknown member " + name));
        return sendJson(req, res, {200, accounts_.settingsAnswer(account)});
    }
    sendJson(req, res, records_.call(account, service, action, form, baseUrl(req)));
}

void Server::uploadFile(const httplib::Request& req, httplib::Response& res, const std::string& token,
                        const httplib::ContentReader& reader)
{
    // Everything that can refuse the upload is asked before its body is read.
    auto account = sessionOf(req);
    if (!account)
        return refuseAndClose(req, res, ApiResult::refusal(401, "Not signed in"));
    if (!records_.uploadAddressValid(*account, token))
        return refuseAndClose(req, res, ApiResult::refusal(404, "Unknown or used upload address"));
    if (!req.is_multipart_form_data())
        return refuseAndClose(req, res, ApiResult::refusal(400, "Expected a multipart form"));
    const std::size_t limit = options_.maxUploadBytes + 64 * 1024;
    if (req.get_header_value<std::uint64_t>("Content-Length") > limit)
        return refuseAndClose(req, res, ApiResult::refusal(413, "File too large"));
    httplib::MultipartFormDataItems items;
    std::size_t total = 0;
    bool tooLarge = false;
    GuardedHttpServer::continueBody();
    bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
            items.push_back(part);
            return items.size() <= 64;
        },
        [&](const char* data, std::size_t n) {
            if (items.empty() || (total += n) > limit) {
                tooLarge = !items.empty();
                return false;
            }
            items.back().content.append(data, n);
            return true;
        });
    if (!complete)
        return refuseAndClose(req, res, tooLarge ? ApiResult::refusal(413, "File too large")
                                                 : ApiResult::refusal(400, "Incomplete or malformed multipart form"));
    GuardedHttpServer::requestRead();
    Form form;
    std::optional<UploadedFile> file;
    for (const auto& item : items) {
        if (item.name == "file") {
            if (file)
                return sendJson(req, res, ApiResult::refusal(400, "More than one file"));
            file = UploadedFile {item.content, item.filename, item.content_type};
        } else {
            if (item.content.size() > 20000)
                return sendJson(req, res, ApiResult::refusal(413, "Field too large"));
            form.emplace(item.name, item.content);
        }
    }
    sendJson(req, res, records_.upload(*account, token, form, file, baseUrl(req)));
}

void Server::downloadFile(const httplib::Request& req, httplib::Response& res, const std::string& key)
{
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    auto account = sessionOf(req);
    if (!account) {
        ranges.clear();
        return sendJson(req, res, ApiResult::refusal(401, "Not signed in"));
    }
    static const std::regex keyShape("^[0-9a-f]{32}$");
    std::optional<StoredFile> f;
    if (std::regex_match(key, keyShape))
        f = records_.download(*account, key);
    // Opened once: a file replaced while it is being sent is sent as it was.
    auto in = std::make_shared<std::ifstream>();
    if (f)
        in->open(f->path, std::ios::binary);
    if (!f || !*in) {
        ranges.clear();
        return sendJson(req, res, ApiResult::refusal(404, "Not found"));
    }
    in->seekg(0, std::ios::end);
    const auto size = static_cast<std::int64_t>(in->tellg());
    in->seekg(0);
    if (!ranges.empty()) {
        // The library takes both ends as given; they are made absolute and checked here.
        auto [first, last] = ranges.front();
        if (first < 0) {
            first = std::max<std::int64_t>(0, size - last);
            last = size - 1;
        } else if (last < 0 || last >= size) {
            last = size - 1;
        }
        if (first >= size || last < first) {
            ranges.clear();
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return sendJson(req, res, ApiResult::refusal(416, "Range not satisfiable"));
        }
        ranges.front() = {first, last};
    }
    std::string ascii;
    for (char ch : f->filename)
        ascii.push_back(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' ? ch : '_');
    res.set_header("Content-Disposition", "attachment; filename=\"" + ascii + "\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Cache-Control", "private, no-store");
    res.set_header("Accept-Ranges", "bytes");
    const std::string type = f->contentType.empty() ? "application/octet-stream" : f->contentType;
    if (size == 0)
        return res.set_content(std::string(), type);
    // Sent in pieces as the connection takes them, never read whole into memory.
    res.set_content_provider(static_cast<std::size_t>(size), type,
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char buffer[64 * 1024];
                                 in->clear();
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                 auto n = in->gcount();
                                 return n > 0 && sink.write(buffer, static_cast<std::size_t>(n));
                             });
}

std::string Server::cookie(const std::string& name, const std::string& value, const std::string& path,
                           std::int64_t maxAge) const
{
    std::string c = name + "=" + value + "; Path=" + path + "; Max-Age=" + std::to_string(maxAge)
        + "; HttpOnly; SameSite=Lax";
    if (tls_ || options_.secureCookies)
        c += "; Secure";
    return c;
}

bool Server::signInFormValid(const httplib::Request& req, const std::string& token) const
{
    // The cookie is "nonce-expiry"; the token is its HMAC, so neither part can be altered.
    std::string pre = cookieValue(req, kFormCookie);
    auto dash = pre.find('-');
    if (dash != 32 || token.empty())
        return false;
    std::string expiry = pre.substr(dash + 1);
    if (expiry.empty() || expiry.size() > 12 || expiry.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::int64_t until = std::stoll(expiry), now = nowSeconds();
    if (until < now || until > now + kFormLifetime)
        return false;
    return equalInConstantTime(hmacSha256Hex(formSecret_, pre), token);
}

void Server::signInPage(const httplib::Request& req, httplib::Response& res)
{
    securityHeaders(res);
    if (auto account = sessionOf(req)) {
        res.set_content(page("Zorv", "<p>Signed in as <span id=\"logged_in_person_email\">" + htmlEscape(account->email)
                                         + "</span></p>"),
                        "text/html; charset=utf-8");
        return;
    }
    std::string lang = req.get_param_value("lang"), appid = req.get_param_value("appid");
    std::string error = req.get_param_value("failed") == "1" ? "<p class=\"error\">Wrong e-mail or password.</p>" : "";
    std::string pre = randomHex(16) + "-" + std::to_string(nowSeconds() + kFormLifetime);
    res.set_header("Set-Cookie", cookie(kFormCookie, pre, "/mobile", kFormLifetime));
    std::string form = "<h1>Zorv</h1>" + error
        + "<form method=\"post\" action=\"/mobile/login\">"
          "<input type=\"hidden\" name=\"csrf_token\" value=\""
        + hmacSha256Hex(formSecret_, pre)
        + "\"><input type=\"hidden\" name=\"lang\" value=\""
        + htmlEscape(lang) + "\"><input type=\"hidden\" name=\"appid\" value=\"" + htmlEscape(appid)
        + "\"><label>E-mail<input type=\"email\" name=\"email\" autocomplete=\"username\" required></label>"
          "<label>Password<input type=\"password\" name=\"password\" autocomplete=\"current-password\" "
          "required></label><button type=\"submit\">Sign in</button></form>";
    res.set_content(page("Zorv – sign in", form), "text/html; charset=utf-8");
}

void Server::signOut(const httplib::Request& req, httplib::Response& res)
{
    std::string token = cookieValue(req, kCookie);
    if (!token.empty())
        accounts_.endSession(token);
    res.set_header("Set-Cookie", cookie(kCookie, "", "/", 0));
    securityHeaders(res);
    res.set_content(page("Zorv", "<p>Signed out.</p>"), "text/html; charset=utf-8");
}

void Server::signIn(const httplib::Request& req, httplib::Response& res, const httplib::Params& form)
{
    securityHeaders(res);
    // A sign-in form posted from another site would sign the browser into a stranger's account.
    if (!originAllowed(req)) {
        res.status = 403;
        res.set_content(page("Zorv", "<p>Sign-in refused.</p>"), "text/html; charset=utf-8");
        return;
    }
    auto value = [&](const char* name) {
        auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    if (!signInFormValid(req, value("csrf_token"))) {
        res.status = 403;
        httplib::Params back {{"lang", value("lang")}, {"appid", value("appid")}};
        res.set_content(page("Zorv", "<p class=\"error\">This sign-in form has expired.</p><p><a href=\"/mobile?"
                                         + htmlEscape(httplib::detail::params_to_query_str(back))
                                         + "\">Open the sign-in page again</a></p>"),
                        "text/html; charset=utf-8");
        return;
    }
    std::string email = value("email"), password = value("password");
    // Counted under the address as the store's lookup folds it, so that no spelling of one
    // address gets guesses of its own; text that is no address is never looked up.
    const bool wellFormed = Accounts::isValidEmail(email);
    const std::string lower = wellFormed ? accounts_.fold(email) : std::string();
    std::string address = clientAddress(req);
    if (!limiter_->tryAttempt(address, lower)) {
        res.status = 429;
        res.set_header("Retry-After", "900");
        res.set_content(page("Zorv", "<p class=\"error\">Too many failed sign-ins. Try again later.</p>"),
                        "text/html; charset=utf-8");
        return;
    }
    std::optional<Account> account;
    {
        // Each check costs 19 MiB; a bound on parallel checks bounds the memory an attacker can claim.
        static std::counting_semaphore<2> hashing(2);
        hashing.acquire();
        try {
            account = wellFormed ? accounts_.authenticate(email, password) : std::nullopt;
        } catch (...) {
            hashing.release();
            throw;
        }
        hashing.release();
    }
    if (!account) {
        res.status = 303;
        std::string location = "/mobile?failed=1";
        httplib::Params back {{"lang", value("lang")}, {"appid", value("appid")}};
        location += "&" + httplib::detail::params_to_query_str(back);
        res.set_header("Location", location);
        return;
    }
    limiter_->succeeded(address, lower);
    std::string token = accounts_.createSession(account->id, kSessionLifetime);
    res.set_header("Set-Cookie", cookie(kCookie, token, "/", kSessionLifetime));
    res.set_header("Set-Cookie", cookie(kFormCookie, "", "/mobile", 0));
    res.set_content(page("Zorv", "<p>Signed in as <span id=\"logged_in_person_email\">" + htmlEscape(account->email)
                                     + "</span></p>"),
                    "text/html; charset=utf-8");
}

} // namespace zorv::service
