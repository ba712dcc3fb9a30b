#pragma once

// A throwaway PostgreSQL server for tests and benchmarks: Debian's PostgreSQL 15 binaries, a
// cluster in a temporary folder owned by an unprivileged user (initdb and postgres refuse
// root), listening on 127.0.0.1 on a free port with its socket in that folder. One server
// serves a whole run; each user takes a scratch schema of its own.
#include "db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace zorv::service::test {

// A port of 127.0.0.1 that nothing listens on at the moment (0 when none could be had).
inline int freePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

class PostgresServer {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

    PostgresServer() = default;
    // durable: commits reach the disk's cache as in a production setting with
    // synchronous_commit off (the counterpart of SQLite's WAL with synchronous=NORMAL), for
    // benchmarks; otherwise nothing is synced at all.
    explicit PostgresServer(bool durable) : durable_(durable) {}
    ~PostgresServer() { stop(); }

    // Starts this (not the shared) server; false with problem() when it could not.
    bool startOwn()
    {
        start();
        return running();
    }

    // The server of this process, started on first use; empty url() when it could not start.
    static PostgresServer& shared()
    {
        static PostgresServer server;
        std::lock_guard lock(server.mutex_);
        if (!server.tried_) {
            server.tried_ = true;
            server.start();
        }
        return server;
    }

    bool running() const { return port_ != 0; }
    // Why there is no server (binaries missing, start failed), for the skip message.
    const std::string& problem() const { return problem_; }

    std::string url(const std::string& database = "postgres") const
    {
        return "postgresql://zorv@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // A fresh, empty schema; the address's search path puts the service's tables there.
    std::string scratchUrl()
    {
        std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++scratch_);
        PostgresDb admin(url());
        admin.exec("CREATE SCHEMA " + name);
        return url() + "?options=-c%20search_path%3D" + name;
    }

    void dropScratch(const std::string& scratchUrl)
    {
        auto eq = scratchUrl.rfind("%3D");
        if (eq == std::string::npos || !running())
            return;
        PostgresDb admin(url());
        admin.exec("DROP SCHEMA IF EXISTS " + scratchUrl.substr(eq + 3) + " CASCADE");
    }

    void stop()
    {
        if (!dir_.empty()) {
            if (port_)
                run(asUser(std::string(kBin) + "/pg_ctl -D " + (dir_ / "data").string() + " -m immediate -w stop"),
                    dir_ / "stop.log");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        dir_.clear();
        port_ = 0;
    }

private:
    static int run(const std::string& command, const std::filesystem::path& log)
    {
        return std::system((command + " >" + log.string() + " 2>&1").c_str());
    }

    std::string asUser(const std::string& command) const
    {
        return ::geteuid() == 0 ? "runuser -u postgres -- " + command : command;
    }

    static std::string tail(const std::filesystem::path& log)
    {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    }

    void start()
    {
        if (!std::filesystem::exists(std::string(kBin) + "/initdb")) {
            problem_ = std::string("PostgreSQL 15 is not installed (no ") + kBin
                + "/initdb; scripts/setup.sh installs it)";
            return;
        }
        passwd* pg = ::getpwnam("postgres");
        if (::geteuid() == 0 && !pg) {
            problem_ = "running as root, and there is no user \"postgres\" to run PostgreSQL as";
            return;
        }
        char tmpl[] = "/tmp/zorv-postgres-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            problem_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        if (::geteuid() == 0 && ::chown(tmpl, pg->pw_uid, pg->pw_gid) != 0) {
            problem_ = "cannot hand the temporary folder to the user postgres";
            stop();
            return;
        }
        const std::string data = (dir_ / "data").string();
        if (run(asUser(std::string(kBin) + "/initdb -D " + data + " -A trust -U zorv -E UTF8 --no-locale"
                       + (durable_ ? "" : " --no-sync")),
                dir_ / "initdb.log")
            != 0) {
            problem_ = "initdb failed: " + tail(dir_ / "initdb.log");
            stop();
            return;
        }
        // Durability is of no use to a scratch cluster; the time saved is the suite's.
        for (int attempt = 0; attempt < 3 && !port_; ++attempt) {
            int port = freePort();
            std::string options = "-p " + std::to_string(port) + " -k " + dir_.string()
                + " -c listen_addresses=127.0.0.1 -c synchronous_commit=off"
                + (durable_ ? "" : " -c fsync=off -c full_page_writes=off");
            if (run(asUser(std::string(kBin) + "/pg_ctl -D " + data + " -o \"" + options + "\" -l "
                           + (dir_ / "server.log").string() + " -w -t 60 start"),
                    dir_ / "pg_ctl.log")
                == 0)
                port_ = port;
        }
        if (!port_) {
            problem_ = "the server did not start: " + tail(dir_ / "server.log");
            stop();
        }
    }

    std::mutex mutex_;
    bool durable_ = false;
    bool tried_ = false;
    std::filesystem::path dir_;
    int port_ = 0;
    std::string problem_;
    std::atomic<int> scratch_ {0};
};

} // namespace zorv::service::test
