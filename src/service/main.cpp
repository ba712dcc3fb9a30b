/*
 * Parses the command line into words, valued options and flags, then either serves or runs one
 * account command against the store. The serve path fills ServerOptions, blocks SIGTERM and
 * SIGINT, and lets one waiter thread take the signal with sigwait and stop the server. Every other
 * command makes the data folder owner-only, opens the store, creates the schema and acts through
 * Accounts. Any exception ends with the message, the usage text and exit status 2.
 */
#include "accounts.h"
#include "server.h"

#include <csignal>
#include <map>
#include <set>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zorv::service;

namespace {

const char kUsage[] = R"(usage: zorv-service COMMAND [--data DIR] [--database postgresql://...]

  serve [--listen HOST:PORT] [--max-upload BYTES] [--tls-cert FILE --tls-key FILE]
        [--secure-cookies] [--public-url URL] [--trusted-proxy ADDR]
  user add EMAIL            (the password is read from standard input)
  user passwd EMAIL         (likewise)
  user remove EMAIL
  user list
  user reset-data EMAIL     (removes the account's records and files; new identity token)
  settings EMAIL KEY VALUE
  notice set EMAIL|--all TYPE MESSAGE [--url URL] [--code CODE]
  notice clear EMAIL|--all
  notice resync EMAIL

The data folder is --data, else $ZORV_SERVICE_HOME, else ~/.local/share/zorv-service.
The store is the SQLite file in the data folder, or the PostgreSQL database named by
--database (else $ZORV_SERVICE_DATABASE); instances sharing one database share the data
folder's "files" too.
)";

// Words keep their order; options keep the last value given for a repeated name; flags collapse
// duplicates.
struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
};

// Options may stand anywhere among the words, so "user --data /x add a@b" yields the words user,
// add, a@b. A valued option takes the next argument even when it starts with "--": "--data --all"
// makes "--all" the data folder.
Args parseArgs(int argc, char** argv)
{
    static const std::set<std::string> withValue = {"--data", "--database", "--listen", "--max-upload", "--tls-cert", "--tls-key",
                                                    "--public-url", "--url", "--code", "--trusted-proxy"};
    static const std::set<std::string> flags = {"--secure-cookies", "--all", "--weak-hash-for-tests"};
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (withValue.count(w)) {
            if (i + 1 >= argc)
                throw std::runtime_error(w + " needs a value");
            a.options[w] = argv[++i];
        } else if (flags.count(w)) {
            a.flags.insert(w);
        } else if (w.rfind("--", 0) == 0) {
            // Any other argument starting with "--" is refused, so no word can begin with two
            // dashes.
            throw std::runtime_error("unknown option " + w);
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

// An empty ZORV_SERVICE_HOME or HOME counts as unset and falls through to the next choice.
std::filesystem::path dataDir(const Args& a)
{
    if (auto it = a.options.find("--data"); it != a.options.end())
        return it->second;
    if (const char* env = std::getenv("ZORV_SERVICE_HOME"); env && *env)
        return env;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/zorv-service";
    throw std::runtime_error("no data folder: use --data or ZORV_SERVICE_HOME");
}

// An empty result, from no option and no variable or from an empty variable, makes Db::open use
// the SQLite file.
std::string database(const Args& a)
{
    if (auto it = a.options.find("--database"); it != a.options.end())
        return it->second;
    const char* env = std::getenv("ZORV_SERVICE_DATABASE");
    return env ? env : "";
}

// Echo is turned off only when standard input is a terminal, and the old settings are put back
// after the one line is read. A trailing "\r" is dropped so that a password piped with CRLF
// endings matches the typed one; no input gives an empty password.
std::string readPassword()
{
    bool tty = isatty(STDIN_FILENO);
    termios old {};
    if (tty) {
        std::cerr << "Password: " << std::flush;
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::cerr << std::endl;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Each removal's error is kept in ec and ignored, so a file already gone does not stop the rest.
void removeFiles(const std::filesystem::path& dir, const std::vector<std::string>& names)
{
    for (const auto& n : names) {
        std::error_code ec;
        std::filesystem::remove(dir / "files" / n, ec);
    }
}

int serve(const Args& a)
{
    ServerOptions o;
    o.dataDir = dataDir(a);
    o.database = database(a);
    o.log = &std::clog;
    if (auto it = a.options.find("--listen"); it != a.options.end()) {
        const std::string& l = it->second;
        // The last colon splits, so "[::1]:8080" gives host "[::1]" and port 8080, and the
        // brackets are then stripped to "::1"; "[]" is left as it is.
        auto colon = l.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error("--listen takes HOST:PORT");
        o.host = l.substr(0, colon);
        if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
            o.host = o.host.substr(1, o.host.size() - 2);
        // A port that is not a number makes stoi throw, which ends in the usage text.
        o.port = std::stoi(l.substr(colon + 1));
    }
    if (auto it = a.options.find("--max-upload"); it != a.options.end())
        o.maxUploadBytes = std::stoull(it->second);
    // Exactly one of the pair given is refused; neither or both pass.
    if (a.options.count("--tls-cert") != a.options.count("--tls-key"))
        throw std::runtime_error("--tls-cert and --tls-key go together");
    if (a.options.count("--tls-cert")) {
        o.tlsCert = a.options.at("--tls-cert");
        o.tlsKey = a.options.at("--tls-key");
    }
    o.secureCookies = a.flags.count("--secure-cookies") > 0;
    if (auto it = a.options.find("--public-url"); it != a.options.end())
        o.publicUrl = it->second;
    if (auto it = a.options.find("--trusted-proxy"); it != a.options.end())
        o.trustedProxy = it->second;

    // Signals are taken by one thread, so the stop happens outside a signal handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the server and the waiter thread exist, so every thread made later inherits
    // the mask and the signal waits for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Server server(o);
    server.bind();
    std::clog << "zorv-service listening on " << o.host << ":" << server.port() << ", data in " << o.dataDir.string()
              << (o.database.empty() ? "" : ", store on PostgreSQL") << std::endl;
    // Captures set and server by reference; both outlive the thread because it is joined before
    // serve returns.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        std::clog << "zorv-service stopping (signal " << sig << ")" << std::endl;
        server.stop();
    });
    bool ok = server.run();
    // When run returns without a signal, this wakes the waiter's sigwait so join cannot hang; the
    // waiter then calls stop once more.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::clog << "zorv-service stopped" << std::endl;
    return ok ? 0 : 1;
}

int run(const Args& a)
{
    const auto& w = a.words;
    if (w.empty())
        throw std::runtime_error("no command");
    if (w[0] == "serve")
        return serve(a);

    auto dir = dataDir(a);
    std::filesystem::create_directories(dir);
    // Replace sets owner read, write and search only, taking every permission from group and
    // others, even on a folder that already existed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::unique_ptr<Db> db = Db::open(database(a), databasePath(dir).string());
    createSchema(*db);
    Accounts accounts(*db);
    // The count includes the command words: "user add a@b" needs 3.
    auto need = [&](std::size_t n) {
        if (w.size() != n)
            throw std::runtime_error("wrong number of arguments");
    };
    // The weak cost is chosen only by the --weak-hash-for-tests flag; otherwise HashCost::owasp
    // applies.
    HashCost cost = a.flags.count("--weak-hash-for-tests") ? HashCost::weakForTests() : HashCost::owasp();

    if (w[0] == "user" && w.size() >= 2) {
        if (w[1] == "add") {
            need(3);
            accounts.add(w[2], readPassword(), cost);
            std::cout << "added " << w[2] << std::endl;
        } else if (w[1] == "passwd") {
            need(3);
            accounts.setPassword(w[2], readPassword(), cost);
            std::cout << "password changed for " << w[2] << std::endl;
        } else if (w[1] == "remove") {
            need(3);
            removeFiles(dir, accounts.remove(w[2]));
            std::cout << "removed " << w[2] << std::endl;
        } else if (w[1] == "list") {
            need(2);
            for (const auto& acc : accounts.list())
                std::cout << acc.email << std::endl;
        } else if (w[1] == "reset-data") {
            need(3);
            removeFiles(dir, accounts.resetData(w[2]));
            std::cout << "data of " << w[2] << " removed" << std::endl;
        } else {
            throw std::runtime_error("unknown user command " + w[1]);
        }
        return 0;
    }
    if (w[0] == "settings") {
        need(4);
        accounts.setSetting(w[1], w[2], w[3]);
        return 0;
    }
    if (w[0] == "notice" && w.size() >= 2) {
        bool all = a.flags.count("--all") > 0;
        auto opt = [&](const char* name) {
            auto it = a.options.find(name);
            return it == a.options.end() ? std::string() : it->second;
        };
        if (w[1] == "set") {
            // With --all the words are notice set TYPE MESSAGE (4) and the email passed is empty;
            // otherwise notice set EMAIL TYPE MESSAGE (5). setNotice gets MESSAGE before TYPE.
            need(all ? 4 : 5);
            std::string email = all ? "" : w[2];
            accounts.setNotice(email, w[all ? 3 : 4], w[all ? 2 : 3], opt("--url"), opt("--code"));
        } else if (w[1] == "clear") {
            need(all ? 2 : 3);
            accounts.clearNotice(all ? "" : w[2]);
        } else if (w[1] == "resync") {
            need(3);
            accounts.requestResync(w[2]);
        } else {
            throw std::runtime_error("unknown notice command " + w[1]);
        }
        return 0;
    }
    throw std::runtime_error("unknown command " + w[0]);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseArgs(argc, argv));
    } catch (const std::exception& e) {
        // Usage follows every error, including those thrown by the store and by Accounts.
        std::cerr << "zorv-service: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
}
