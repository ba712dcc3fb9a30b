#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {
class ObjectContext;
class PersistentStore;
}

namespace zorv::cli {

// Exit codes: bad input is told apart from a store or file that failed.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitBadInput = 2;
// sync: an operation failed and stays queued; the sign-in to the service was lost.
constexpr int ExitOperationFailed = 3;
constexpr int ExitSignInLost = 4;

// Bad input from the command line: reported before anything is written.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A store, settings file or save that failed.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not signed in, or the service refused the sign-in.
class SignInError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text as it may reach a terminal in a message: invalid UTF-8 bytes, control characters and
// direction overrides escaped, cut at a character boundary after about maxBytes ("...").
std::string printable(std::string_view text, size_t maxBytes);
// A user's text inside a message: printable, at most about 80 bytes, in double quotes.
std::string inQuotes(std::string_view text);

struct Invocation {
    std::filesystem::path storeDir;
    std::string command;
    std::vector<std::string> args;
};

std::filesystem::path defaultStoreDir();
std::filesystem::path storeFile(const Invocation& inv);
std::filesystem::path settingsFile(const Invocation& inv);

// The settings file read, and display texts following the locale and the user's settings.
void configureDisplay(const Invocation& inv);
// A Qt application object for commands that run the event loop (sync, the controller's work).
void ensureApplication();
// The store opened (created when missing) with the entity services over its main context.
std::shared_ptr<ObjectContext> openMainContext(const Invocation& inv);

int runInit(const Invocation& inv);
int runInfo(const Invocation& inv);
int runAdd(const Invocation& inv);
int runSet(const Invocation& inv);
int runDelete(const Invocation& inv);
int runList(const Invocation& inv);
int runCount(const Invocation& inv);
int runShow(const Invocation& inv);
int runWire(const Invocation& inv);
int runImport(const Invocation& inv);
int runChart(const Invocation& inv);
int runReport(const Invocation& inv);
int runSettings(const Invocation& inv);
int runDemo(const Invocation& inv);
int runClock(const Invocation& inv);
int runNotifications(const Invocation& inv);
int runArchive(const Invocation& inv);
int runUnarchive(const Invocation& inv);

// Signed in, changes go through the operation queue (sent by "sync" only).
void attachSyncQueue(const Invocation& inv, const std::shared_ptr<PersistentStore>& store);
void detachSyncQueue();
int runLogin(const Invocation& inv);
int runLogout(const Invocation& inv);
int runSync(const Invocation& inv);
int runQueue(const Invocation& inv);

} // namespace zorv::cli
