#pragma once

#include "db.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::service {

// Creates the schema or brings it up to date; safe to run from several instances at once.
void createSchema(Db& db);
// A random secret kept in the database, the same for every instance serving it.
std::string sharedSecret(Db& db, const char* name);
// Inside a transaction: every change of one account, in whichever instance, waits for the
// one before it, so that none is lost and the account's clock only moves forward.
inline void lockAccount(Db& db, std::int64_t accountId) { db.lock("account:" + std::to_string(accountId)); }

// Argon2id cost. The default is OWASP's recommendation (19 MiB, 2 passes, 1 lane);
// lower costs exist only for test set-ups that ask for them by name.
struct HashCost {
    std::uint32_t timeCost = 2;
    std::uint32_t memoryKiB = 19456;
    std::uint32_t lanes = 1;
    static HashCost owasp() { return {}; }
    static HashCost weakForTests() { return {1, 64, 1}; }
};

std::string hashPassword(const std::string& password, const HashCost& cost);
bool verifyPassword(const std::string& encoded, const std::string& password);

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string identityToken;
};

struct AccountError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Accounts {
public:
    explicit Accounts(Db& db) : db_(db) {}

    static bool isValidEmail(const std::string& email);
    static void checkPassword(const std::string& password); // throws AccountError

    Account add(const std::string& email, const std::string& password, const HashCost& cost = HashCost::owasp());
    void setPassword(const std::string& email, const std::string& password, const HashCost& cost = HashCost::owasp());
    // Returns the stored names of the account's attachment files, which the caller removes.
    std::vector<std::string> remove(const std::string& email);
    std::vector<std::string> resetData(const std::string& email);
    std::vector<Account> list();
    std::optional<Account> find(const std::string& email);
    // The address as find() and authenticate() compare it.
    std::string fold(const std::string& email);

    // Checks the password; costs the same time whether or not the account exists.
    std::optional<Account> authenticate(const std::string& email, const std::string& password);
    // How many password hashes were checked: the same for every kind of failed sign-in.
    std::uint64_t verifications() const { return verifications_; }

    // Session tokens are stored only as their SHA-256.
    std::string createSession(std::int64_t accountId, std::int64_t lifetimeSeconds);
    std::optional<Account> sessionAccount(const std::string& token);
    void endSession(const std::string& token);

    static bool isKnownSetting(const std::string& name);
    void setSetting(const std::string& email, const std::string& name, const std::string& value);
    nlohmann::json settingsAnswer(const Account& account); // consumes a pending resync

    // Notices: an empty email addresses every account.
    void setNotice(const std::string& email, const std::string& message, const std::string& type,
                   const std::string& url, const std::string& code);
    void clearNotice(const std::string& email);
    void requestResync(const std::string& email);

private:
    std::int64_t requireId(const std::string& email);
    std::vector<std::string> deleteData(std::int64_t accountId);
    Db& db_;
    std::atomic<std::uint64_t> verifications_ {0};
};

} // namespace zorv::service
