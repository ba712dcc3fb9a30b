#pragma once

#include "accounts.h"
#include "connections.h"
#include "db.h"
#include "records.h"

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace zorv::service {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8770; // 0 picks a free port
    std::filesystem::path dataDir; // attachments in "files/", and the SQLite store unless database is set
    // "postgresql://..." puts the store on PostgreSQL; several instances may share it when
    // they share the data folder's "files/" too.
    std::string database;
    PostgresOptions postgres;
    std::size_t maxUploadBytes = 10 * 1024 * 1024;
    std::string tlsCert, tlsKey;
    bool secureCookies = false; // also without own TLS, e.g. behind a TLS proxy
    std::string publicUrl;      // base of addresses handed out; else taken from the Host header
    std::string trustedProxy;   // peer whose X-Forwarded-For names the real client
    ConnectionLimits connections;
    // How long a request waits for one of this instance's store connections before it answers 503.
    std::chrono::milliseconds storeWait {5000};
    std::ostream* log = nullptr;
};

std::filesystem::path databasePath(const std::filesystem::path& dataDir);

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();

    // Binds the address; the port is known afterwards.
    void bind();
    int port() const { return port_; }
    // Serves until stop(); returns false when serving failed.
    bool run();
    void stop();

    // What the server does now and then on a thread of its own while it serves: forgets
    // expired operation ids.
    void housekeeping();

    Accounts& accounts() { return accounts_; }
    // For tests that make the store fail at a chosen moment.
    Db& db() { return *db_; }
    // For benchmarks that compare against a plain route of the same server.
    httplib::Server& http() { return *http_; }

private:
    struct LoginLimiter;
    void routes();
    std::optional<Account> sessionOf(const httplib::Request& req);
    std::string baseUrl(const httplib::Request& req) const;
    std::string clientAddress(const httplib::Request& req) const;
    static void preferGzip(httplib::Request& req);
    void sendJson(const httplib::Request& req, httplib::Response& res, const ApiResult& r);
    void sendJson(const httplib::Request& req, httplib::Response& res, ApiResult&& r);
    void signInPage(const httplib::Request& req, httplib::Response& res);
    void signIn(const httplib::Request& req, httplib::Response& res, const std::multimap<std::string, std::string>& form);
    void signOut(const httplib::Request& req, httplib::Response& res);
    void api(const httplib::Request& req, httplib::Response& res, const Account& account, const std::string& service,
             const std::string& action, const std::string& body);
    void uploadFile(const httplib::Request& req, httplib::Response& res, const std::string& token,
                    const httplib::ContentReader& reader);
    bool framingRefused(httplib::Request& req, httplib::Response& res);
    void refuseAndClose(const httplib::Request& req, httplib::Response& res, const ApiResult& r);
    void downloadFile(const httplib::Request& req, httplib::Response& res, const std::string& key);
    std::string cookie(const std::string& name, const std::string& value, const std::string& path,
                       std::int64_t maxAge) const;
    bool signInFormValid(const httplib::Request& req, const std::string& token) const;
    // No Origin, "null", or this service's own.
    bool originAllowed(const httplib::Request& req) const;
    void logLine(const httplib::Request& req, const httplib::Response& res);
    void note(const std::string& line);

    ServerOptions options_;
    std::unique_ptr<Db> db_;
    Accounts accounts_;
    Records records_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<LoginLimiter> limiter_;
    std::mutex logMutex_;
    std::thread housekeeper_;
    std::mutex houseMutex_;
    std::condition_variable houseWake_;
    bool stopping_ = false;
    int port_ = 0;
    bool tls_ = false;
    std::string formSecret_; // signs the sign-in forms; shared by the instances on one store
};

} // namespace zorv::service
