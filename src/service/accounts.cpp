/*
 * Keeps the service's accounts in an SQLite database. It creates the schema, hashes passwords with
 * Argon2id, checks sign-ins, and stores sessions, per-account settings, notices and resync
 * requests. The Accounts methods that use the database take its mutex first, and deleteData relies
 * on its callers already holding it. Slow password hashing runs outside that lock. Session tokens
 * are kept only as SHA-256 hex. Deleting data returns the stored file names so that the caller can
 * remove those files.
 */
#include "accounts.h"

#include "util.h"

#include <argon2.h>

#include <algorithm>
#include <cstring>

namespace zorv::service {

// Every table and index is created only if missing, so running this on an existing database adds
// only what is absent. The names are then refolded once, when the meta marker differs from the
// current folding label.
void createSchema(Db& db)
{
    db.exec(R"sql(
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  identity_token TEXT NOT NULL,
  created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_settings (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (account_id, name));
CREATE TABLE IF NOT EXISTS notices (
  scope INTEGER PRIMARY KEY, -- account id, 0 for every account
  message TEXT NOT NULL, type TEXT NOT NULL, url TEXT NOT NULL, code TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS resync_requests (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  entity TEXT NOT NULL,
  key TEXT NOT NULL UNIQUE,
  folded_name TEXT,
  project_id INTEGER,
  task_id INTEGER,
  client_id INTEGER,
  owner_id INTEGER,
  data TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  clock_start TEXT,
  file_name TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  modified TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS records_list ON records(account_id, entity, modified);
CREATE INDEX IF NOT EXISTS records_name ON records(account_id, entity, folded_name);
CREATE INDEX IF NOT EXISTS records_project ON records(project_id);
CREATE INDEX IF NOT EXISTS records_task ON records(task_id);
CREATE INDEX IF NOT EXISTS records_client ON records(client_id);
CREATE TABLE IF NOT EXISTS upload_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS operations (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  operation_id TEXT NOT NULL,
  http_status INTEGER NOT NULL,
  answer TEXT NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY (account_id, operation_id));
CREATE TABLE IF NOT EXISTS signin_attempts (key TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS signin_attempts_key ON signin_attempts(key, at);
)sql");
    // Names stored under an earlier folding are folded again, once.
    const std::string folding = "normalize-1";
    {
        // The statement lives in its own block so that it is finished before the transaction
        // starts. An equal marker means the names are already folded, and the function returns
        // without writing.
        Stmt current(db.handle(), "SELECT value FROM meta WHERE name='name_folding'");
        if (current.step() && current.text(0) == folding)
            return;
    }
    Transaction tx(db);
    // All names are read into memory before any UPDATE runs, so rows are not rewritten while the
    // SELECT is still stepping over them. Only rows that already have a folded_name are refolded,
    // using the name taken from the JSON in data.
    std::vector<std::pair<std::int64_t, std::string>> names;
    {
        Stmt q(db.handle(), "SELECT id, json_extract(data, '$.name') FROM records WHERE folded_name IS NOT NULL");
        while (q.step())
            names.emplace_back(q.integer(0), q.text(1));
    }
    for (const auto& [id, name] : names)
        Stmt(db.handle(), "UPDATE records SET folded_name=? WHERE id=?").bind(1, foldName(name)).bind(2, id).run();
    // The marker is written in the same transaction as the names. If anything fails, the old names
    // and the old marker stay together, and the next call tries again.
    Stmt(db.handle(), "INSERT OR REPLACE INTO meta(name, value) VALUES('name_folding', ?)").bind(1, folding).run();
    tx.commit();
}

// Returns the encoded Argon2id string, which holds the parameters, the salt and the hash, in the
// form verifyPassword reads back.
std::string hashPassword(const std::string& password, const HashCost& cost)
{
    std::string salt = randomHex(16);
    const std::size_t saltLen = 16, hashLen = 32;
    // The buffer is sized for the longest encoding of these parameters. Only saltLen (16) bytes of
    // the salt string are passed to the hash.
    std::size_t encLen = argon2_encodedlen(cost.timeCost, cost.memoryKiB, cost.lanes, saltLen, hashLen, Argon2_id);
    std::string encoded(encLen, '\0');
    int rc = argon2id_hash_encoded(cost.timeCost, cost.memoryKiB, cost.lanes, password.data(), password.size(),
                                   salt.data(), saltLen, hashLen, encoded.data(), encLen);
    if (rc != ARGON2_OK)
        throw AccountError(std::string("password hashing failed: ") + argon2_error_message(rc));
    // Cuts the string at the NUL written by argon2, so the stored hash has no trailing zero bytes.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

// Parameters and salt are read from the encoded string itself. Any failure, including a malformed
// hash, gives false.
bool verifyPassword(const std::string& encoded, const std::string& password)
{
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Checks the shape only. The address must be 3 to 254 bytes of acceptable text, with exactly one
// '@' that is neither first nor last, and no blanks, line breaks or angle brackets. For example,
// "a@b" passes, while "@b.c" fails because at is 0.
bool Accounts::isValidEmail(const std::string& email)
{
    if (email.size() < 3 || email.size() > 254 || !isAcceptableText(email))
        return false;
    auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find('@', at + 1) != std::string::npos)
        return false;
    return std::none_of(email.begin(), email.end(),
                        [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>'; });
}

// Lengths are bytes of the std::string, so in UTF-8 the 8-byte minimum can be fewer than 8
// characters.
void Accounts::checkPassword(const std::string& password)
{
    if (password.size() < 8)
        throw AccountError("the password must have at least 8 characters");
    if (password.size() > 1024)
        throw AccountError("the password is too long");
}

// The address and password are checked and the password is hashed before the lock is taken. The
// duplicate check and the insert then happen under the lock. Because email has NOCASE collation,
// find also matches an address that differs only in letter case.
Account Accounts::add(const std::string& email, const std::string& password, const HashCost& cost)
{
    if (!isValidEmail(email))
        throw AccountError("not an e-mail address: " + email);
    checkPassword(password);
    std::string hash = hashPassword(password, cost);
    std::lock_guard lock(db_.mutex());
    if (find(email))
        throw AccountError("an account with this e-mail exists already");
    Account a {0, email, randomHex(16)};
    Stmt(db_.handle(), "INSERT INTO accounts(email, password_hash, identity_token, created) VALUES(?,?,?,?)")
        .bind(1, email)
        .bind(2, hash)
        .bind(3, a.identityToken)
        .bind(4, formatTimestamp(nowSeconds()))
        .run();
    // The id is read while the lock is still held, so no other insert on the handle can come in
    // between.
    a.id = db_.lastInsertId();
    return a;
}

// Throws AccountError when no account matches. Its callers call it while holding the lock.
std::int64_t Accounts::requireId(const std::string& email)
{
    auto a = find(email);
    if (!a)
        throw AccountError("no account " + email);
    return a->id;
}

void Accounts::setPassword(const std::string& email, const std::string& password, const HashCost& cost)
{
    checkPassword(password);
    std::string hash = hashPassword(password, cost);
    std::lock_guard lock(db_.mutex());
    auto id = requireId(email);
    // The new hash and the removal of sessions commit together or not at all.
    Transaction tx(db_);
    Stmt(db_.handle(), "UPDATE accounts SET password_hash=? WHERE id=?").bind(1, hash).bind(2, id).run();
    // A new password ends every open sign-in.
    Stmt(db_.handle(), "DELETE FROM sessions WHERE account_id=?").bind(1, id).run();
    tx.commit();
}

// Collects the file names before deleting the records that hold them. Sessions, settings and
// notices are left alone here. It opens no transaction or lock of its own, so it needs the
// caller's.
std::vector<std::string> Accounts::deleteData(std::int64_t id)
{
    std::vector<std::string> files;
    Stmt q(db_.handle(), "SELECT file_name FROM records WHERE account_id=? AND file_name IS NOT NULL");
    q.bind(1, id);
    while (q.step())
        files.push_back(q.text(0));
    for (const char* sql : {"DELETE FROM records WHERE account_id=?", "DELETE FROM operations WHERE account_id=?",
                            "DELETE FROM upload_tokens WHERE account_id=?"})
        Stmt(db_.handle(), sql).bind(1, id).run();
    return files;
}

std::vector<std::string> Accounts::remove(const std::string& email)
{
    std::lock_guard lock(db_.mutex());
    auto id = requireId(email);
    Transaction tx(db_);
    auto files = deleteData(id);
    // Only the account's own notice is removed; the notice for every account (scope 0) stays.
    // Sessions, settings and resync requests go through the schema's ON DELETE CASCADE.
    Stmt(db_.handle(), "DELETE FROM notices WHERE scope=?").bind(1, id).run();
    Stmt(db_.handle(), "DELETE FROM accounts WHERE id=?").bind(1, id).run();
    tx.commit();
    return files;
}

// Keeps the account, its password and its sessions. It removes the records and sets a new identity
// token, which settingsAnswer reports.
std::vector<std::string> Accounts::resetData(const std::string& email)
{
    std::lock_guard lock(db_.mutex());
    auto id = requireId(email);
    Transaction tx(db_);
    auto files = deleteData(id);
    Stmt(db_.handle(), "UPDATE accounts SET identity_token=? WHERE id=?").bind(1, randomHex(16)).bind(2, id).run();
    tx.commit();
    return files;
}

std::vector<Account> Accounts::list()
{
    std::lock_guard lock(db_.mutex());
    std::vector<Account> out;
    Stmt q(db_.handle(), "SELECT id, email, identity_token FROM accounts ORDER BY email");
    while (q.step())
        out.push_back({q.integer(0), q.text(1), q.text(2)});
    return out;
}

// The comparison uses the column's NOCASE collation, so "A@b" finds "a@b".
std::optional<Account> Accounts::find(const std::string& email)
{
    std::lock_guard lock(db_.mutex());
    Stmt q(db_.handle(), "SELECT id, email, identity_token FROM accounts WHERE email=?");
    q.bind(1, email);
    if (!q.step())
        return std::nullopt;
    return Account {q.integer(0), q.text(1), q.text(2)};
}

// Reads the hash under the lock but verifies it after releasing the lock, so Argon2 work does not
// block other database calls.
std::optional<Account> Accounts::authenticate(const std::string& email, const std::string& password)
{
    std::string hash;
    std::optional<Account> account;
    {
        std::lock_guard lock(db_.mutex());
        Stmt q(db_.handle(), "SELECT id, email, identity_token, password_hash FROM accounts WHERE email=?");
        q.bind(1, email);
        if (q.step()) {
            account = Account {q.integer(0), q.text(1), q.text(2)};
            hash = q.text(3);
        }
    }
    // The same work whether the account exists or not, and whatever the password's length,
    // so that timing tells nothing about the address.
    static const std::string dummy = hashPassword("not a password of anybody", HashCost::owasp());
    bool tooLong = password.size() > 1024;
    // Verifies at most 1024 bytes, the same cap checkPassword enforces. An overlong password
    // therefore costs the same as a 1024-byte one and is still rejected through tooLong.
    std::string_view candidate(password.data(), std::min<std::size_t>(password.size(), 1024));
    // Counts every verification, whether or not the account exists.
    ++verifications_;
    bool matches = verifyPassword(account ? hash : dummy, std::string(candidate));
    if (!account || tooLong || !matches)
        return std::nullopt;
    return account;
}

// Each new session first purges the expired ones. Only the hash of the token is stored; the raw
// token is returned once and later found by hashing it again. The expiry is in seconds, so a
// lifetime of 3600 expires an hour after now.
std::string Accounts::createSession(std::int64_t accountId, std::int64_t lifetime)
{
    std::string token = randomHex(32);
    std::lock_guard lock(db_.mutex());
    Stmt(db_.handle(), "DELETE FROM sessions WHERE expires < ?").bind(1, nowSeconds()).run();
    Stmt(db_.handle(), "INSERT INTO sessions(token_hash, account_id, expires) VALUES(?,?,?)")
        .bind(1, sha256Hex(token))
        .bind(2, accountId)
        .bind(3, nowSeconds() + lifetime)
        .run();
    return token;
}

std::optional<Account> Accounts::sessionAccount(const std::string& token)
{
    // Tokens of any length other than 64 are refused before any hashing or locking.
    if (token.size() != 64)
        return std::nullopt;
    std::lock_guard lock(db_.mutex());
    // The session still counts during its expiry second (expires >= now), which matches the purge
    // in createSession, where only expires < now is deleted.
    Stmt q(db_.handle(), "SELECT a.id, a.email, a.identity_token FROM sessions s JOIN accounts a ON a.id = s.account_id "
                         "WHERE s.token_hash=? AND s.expires >= ?");
    q.bind(1, sha256Hex(token)).bind(2, nowSeconds());
    if (!q.step())
        return std::nullopt;
    return Account {q.integer(0), q.text(1), q.text(2)};
}

// An unknown token deletes nothing and raises no error.
void Accounts::endSession(const std::string& token)
{
    std::lock_guard lock(db_.mutex());
    Stmt(db_.handle(), "DELETE FROM sessions WHERE token_hash=?").bind(1, sha256Hex(token)).run();
}

namespace {
enum class SettingKind { Decimal, Text, Bool, Days };
struct SettingDef {
    const char* name;
    SettingKind kind;
    const char* fallback; // answered when the setting was never set; null answers null
};
// The only settings accepted. settingsAnswer lists every name here, using the fallback until a
// value is set; for example, admin answers true and weekend_days answers [5,6].
const SettingDef kSettings[] = {
    {"daily_work_hours", SettingKind::Decimal, nullptr},
    {"time_rounding_rule", SettingKind::Decimal, nullptr},
    {"time_rounding_granularity", SettingKind::Decimal, nullptr},
    {"timezone", SettingKind::Text, nullptr},
    {"base_currency", SettingKind::Text, nullptr},
    {"display_time_as_number", SettingKind::Bool, nullptr},
    {"admin", SettingKind::Bool, "true"},
    {"weekend_days", SettingKind::Days, "[5,6]"},
    {"mileage_base_rate", SettingKind::Decimal, nullptr},
    {"mileage_unit", SettingKind::Text, nullptr},
};

// Linear search; an unknown name gives null.
const SettingDef* settingDef(const std::string& name)
{
    for (const auto& d : kSettings)
        if (name == d.name)
            return &d;
    return nullptr;
}

// Stored values are already in their answer form (a json literal).
std::string settingLiteral(const SettingDef& def, const std::string& value)
{
    // Turns user input into the JSON text that is stored, throwing AccountError when the input
    // does not fit the kind.
    switch (def.kind) {
    case SettingKind::Decimal: {
        // The canonical decimal text is stored; settingsAnswer turns it back with decimalValue.
        auto c = canonicalDecimal(value);
        if (!c)
            throw AccountError(std::string(def.name) + " takes a decimal number");
        return *c;
    }
    case SettingKind::Text:
        if (!isAcceptableText(value) || value.size() > 200)
            throw AccountError(std::string(def.name) + " takes a short text");
        // Dumping quotes and escapes the text, so Europe/Berlin is stored as "Europe/Berlin" with
        // the quotes.
        return nlohmann::json(value).dump();
    case SettingKind::Bool:
        if (value == "true" || value == "false")
            return value;
        throw AccountError(std::string(def.name) + " takes true or false");
    case SettingKind::Days: {
        // Days as the service counts them, 0 = Monday … 6 = Sunday, separated by commas.
        nlohmann::json days = nlohmann::json::array();
        // Each comma-separated part must be a single digit from 0 to 6; for example, "5,6" is
        // stored as [5,6], and "7" or "56" throws.
        for (const auto& part : splitTags(value)) {
            if (part.size() != 1 || part[0] < '0' || part[0] > '6')
                throw AccountError("weekend_days takes day numbers 0 (Monday) to 6 (Sunday), e.g. 5,6");
            days.push_back(part[0] - '0');
        }
        return days.dump();
    }
    }
    // Reached only if kind holds a value outside the enum.
    return "null";
}
} // namespace

bool Accounts::isKnownSetting(const std::string& name) { return settingDef(name) != nullptr; }

// The name and value are checked before the lock is taken. The upsert replaces an earlier value of
// the same setting.
void Accounts::setSetting(const std::string& email, const std::string& name, const std::string& value)
{
    const SettingDef* def = settingDef(name);
    if (!def)
        throw AccountError("unknown setting " + name);
    std::string literal = settingLiteral(*def, value);
    std::lock_guard lock(db_.mutex());
    auto id = requireId(email);
    Stmt(db_.handle(), "INSERT INTO account_settings(account_id, name, value) VALUES(?,?,?) "
                       "ON CONFLICT(account_id, name) DO UPDATE SET value=excluded.value")
        .bind(1, id)
        .bind(2, name)
        .bind(3, literal)
        .run();
}

nlohmann::json Accounts::settingsAnswer(const Account& account)
{
    std::lock_guard lock(db_.mutex());
    // The answer always carries status, the identity token and one entry for each setting in
    // kSettings.
    nlohmann::json out = {{"status", "OK"}, {"identity_token", account.identityToken}};
    for (const auto& d : kSettings)
        out[d.name] = d.fallback ? nlohmann::json::parse(d.fallback) : nlohmann::json();
    Stmt q(db_.handle(), "SELECT name, value FROM account_settings WHERE account_id=?");
    q.bind(1, account.id);
    while (q.step()) {
        // Stored names no longer in kSettings are skipped.
        const SettingDef* def = settingDef(q.text(0));
        if (!def)
            continue;
        // Decimals go through decimalValue; the other kinds are parsed back from the JSON text
        // they were stored as.
        out[def->name] = def->kind == SettingKind::Decimal ? decimalValue(q.text(1)) : nlohmann::json::parse(q.text(1));
    }
    nlohmann::json infos = nlohmann::json::object();
    // The account's own notice sorts above the one for everybody (scope 0), so it wins when both
    // exist.
    Stmt n(db_.handle(), "SELECT message, type, url, code FROM notices WHERE scope IN (?, 0) ORDER BY scope DESC LIMIT 1");
    n.bind(1, account.id);
    if (n.step()) {
        infos["notification"] = n.text(0);
        infos["notification_type"] = n.text(1);
        infos["notification_url"] = n.text(2);
        infos["notification_code"] = n.text(3);
    }
    // Fetching settings uses up the resync request. changes() > 0 shows that one existed, so
    // resync is reported once per request.
    Stmt r(db_.handle(), "DELETE FROM resync_requests WHERE account_id=?");
    r.bind(1, account.id).run();
    if (db_.changes() > 0)
        infos["resync"] = true;
    // infos appears only when there is a notice or a resync to report.
    if (!infos.empty())
        out["infos"] = infos;
    return out;
}

void Accounts::setNotice(const std::string& email, const std::string& message, const std::string& type,
                         const std::string& url, const std::string& code)
{
    // All four texts are checked, and message and type must not be empty, before the lock is
    // taken.
    for (const auto* t : {&message, &type, &url, &code})
        if (!isAcceptableText(*t))
            throw AccountError("notice texts must be plain text");
    if (message.empty() || type.empty())
        throw AccountError("a notice needs a message and a type");
    std::lock_guard lock(db_.mutex());
    // An empty address sets the notice for every account. Each scope holds one notice, which
    // INSERT OR REPLACE overwrites.
    std::int64_t scope = email.empty() ? 0 : requireId(email);
    Stmt(db_.handle(), "INSERT OR REPLACE INTO notices(scope, message, type, url, code) VALUES(?,?,?,?,?)")
        .bind(1, scope)
        .bind(2, message)
        .bind(3, type)
        .bind(4, url)
        .bind(5, code)
        .run();
}

void Accounts::clearNotice(const std::string& email)
{
    std::lock_guard lock(db_.mutex());
    // An empty address clears only the notice for every account; notices of single accounts stay.
    std::int64_t scope = email.empty() ? 0 : requireId(email);
    Stmt(db_.handle(), "DELETE FROM notices WHERE scope=?").bind(1, scope).run();
}

void Accounts::requestResync(const std::string& email)
{
    std::lock_guard lock(db_.mutex());
    auto id = requireId(email);
    // INSERT OR IGNORE merges repeated requests into the single one that the next settingsAnswer
    // consumes.
    Stmt(db_.handle(), "INSERT OR IGNORE INTO resync_requests(account_id) VALUES(?)").bind(1, id).run();
}

} // namespace zorv::service
