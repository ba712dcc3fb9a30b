/*
 * Serves a record-keeping API over one records table: each request's form members are collected
 * and checked, then dispatched by service word and action to listing, creating, updating,
 * deleting, archiving, clock stopping, tag clearing or upload-address issuing. The entity table
 * drives which members each service accepts and how their texts become typed JSON, while project,
 * task and client references are stored as row ids and rendered back as key and name. Mutating
 * calls run through withOperationId, which holds the database mutex, locks the account row,
 * replays a remembered answer for a repeated operation_id and runs after-commit work such as
 * removing replaced attachment files. Uploads write their file durably before the record naming it
 * is committed; sweepFiles and sweepOperations later clear unnamed files and old remembered
 * answers.
 */
#include "records.h"

#include "util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace zorv::service {

using nlohmann::json;

// Adds status "OK" to the caller's body, overwriting any status it had, and pairs it with HTTP
// 200.
ApiResult ApiResult::ok(json body)
{
    body["status"] = "OK";
    return {200, std::move(body)};
}

// Builds a fresh error body; the HTTP code is the caller's choice, so several refusals in this
// file go out with 200, such as "The clock is not running".
ApiResult ApiResult::refusal(int http, const std::string& reason)
{
    return {http, json {{"status", "ERROR"}, {"reason_fmt", reason}}};
}

namespace {

// Cap on unexpired upload tokens per account, checked in get_upload_url after expired ones are
// purged; with 100 live tokens the next request gets 429.
constexpr std::int64_t kMaxUploadAddresses = 100;

// Kind selects validation, refusal and rendering rules; Type decides how parseValue turns a form
// string into stored JSON.
enum class Kind { Client, Project, Task, TimeEntry, Expense, LogEvent, FixedIncome, VariableIncome, PersonCost, TaxRate, Attachment };
enum class Type { Text, Decimal, Float, Int, Bool, Day };

// One member a client may send for an entity; it is stored in Rec::data under the same name and
// always emitted by toJson.
struct FieldDef {
    const char* name;
    Type type;
};

// The four flags say which reference members (project_key/name, task_key/name, client_key/name)
// and whether tags are accepted on create and update, and which of them toJson renders.
struct EntityDef {
    Kind kind;
    const char* service;   // path word and list name
    const char* className; // entity name used by attachments
    std::vector<FieldDef> fields;
    // In the aggregate initializers below the trailing booleans are in this order; Client's
    // "false, false, false, true" means only tags, while the incomes take all three references but
    // no tags.
    bool project = false, task = false, client = false, tagged = false;
};

// Built once on first call as function-local statics, so pointers returned by entityByService and
// references from entityOf stay valid for the whole process.
const std::vector<EntityDef>& entities()
{
    static const std::vector<FieldDef> entryFields = {
        {"description", Type::Text}, {"approved_level", Type::Int}, {"date", Type::Day}};
    // Prepends the shared description, approved_level and date fields to the kind's own, so every
    // time cell, expense and log event starts with those three.
    auto entry = [&](std::vector<FieldDef> more) {
        auto f = entryFields;
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // PersonCost, TaxRate and attachment_info keep all four flags false, so they accept and render
    // no references and no tags.
    static const std::vector<EntityDef> defs = {
        {Kind::Client, "clients", "Client",
         {{"name", Type::Text}, {"fiscal_number", Type::Text}, {"email", Type::Text}, {"phone", Type::Text},
          {"fax", Type::Text}, {"address", Type::Text}, {"notes", Type::Text}},
         false, false, false, true},
        {Kind::Project, "projects", "Project",
         {{"name", Type::Text}, {"code", Type::Text}, {"complete", Type::Bool}, {"notes", Type::Text},
          {"budget", Type::Decimal}},
         false, false, true, true},
        {Kind::Task, "tasks", "Task",
         {{"name", Type::Text}, {"code", Type::Text}, {"level", Type::Int}, {"effort", Type::Float},
          {"percentage_complete", Type::Float}, {"due_date", Type::Day}, {"notes", Type::Text}},
         true, false, false, true},
        {Kind::TimeEntry, "time_cells", "TimeEntry",
         entry({{"hours", Type::Float}, {"start_time", Type::Int}, {"non_billable", Type::Bool}}), true, true, false,
         true},
        {Kind::Expense, "expenses", "Expense",
         entry({{"amount", Type::Decimal}, {"type", Type::Int}, {"quantity", Type::Decimal},
                {"start_value", Type::Decimal}, {"tax_rate", Type::Decimal}, {"non_billable", Type::Bool}}),
         true, true, false, true},
        {Kind::LogEvent, "log_events", "LogEvent", entry({{"category", Type::Text}}), true, true, false, true},
        {Kind::FixedIncome, "fixed_incomes", "FixedIncome",
         {{"description", Type::Text}, {"notes", Type::Text}, {"amount", Type::Decimal}, {"date", Type::Day}}, true,
         true, true, false},
        {Kind::VariableIncome, "derivate_incomes", "VariableIncome",
         {{"description", Type::Text}, {"notes", Type::Text}, {"type", Type::Int}, {"amount_per_unit", Type::Decimal},
          {"start_date", Type::Day}, {"end_date", Type::Day}},
         true, true, true, false},
        {Kind::PersonCost, "person_costs", "PersonCost",
         {{"amount_per_hour", Type::Decimal}, {"start_date", Type::Day}, {"end_date", Type::Day}}},
        {Kind::TaxRate, "tax_rates", "TaxRate",
         {{"value", Type::Decimal}, {"name", Type::Text}, {"description", Type::Text}}},
        {Kind::Attachment, "attachment_info", "AttachmentInfo", {{"filename", Type::Text}}},
    };
    return defs;
}

// Linear search on the path word; a null result makes dispatch answer 404 "Unknown request".
const EntityDef* entityByService(const std::string& s)
{
    for (const auto& d : entities())
        if (s == d.service)
            return &d;
    return nullptr;
}

// Each Kind enumerator has a definition above, so the throw is reached only if the enumeration and
// the table drift apart.
const EntityDef& entityOf(Kind k)
{
    for (const auto& d : entities())
        if (d.kind == k)
            return d;
    throw std::logic_error("unknown kind");
}

// isEntry picks the three dated kinds that carry approved_level; isIncome the two income kinds;
// together they choose the fuller edit-refusal chain.
bool isEntry(Kind k) { return k == Kind::TimeEntry || k == Kind::Expense || k == Kind::LogEvent; }
bool isIncome(Kind k) { return k == Kind::FixedIncome || k == Kind::VariableIncome; }

// Attachment owners: entity, the member that names them, and their name member.
struct OwnerKind {
    const char* className;
    Kind kind;
    // Form and answer member that carries the owner's key; the three entry kinds share event_key,
    // so toJson and the update loop take the first kind in table order that matches. A null
    // nameMember means the owner can only be given by key.
    const char* keyMember;
    const char* nameMember;
};
// Order matters: loops over this table stop at the first matching owner kind, and upload takes
// class_name from these names verbatim.
const OwnerKind kOwners[] = {
    {"Expense", Kind::Expense, "event_key", nullptr},   {"LogEvent", Kind::LogEvent, "event_key", nullptr},
    {"TimeEntry", Kind::TimeEntry, "event_key", nullptr}, {"Project", Kind::Project, "project_key", "project_name"},
    {"Task", Kind::Task, "task_key", "task_name"},         {"Client", Kind::Client, "client_key", "client_name"},
};

// Thrown by value and caught in call, upload and their run lambdas, where it becomes an ERROR body
// with the given HTTP code; member names the form member reported under errors.
struct BadRequest {
    int http;
    std::string reason;
    std::string member;
};

// One row of records in memory: id 0 means not inserted yet, so save inserts; a reference id of 0
// means none; ownerId is used by attachments for the record they belong to.
struct Rec {
    std::int64_t id = 0;
    std::string entity;
    std::string key;
    json data = json::object();
    std::int64_t projectId = 0, taskId = 0, clientId = 0, ownerId = 0;
    json tags = json::array();
    // Set only on a time entry whose clock is running; its presence alone makes toJson report
    // current as true.
    std::optional<std::string> clockStart;
    std::optional<std::string> fileName;
    bool deleted = false;
    std::string modified;
};

// Column order must match the indexes readRec reads, since every SELECT built with this list is
// read by readRec.
const char* kRecordColumns = "id, entity, key, data, project_id, task_id, client_id, owner_id, tags, clock_start, "
                             "file_name, deleted, modified";

// The stored data and tags texts are parsed as JSON here; data holds the typed members, tags a
// JSON array of strings.
Rec readRec(Stmt& q)
{
    Rec r;
    r.id = q.integer(0);
    r.entity = q.text(1);
    r.key = q.text(2);
    r.data = json::parse(q.text(3));
    r.projectId = q.integer(4);
    r.taskId = q.integer(5);
    r.clientId = q.integer(6);
    r.ownerId = q.integer(7);
    r.tags = json::parse(q.text(8));
    r.clockStart = q.optText(9);
    r.fileName = q.optText(10);
    r.deleted = q.integer(11) != 0;
    r.modified = q.text(12);
    return r;
}

// Absent and non-string members both give an empty string, so callers cannot tell missing from
// empty.
std::string textOf(const json& data, const char* name)
{
    auto it = data.find(name);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decimals are stored as canonical strings, so numeric strings are accepted too: "12.50" gives
// 12.5; a string strtod cannot read gives 0, and null or other types give nothing.
std::optional<double> numberOf(const json& data, const char* name)
{
    auto it = data.find(name);
    if (it == data.end() || it->is_null())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string())
        return std::strtod(it->get<std::string>().c_str(), nullptr);
    return std::nullopt;
}

// Sign of a decimal member; nothing when it is absent.
std::optional<int> decimalSignOf(const json& data, const char* name)
{
    // A member stored as a number or null counts as absent here, just like a missing one.
    auto it = data.find(name);
    if (it == data.end() || !it->is_string())
        return std::nullopt;
    return decimalSign(it->get<std::string>());
}

// For Decimal, Float, Int and Day an empty string yields null, which dispatch turns into erasing
// the member; Text keeps an empty string and Bool reads it as false.
json parseValue(Type type, const std::string& name, const std::string& s)
{
    auto bad = [&] { return BadRequest {400, "Invalid value for " + name, name}; };
    switch (type) {
    case Type::Text:
        // 64 * 1024 is 65536 bytes, the same bound collectFields puts on every member.
        if (s.size() > 64 * 1024)
            throw BadRequest {413, "Value too long for " + name, name};
        return s;
    case Type::Decimal: {
        if (s.empty())
            return nullptr;
        // Only the canonical form is stored, so two spellings of one amount are saved as the same
        // string.
        auto c = canonicalDecimal(s);
        if (!c)
            throw bad();
        return *c;
    }
    case Type::Float: {
        if (s.empty())
            return nullptr;
        // Strings longer than 40 characters are refused before strtod runs.
        if (!isPlainNumber(s, true) || s.size() > 40)
            throw bad();
        double v = std::strtod(s.c_str(), nullptr);
        // Rejects infinities, NaN and magnitudes above 1e12, so stored floats stay finite and
        // bounded.
        if (!std::isfinite(v) || std::fabs(v) > 1e12)
            throw bad();
        return v;
    }
    case Type::Int: {
        if (s.empty())
            return nullptr;
        if (!isPlainNumber(s, false))
            throw bad();
        char* end = nullptr;
        // Cleared first so an ERANGE from strtoll is not confused with an errno left by earlier
        // code.
        errno = 0;
        long long v = std::strtoll(s.c_str(), &end, 10);
        // 2^53 is 9007199254740992, the largest range where every integer is exact as a double,
        // which numberOf reads; "9007199254740993" is refused with 400.
        if (errno != 0 || std::llabs(v) > (1LL << 53))
            throw bad();
        return v;
    }
    // Case-insensitive: "Yes" gives true, "" gives false, "maybe" throws 400 naming the member.
    case Type::Bool: {
        std::string l;
        for (char ch : s)
            l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        if (l == "true" || l == "1" || l == "yes")
            return true;
        if (l == "false" || l == "0" || l == "no" || l.empty())
            return false;
        throw bad();
    }
    case Type::Day:
        if (s.empty())
            return nullptr;
        if (!isValidDay(s))
            throw bad();
        return s;
    }
    return nullptr;
}

// An unrecognised value throws BadRequest reporting the member as "flag", not as the member that
// was actually sent.
bool parseFlag(const std::string& s)
{
    return parseValue(Type::Bool, "flag", s).get<bool>();
}

} // namespace

// Per-request context: the form members, lookups restricted to the caller's account, and what a
// mutating call must do once its change is committed.
struct Records::Call {
    Db& db;
    const Account& account;
    std::string service;
    std::string action;
    std::map<std::string, std::string> fields; // members other than "lang"
    std::string baseUrl;
    // Row id to (key, name) of referenced projects, tasks and clients, so a list reads each parent
    // once; cleared at every transaction attempt and entry-erased whenever that row is saved.
    std::unordered_map<std::int64_t, std::pair<std::string, std::string>> refCache;
    std::vector<std::string> filesToRemove; // once the change is committed
    std::optional<std::vector<std::string>> tags; // split before the store is locked

    // Returns nullptr for an absent member, which callers keep apart from an empty one (an empty
    // key on create makes a new record).
    const std::string* get(const std::string& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }

    // operation_id is always let through because withOperationId reads it from the raw form.
    void allowOnly(const std::set<std::string>& allowed) const
    {
        for (const auto& [name, value] : fields)
            if (!allowed.count(name) && name != "operation_id")
                throw BadRequest {400, "Unknown member " + name, name};
    }

    // Monotonic modification time: never behind an earlier one, even if the clock steps back
    // or another instance's clock is behind. Read and moved under the account's lock.
    std::string stamp()
    {
        // Example: stored 1000 and now 998 returns the stored second unchanged; stored 990 and now
        // 1000 writes 1000 and returns it, so modification times never go backwards.
        std::int64_t now = nowSeconds();
        {
            Stmt q(db, "SELECT clock FROM accounts WHERE id=?");
            q.bind(1, account.id);
            // Within the second already stored there is nothing new to write.
            if (q.step())
                if (std::int64_t stored = q.integer(0); stored >= now)
                    return formatTimestamp(stored);
        }
        Stmt(db, "UPDATE accounts SET clock=? WHERE id=?").bind(1, now).bind(2, account.id).run();
        return formatTimestamp(now);
    }

    // includeDeleted lets delete recognise a record that is already gone and answer OK again.
    std::optional<Rec> byKey(const char* entity, const std::string& key, bool includeDeleted = false)
    {
        Stmt q(db, std::string("SELECT ") + kRecordColumns
                        + " FROM records WHERE account_id=? AND entity=? AND key=? AND (deleted=0 OR ?=1)");
        q.bind(1, account.id).bind(2, entity).bind(3, key).bind(4, includeDeleted ? 1 : 0);
        if (!q.step())
            return std::nullopt;
        return readRec(q);
    }

    // Not filtered on deleted, so references to a deleted project or task are still found; id 0
    // stands for no reference and is answered without a query.
    std::optional<Rec> byId(std::int64_t id)
    {
        if (id == 0)
            return std::nullopt;
        Stmt q(db, std::string("SELECT ") + kRecordColumns + " FROM records WHERE account_id=? AND id=?");
        q.bind(1, account.id).bind(2, id);
        if (!q.step())
            return std::nullopt;
        return readRec(q);
    }

    // Matches on the folded name computed by foldName, live records only; projectId 0 searches the
    // whole account, otherwise just that project, and the lowest id wins among duplicates.
    std::optional<Rec> byName(const char* entity, const std::string& name, std::int64_t projectId)
    {
        Stmt q(db, std::string("SELECT ") + kRecordColumns
                        + " FROM records WHERE account_id=? AND entity=? AND folded_name=? AND deleted=0"
                          " AND (? = 0 OR project_id = ?) ORDER BY id LIMIT 1");
        q.bind(1, account.id).bind(2, entity).bind(3, foldName(name)).bind(4, projectId).bind(5, projectId);
        if (!q.step())
            return std::nullopt;
        return readRec(q);
    }

    // A missing or deleted record throws 404 such as "Unknown project_key", reported under that
    // member.
    Rec requireKey(const char* entity, const std::string& member, const std::string& key)
    {
        auto r = byKey(entity, key);
        if (!r)
            throw BadRequest {404, "Unknown " + member, member};
        return *r;
    }

    // A row not found (another account's, or gone) is cached as an empty key and name. The
    // returned reference points into refCache and stays valid until that entry is erased by save
    // or the cache is cleared.
    const std::pair<std::string, std::string>& ref(std::int64_t id)
    {
        auto it = refCache.find(id);
        if (it != refCache.end())
            return it->second;
        std::pair<std::string, std::string> v;
        Stmt q(db, "SELECT key, data FROM records WHERE id=? AND account_id=?");
        q.bind(1, id).bind(2, account.id);
        if (q.step())
            v = {q.text(0), textOf(json::parse(q.text(1)), "name")};
        return refCache.emplace(id, v).first->second;
    }

    // folded_name is recomputed from data.name on every save and stored as null when there is no
    // string name; byName and checkDuplicate rely on it.
    void save(Rec& r, const std::string& modified)
    {
        r.modified = modified;
        std::optional<std::string> folded;
        if (r.data.contains("name") && r.data["name"].is_string())
            folded = foldName(r.data["name"].get<std::string>());
        if (r.id == 0) {
            // New records get a fresh random key, and the RETURNING clause hands back the row id
            // so later saves of the same Rec update instead of inserting twice.
            r.key = randomHex(16);
            Stmt q(db, "INSERT INTO records(account_id, entity, key, folded_name, project_id, task_id, client_id, "
                       "owner_id, data, tags, clock_start, file_name, deleted, modified) "
                       "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id");
            q.bind(1, account.id)
                .bind(2, r.entity)
                .bind(3, r.key)
                .bind(4, folded)
                .bind(5, r.projectId)
                .bind(6, r.taskId)
                .bind(7, r.clientId)
                .bind(8, r.ownerId)
                .bind(9, r.data.dump())
                .bind(10, r.tags.dump())
                .bind(11, r.clockStart)
                .bind(12, r.fileName)
                .bind(13, r.deleted ? 1 : 0)
                .bind(14, r.modified)
                .step();
            r.id = q.integer(0);
        } else {
            Stmt(db, "UPDATE records SET folded_name=?, project_id=?, task_id=?, client_id=?, owner_id=?, data=?, "
                     "tags=?, clock_start=?, file_name=?, deleted=?, modified=? WHERE id=? AND account_id=?")
                .bind(1, folded)
                .bind(2, r.projectId)
                .bind(3, r.taskId)
                .bind(4, r.clientId)
                .bind(5, r.ownerId)
                .bind(6, r.data.dump())
                .bind(7, r.tags.dump())
                .bind(8, r.clockStart)
                .bind(9, r.fileName)
                .bind(10, r.deleted ? 1 : 0)
                .bind(11, r.modified)
                .bind(12, r.id)
                .bind(13, account.id)
                .run();
        }
        // Drops any cached key and name for this row so a rename shows in later answers of the
        // same request.
        refCache.erase(r.id);
    }

    // Every defined field is emitted: absent ones as null, or false for Bool; stored decimal
    // strings go through decimalValue. References come back as key and name through the cache.
    json toJson(const EntityDef& def, const Rec& r)
    {
        json out = json::object();
        out["key"] = r.key;
        for (const auto& f : def.fields) {
            auto it = r.data.find(f.name);
            if (it == r.data.end() || it->is_null()) {
                out[f.name] = f.type == Type::Bool ? json(false) : json(nullptr);
                continue;
            }
            out[f.name] = f.type == Type::Decimal ? decimalValue(it->get<std::string>()) : *it;
        }
        // complete is sent only when true, so an unarchived project's answer has no complete
        // member.
        if (def.kind == Kind::Project && !out.value("complete", false))
            out.erase("complete");
        auto putRef = [&](std::int64_t id, const char* keyMember, const char* nameMember) {
            if (id == 0)
                return;
            const auto& [k, n] = ref(id);
            out[keyMember] = k;
            out[nameMember] = n;
        };
        if (def.project)
            putRef(r.projectId, "project_key", "project_name");
        if (def.task)
            putRef(r.taskId, "task_key", "task_name");
        if (def.client)
            putRef(r.clientId, "client_key", "client_name");
        if (def.tagged)
            out["tags"] = r.tags;
        if (def.kind == Kind::TimeEntry) {
            out["current"] = r.clockStart.has_value();
            if (r.clockStart)
                out["clock_start"] = *r.clockStart;
        }
        if (def.kind == Kind::Attachment) {
            // A deleted attachment keeps its record but answers with an empty url.
            out["url"] = r.deleted ? std::string() : baseUrl + "/attachment_info/file/" + r.key;
            out["content_type"] = textOf(r.data, "content_type");
            out["data_key"] = textOf(r.data, "data_key");
            out["size"] = r.data.value("size", 0);
            // The owner is read even if deleted; class_name and the owner's key member come from
            // the first kOwners entry whose service equals the owner's entity.
            if (auto owner = byId(r.ownerId)) {
                for (const auto& o : kOwners) {
                    if (owner->entity == entityOf(o.kind).service) {
                        out["class_name"] = o.className;
                        out[o.keyMember] = owner->key;
                        break;
                    }
                }
            }
        }
        out["modification_date"] = r.modified;
        if (r.deleted)
            out["deleted"] = true;
        return out;
    }

    // Same shape as a list item plus status, used for single-record answers.
    json answer(const EntityDef& def, const Rec& r)
    {
        json out = toJson(def, r);
        out["status"] = "OK";
        return out;
    }
};

namespace {

// The application's validation rules, checked against the record as it would be stored.
struct Verdict {
    // errors maps member to message, reason is a single refusal; result answers either with HTTP
    // 200, and for tasks mirrors the reason under errors as well.
    json errors = json::object();
    std::string reason;
    bool ok() const { return errors.empty() && reason.empty(); }
    ApiResult result(Kind kind) const
    {
        json body {{"status", "ERROR"}};
        if (!reason.empty()) {
            body["reason_fmt"] = reason;
            if (kind == Kind::Task)
                body["errors"] = json {{"reason_fmt", reason}};
        } else {
            body["errors"] = errors;
        }
        return {200, body};
    }
};

bool isComplete(const Rec& project) { return project.data.value("complete", false); }

// allowEditing of records filed under a course and a task.
std::string entryEditRefusal(Records::Call& c, Kind kind, const Rec& r)
{
    auto project = c.byId(r.projectId);
    if (project && isComplete(*project))
        return "Project is archived";
    if (auto task = c.byId(r.taskId)) {
        if (numberOf(task->data, "percentage_complete").value_or(0) >= 100)
            return "Task is complete";
        auto taskProject = c.byId(task->projectId);
        if (taskProject && isComplete(*taskProject))
            return "Project is archived";
    }
    // approved_level above 0 locks time cells, expenses and log events; incomes have no such
    // member and are never locked this way.
    if (isEntry(kind) && numberOf(r.data, "approved_level").value_or(0) > 0)
        return "Already approved";
    return {};
}

// Counts other live records of the same entity with the same folded name; a new record has id 0,
// which matches no row. projectScope 0 checks the whole account. A hit adds an error rather than a
// refusal.
void checkDuplicate(Records::Call& c, const Rec& r, Verdict& v, std::int64_t projectScope)
{
    std::string name = textOf(r.data, "name");
    Stmt q(c.db, "SELECT COUNT(*) FROM records WHERE account_id=? AND entity=? AND folded_name=? AND deleted=0 "
                 "AND id<>? AND (? = 0 OR project_id=?)");
    q.bind(1, c.account.id).bind(2, r.entity).bind(3, foldName(name)).bind(4, r.id).bind(5, projectScope).bind(6, projectScope);
    q.step();
    if (q.integer(0) > 0)
        v.errors["name"] = "Duplicate";
}

// Clients, projects, tasks, person costs, tax rates and attachments are judged in the first switch
// and return; entries and incomes fall through to the shared reference and date checks.
void validateFields(Records::Call& c, Kind kind, const Rec& r, bool clockRunning, Verdict& v)
{
    auto missingName = [&] {
        // A name of only spaces, tabs or line breaks counts as missing.
        if (textOf(r.data, "name").find_first_not_of(" \t\r\n") == std::string::npos) {
            v.errors["name"] = "Mandatory";
            return true;
        }
        return false;
    };
    auto dateOrder = [&] {
        std::string s = textOf(r.data, "start_date"), e = textOf(r.data, "end_date");
        // Plain string comparison of the stored days; equal start and end dates are refused too.
        if (!s.empty() && !e.empty() && !(s < e)) {
            v.errors["start_date"] = "Start date must be earlier than the end date";
            v.errors["end_date"] = "Start date must be earlier than the end date";
        }
    };
    // Absent and zero both fail, since the absent sign defaults to 0.
    auto positive = [&](const char* member) { return decimalSignOf(r.data, member).value_or(0) > 0; };
    switch (kind) {
    case Kind::Client:
    case Kind::Project:
        if (!missingName())
            checkDuplicate(c, r, v, 0);
        return;
    case Kind::Task:
        // Task names must be unique only within their project; a task without a project gets only
        // the project_key error.
        if (!missingName() && r.projectId != 0)
            checkDuplicate(c, r, v, r.projectId);
        if (r.projectId == 0)
            v.errors["project_key"] = "Mandatory";
        return;
    case Kind::PersonCost:
        if (!positive("amount_per_hour"))
            v.errors["amount_per_hour"] = "Mandatory";
        dateOrder();
        return;
    case Kind::TaxRate:
        if (!positive("value"))
            v.errors["value"] = "Field must be >= 0";
        return;
    case Kind::Attachment:
        return;
    default:
        break;
    }
    // A pending project made by name has id -1 in the probe, so it counts as present here.
    if (r.projectId == 0) {
        v.errors["project_key"] = "Mandatory";
        // A time entry without a project is reported on project_key alone; no date or hours errors
        // are added.
        if (kind == Kind::TimeEntry)
            return;
    }
    // An income with none of the three references also gets an error under key.
    if (isIncome(kind) && r.projectId == 0 && r.taskId == 0 && r.clientId == 0)
        v.errors["key"] = "Mandatory";
    // Variable incomes are dated by start_date and end_date instead.
    bool needsDate = kind != Kind::VariableIncome;
    if (needsDate && textOf(r.data, "date").empty())
        v.errors["date"] = "Mandatory";
    switch (kind) {
    case Kind::TimeEntry:
        // A create that starts the clock needs no hours yet; stopping the clock fills them in.
        if (!clockRunning && !(numberOf(r.data, "hours").value_or(0) > 0))
            v.errors["hours"] = "Mandatory";
        break;
    case Kind::Expense:
        // Type 1 accepts no amount when quantity is positive, but never a negative amount; e.g.
        // amount absent and quantity "3" passes, amount "-5" fails. Other types need a positive
        // amount.
        if (numberOf(r.data, "type").value_or(0) == 1) {
            int a = decimalSignOf(r.data, "amount").value_or(0);
            bool hasAmount = decimalSignOf(r.data, "amount").has_value() && a != 0;
            if (a < 0 || !(hasAmount || positive("quantity")))
                v.errors["amount"] = "Mandatory";
        } else if (!positive("amount")) {
            v.errors["amount"] = "Mandatory";
        }
        break;
    case Kind::LogEvent:
        if (textOf(r.data, "description").empty())
            v.errors["description"] = "Mandatory";
        break;
    case Kind::FixedIncome:
        if (!positive("amount"))
            v.errors["amount"] = "Mandatory";
        break;
    case Kind::VariableIncome:
        if (!positive("amount_per_unit"))
            v.errors["amount_per_unit"] = "Mandatory";
        dateOrder();
        break;
    default:
        break;
    }
}

// Refusal of a change to an existing or new record (allowCreating / allowEditing).
std::string editRefusal(Records::Call& c, Kind kind, const Rec& r)
{
    if (isEntry(kind) || isIncome(kind))
        return entryEditRefusal(c, kind, r);
    if (kind == Kind::Task) {
        auto project = c.byId(r.projectId);
        if (project && isComplete(*project))
            return "Project is archived";
    }
    return {};
}

// column is pasted into the SQL text, so callers pass only fixed column names; one count per
// entity, summed over live records.
std::int64_t countChildren(Records::Call& c, const char* column, std::int64_t id, const std::vector<const char*>& entities)
{
    std::int64_t n = 0;
    for (const char* e : entities) {
        Stmt q(c.db, std::string("SELECT COUNT(*) FROM records WHERE account_id=? AND deleted=0 AND entity=? AND ")
                          + column + "=?");
        q.bind(1, c.account.id).bind(2, e).bind(3, id);
        q.step();
        n += q.integer(0);
    }
    return n;
}

// Projects with actuals are refused before the task check, so a project with both reports actuals;
// a client is refused only while a live project uses it; other kinds follow the edit rules.
std::string deleteRefusal(Records::Call& c, Kind kind, const Rec& r)
{
    switch (kind) {
    case Kind::Project:
        if (countChildren(c, "project_id", r.id, {"time_cells", "expenses", "log_events"}) > 0)
            return "Project already has actuals reported";
        if (countChildren(c, "project_id", r.id, {"tasks"}) > 0)
            return "Project has tasks defined";
        return {};
    case Kind::Task: {
        std::string reason = editRefusal(c, kind, r);
        if (!reason.empty())
            return reason;
        if (countChildren(c, "task_id", r.id, {"time_cells", "expenses", "log_events"}) > 0)
            return "Task already has actuals reported";
        return {};
    }
    case Kind::Client:
        if (countChildren(c, "client_id", r.id, {"projects"}) > 0)
            return "Client is being used by a project";
        return {};
    default:
        return editRefusal(c, kind, r);
    }
}

// What names a deleted record must not outlive it, or the next full pull would bring the
// record back as a nameless stub on every device. Attachments go with their owner; incomes
// go with their course, which they require, and only lose a deleted task or client.
void deleteDependents(Records::Call& c, Kind kind, const Rec& parent, const std::string& stamp)
{
    // Collects live records of the given entities whose column points at the parent being deleted.
    auto dependents = [&](const std::string& where, const std::vector<const char*>& entities) {
        std::vector<Rec> out;
        for (const char* e : entities) {
            Stmt q(c.db, std::string("SELECT ") + kRecordColumns + " FROM records WHERE account_id=? AND entity=? "
                              "AND deleted=0 AND " + where + "=?");
            q.bind(1, c.account.id).bind(2, e).bind(3, parent.id);
            while (q.step())
                out.push_back(readRec(q));
        }
        return out;
    };
    // Attachment records are kept as deleted; their files are only queued, and removed after the
    // commit by the caller's afterCommit.
    for (auto& a : dependents("owner_id", {"attachment_info"})) {
        a.deleted = true;
        if (a.fileName) {
            c.filesToRemove.push_back(*a.fileName);
            a.fileName.reset();
        }
        c.save(a, stamp);
    }
    // Only projects, tasks and clients have incomes pointing at them; for other kinds only
    // attachments are handled.
    const char* column = kind == Kind::Project ? "project_id" : kind == Kind::Task ? "task_id"
        : kind == Kind::Client                 ? "client_id"
                                               : nullptr;
    if (!column)
        return;
    // Deleting a project deletes its incomes; deleting a task or client just clears that
    // reference, and the income is saved with the same stamp.
    for (auto& income : dependents(column, {"fixed_incomes", "derivate_incomes"})) {
        if (kind == Kind::Project)
            income.deleted = true;
        else if (kind == Kind::Task)
            income.taskId = 0;
        else
            income.clientId = 0;
        c.save(income, stamp);
    }
}

// Adds the elapsed whole minutes of a running clock to the entry's hours and stops it.
void stopClockAt(Rec& entry, std::int64_t reference)
{
    auto start = parseTimestamp(*entry.clockStart);
    std::int64_t elapsed = start ? std::max<std::int64_t>(0, reference - *start) : 0;
    double hours = numberOf(entry.data, "hours").value_or(0) + static_cast<double>(elapsed / 60) / 60.0;
    entry.data["hours"] = std::round(hours * 1e6) / 1e6;
    entry.clockStart.reset();
}

} // namespace

namespace {
// Earlier versions wrote an upload under its final name plus this ending and renamed it after
// the commit; a process stopped in between left such files, which the sweep puts in place.
const std::string kPartEnding = ".part";

// O_EXCL refuses an existing path, so a file is never overwritten. Partial writes and EINTR are
// retried; the file is fsynced, closed, then its directory fsynced. Any failure returns false and
// leaves removal of the file to the caller.
bool writeDurably(const std::filesystem::path& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write returning 0 counts as failure, which ends the loop instead of spinning.
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close is attempted even after a failed write or fsync, so the descriptor is never leaked.
    ok = ::close(fd) == 0 && ok;
    // The name too must be on disk before the record that names it is committed.
    int dir = ok ? ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir >= 0) {
        ok = ::fsync(dir) == 0;
        ::close(dir);
    }
    return ok;
}
} // namespace

// Creates the files directory and its parents at construction; std::filesystem throws if that
// fails.
Records::Records(Db& db, std::filesystem::path filesDir, std::size_t maxUploadBytes, Log log)
    : db_(db)
    , filesDir_(std::move(filesDir))
    , maxUpload_(maxUploadBytes)
    , log_(std::move(log))
{
    std::filesystem::create_directories(filesDir_);
}

void Records::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

// Runs after commit, so failures are logged rather than thrown; the record no longer names the
// file and sweepFiles removes it later.
void Records::removeFiles(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        std::error_code ec;
        std::filesystem::remove(filesDir_ / name, ec);
        if (ec)
            log("could not remove attachment file " + name + " (" + ec.message() + "); the start-up sweep removes it");
    }
}

// Holding the database mutex throughout means no upload sits between writing its file and
// committing its record while names are read and files removed.
void Records::sweepFiles(std::chrono::seconds olderThan)
{
    std::lock_guard lock(db_.mutex());
    std::set<std::string> named;
    {
        Stmt q(db_, "SELECT file_name FROM records WHERE file_name IS NOT NULL");
        while (q.step())
            named.insert(q.text(0));
    }
    std::vector<std::filesystem::path> present;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - olderThan;
    for (const auto& entry : std::filesystem::directory_iterator(filesDir_)) {
        std::error_code ec;
        // olderThan of zero takes every regular file; otherwise only files last written before the
        // cutoff, and a file whose time cannot be read is skipped.
        if (entry.is_regular_file() && (olderThan.count() == 0 || entry.last_write_time(ec) < cutoff) && !ec)
            present.push_back(entry.path());
    }
    std::size_t removed = 0, placed = 0;
    for (const auto& path : present) {
        std::string name = path.filename().string();
        if (named.count(name))
            continue;
        std::error_code ec;
        // A name with the ending whose stripped name is recorded but absent is renamed into place;
        // e.g. "abc.part" becomes "abc". Any other unnamed file is removed.
        if (name.size() > kPartEnding.size() && name.ends_with(kPartEnding)) {
            std::string target = name.substr(0, name.size() - kPartEnding.size());
            if (named.count(target) && !std::filesystem::exists(filesDir_ / target, ec)) {
                std::filesystem::rename(path, filesDir_ / target, ec);
                if (!ec) {
                    ++placed;
                    continue;
                }
            }
        }
        if (std::filesystem::remove(path, ec))
            ++removed;
        else if (ec)
            log("could not remove unused attachment file " + name + " (" + ec.message() + ")");
    }
    if (removed || placed)
        log("attachment files: " + std::to_string(removed) + " unused removed, " + std::to_string(placed)
            + " committed uploads put in place");
}

// Deletes remembered answers older than keep in batches of 500; a batch smaller than 500 means
// nothing older is left, and the total removed is returned.
std::size_t Records::sweepOperations(std::chrono::seconds keep)
{
    // In small batches, each under the lock on its own, so that requests pass in between.
    const std::string sql = std::string("DELETE FROM operations WHERE ") + db_.rowId() + " IN (SELECT " + db_.rowId()
        + " FROM operations WHERE created < ? LIMIT 500) RETURNING 1";
    const std::int64_t before = nowSeconds() - keep.count();
    std::size_t removed = 0;
    while (true) {
        std::size_t batch = 0;
        {
            std::lock_guard lock(db_.mutex());
            Stmt q(db_, sql);
            q.bind(1, before);
            while (q.step())
                ++batch;
        }
        removed += batch;
        if (batch < 500)
            return removed;
    }
}

// Any other action, unknown ones included, takes the path with operation ids; get_upload_url still
// commits on the other path, so its token is kept.
bool Records::isMutating(const std::string& action)
{
    return action != "list" && action != "get_upload_url" && action != "get";
}

static constexpr std::size_t kMaxMember = 64 * 1024;
static constexpr std::size_t kMaxTags = 1000;

// Every member's name must be acceptable text and its value valid UTF-8; names over 64 bytes or
// values over 65536 give 413, lang is dropped and a repeated member gives 400.
static std::map<std::string, std::string> collectFields(const Form& form)
{
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : form) {
        // Texts are stored as typed, control characters included (a pasted form feed);
        // only file names are cleaned, where they are used.
        if (!isAcceptableText(name) || !isValidUtf8(value))
            throw BadRequest {400, "Text is not valid UTF-8", name};
        // Every member, not only the record's own texts: names of courses, tasks and clients,
        // tags and keys are bounded alike.
        if (name.size() > 64 || value.size() > kMaxMember)
            throw BadRequest {413, "Value too long for " + name, name};
        if (name == "lang")
            continue;
        if (!fields.emplace(name, value).second)
            throw BadRequest {400, "Member given twice: " + name, name};
    }
    return fields;
}

// Answers remembered before decimals were marked as objects marked them as strings
// starting with "\x01D"; no text could hold a control character then.
static json storedAnswer(const std::string& text)
{
    // Walks arrays and objects recursively and replaces each marked string with a decimal value.
    std::function<void(json&)> upgrade = [&](json& v) {
        if (v.is_string()) {
            const auto& t = v.get_ref<const std::string&>();
            if (t.size() > 2 && t[0] == '\x01' && t[1] == 'D')
                v = decimalValue(t.substr(2));
        } else if (v.is_structured()) {
            for (auto& item : v)
                upgrade(item);
        }
    };
    json answer = json::parse(text);
    upgrade(answer);
    return answer;
}

// Flow: an empty operation_id is never remembered; with one, a stored answer is replayed through
// repeated and returned without running run, and afterCommit runs only if this call's own attempt
// committed.
ApiResult Records::withOperationId(const Account& account, const Form& form, const std::function<ApiResult()>& run,
                                   const std::function<void()>& afterCommit,
                                   const std::function<void(const ApiResult&)>& repeated)
{
    std::string opId;
    if (auto it = form.find("operation_id"); it != form.end())
        opId = it->second;
    if (opId.size() > 128 || !isAcceptableText(opId))
        return ApiResult::refusal(400, "Invalid operation_id");
    // Set only by the attempt that commits, so a retried or replayed call never runs afterCommit
    // for uncommitted work.
    bool committed = false;
    std::lock_guard lock(db_.mutex());
    ApiResult result = retryingTransaction([&] {
        Transaction tx(db_);
        // The id is looked up under the account's lock: an instance sending the same id at the
        // same moment waits here and then finds the first answer.
        lockAccount(db_, account.id);
        if (!opId.empty()) {
            Stmt q(db_, "SELECT http_status, answer FROM operations WHERE account_id=? AND operation_id=?");
            q.bind(1, account.id).bind(2, opId);
            if (q.step()) {
                ApiResult first {static_cast<int>(q.integer(0)), storedAnswer(q.text(1))};
                if (repeated)
                    repeated(first);
                return first;
            }
        }
        ApiResult result = run();
        // Server errors return without commit and are not remembered.
        if (result.http >= 500)
            return result;
        // Refusals change nothing and are not remembered: a retry after the user
        // fixed the cause must be judged afresh.
        if (result.body.value("status", "") != "OK")
            return result;
        // The answer is stored in the same transaction as the change, so a committed change always
        // has its remembered answer.
        if (!opId.empty()) {
            Stmt(db_, "INSERT INTO operations(account_id, operation_id, http_status, answer, created) "
                      "VALUES(?,?,?,?,?)")
                .bind(1, account.id)
                .bind(2, opId)
                .bind(3, result.http)
                .bind(4, result.body.dump())
                .bind(5, nowSeconds())
                .run();
        }
        tx.commit();
        committed = true;
        return result;
    });
    if (committed && afterCommit)
        afterCommit();
    return result;
}

ApiResult Records::call(const Account& account, const std::string& service, const std::string& action,
                        const Form& form, const std::string& baseUrl)
{
    try {
        // Tags are split and counted here, before the mutex is taken; more than 1000 gives 413.
        Call c {db_, account, service, action, collectFields(form), baseUrl, {}, {}, {}};
        if (const auto* t = c.get("tags")) {
            c.tags = splitTags(*t);
            if (c.tags->size() > kMaxTags)
                throw BadRequest {413, "Too many tags", "tags"};
        }
        // Reads and get_upload_url run under the mutex and account lock too, and commit, so their
        // view is consistent with writers.
        if (!isMutating(action)) {
            std::lock_guard lock(db_.mutex());
            return retryingTransaction([&] {
                c.refCache.clear();
                Transaction tx(db_);
                lockAccount(db_, account.id);
                auto r = dispatch(c);
                tx.commit();
                return r;
            });
        }
        return withOperationId(
            account, form,
            [&] {
                // A transaction run again after a lost race starts from what is stored.
                c.refCache.clear();
                c.filesToRemove.clear();
                try {
                    return dispatch(c);
                } catch (const BadRequest& e) {
                    json body {{"status", "ERROR"}, {"reason_fmt", e.reason}};
                    if (!e.member.empty())
                        body["errors"] = json {{e.member, e.reason}};
                    return ApiResult {e.http, body};
                }
            },
            [&] { removeFiles(c.filesToRemove); });
    } catch (const BadRequest& e) {
        // Errors raised outside the mutating run lambda, such as a bad form, are turned into the
        // same error body here.
        json body {{"status", "ERROR"}, {"reason_fmt", e.reason}};
        if (!e.member.empty())
            body["errors"] = json {{e.member, e.reason}};
        return {e.http, body};
    }
}

// The tags service is handled first; every other service must name an entity, then the action
// chooses list, get_upload_url, archive, stop_clock, delete, or create and update, and anything
// else answers 404.
ApiResult Records::dispatch(Call& c)
{
    const std::string& a = c.action;
    if (c.service == "tags") {
        if (a != "clear")
            return ApiResult::refusal(404, "Unknown request");
        c.allowOnly({"name"});
        const std::string* name = c.get("name");
        if (!name || name->empty())
            throw BadRequest {400, "Missing member name", "name"};
        std::string stamp = c.stamp();
        std::vector<Rec> tagged;
        {
            // The stored list holds the name as a JSON text; the match is made exact below.
            std::string pattern;
            // Example: name 50%_off is dumped as "50%_off" with quotes and escaped to "50!%!_off",
            // then wrapped in % so LIKE narrows candidates; the exact comparison below decides.
            for (char ch : json(*name).dump()) {
                if (ch == '%' || ch == '_' || ch == '!')
                    pattern.push_back('!');
                pattern.push_back(ch);
            }
            Stmt q(c.db, std::string("SELECT ") + kRecordColumns
                              + " FROM records WHERE account_id=? AND deleted=0 AND tags LIKE ? ESCAPE '!'");
            q.bind(1, c.account.id).bind(2, "%" + pattern + "%");
            while (q.step())
                tagged.push_back(readRec(q));
        }
        for (auto& r : tagged) {
            json kept = json::array();
            for (const auto& t : r.tags)
                if (t != *name)
                    kept.push_back(t);
            // Records whose tag list does not change are not saved, so their modification time
            // stays as it was.
            if (kept.size() == r.tags.size())
                continue;
            r.tags = kept;
            c.save(r, stamp);
        }
        return ApiResult::ok({{"name", *name}, {"deleted", true}});
    }

    const EntityDef* def = entityByService(c.service);
    if (!def)
        return ApiResult::refusal(404, "Unknown request");
    const Kind kind = def->kind;

    if (a == "list") {
        std::set<std::string> allowed {"modified_since", "include_deleted"};
        if (kind == Kind::PersonCost)
            allowed.insert("person_key");
        c.allowOnly(allowed);
        std::optional<std::string> since;
        if (const auto* s = c.get("modified_since"); s && !s->empty()) {
            if (!parseTimestamp(*s))
                throw BadRequest {400, "Invalid value for modified_since", "modified_since"};
            since = *s;
        }
        // An unrecognised include_deleted value throws 400 via parseFlag.
        bool includeDeleted = c.get("include_deleted") && parseFlag(*c.get("include_deleted"));
        // The answer's time is taken before reading, and the next list asks for
        // everything at or after it, so a change in the same second is sent again
        // rather than missed.
        std::string stamp = c.stamp();
        // Counts deleted rows too; it only sizes the reserve below and never limits what is sent.
        std::int64_t expected = 0;
        {
            // CAST(? AS TEXT) IS NULL is true when no modified_since was given, so every row of
            // the entity matches.
            Stmt rows(c.db, "SELECT COUNT(*) FROM records WHERE account_id=? AND entity=? AND (CAST(? AS TEXT) IS NULL OR modified >= ?)");
            rows.bind(1, c.account.id).bind(2, def->service).bind(3, since).bind(4, since);
            if (rows.step())
                expected = rows.integer(0);
        }
        Stmt q(c.db, std::string("SELECT ") + kRecordColumns
                          + " FROM records WHERE account_id=? AND entity=? AND (CAST(? AS TEXT) IS NULL OR modified >= ?) "
                            "AND (deleted=0 OR ?=1) ORDER BY id");
        q.bind(1, c.account.id).bind(2, def->service).bind(3, since).bind(4, since).bind(5, includeDeleted ? 1 : 0);
        // Written record by record: a list of thousands never exists as one json tree.
        ApiResult result;
        // The list member is named by the service word, e.g. "clients", and the answer carries the
        // stamp taken before reading.
        result.text = "{\"status\":\"OK\",\"modification_date\":\"" + stamp + "\",\"" + def->service + "\":[";
        // Room for the whole text once the first records show their length: grown by doubling,
        // a long list was copied and its fresh pages touched several times over.
        constexpr std::int64_t Sample = 32;
        const size_t head = result.text.size();
        std::int64_t n = 0;
        while (q.step()) {
            if (n)
                result.text += ',';
            result.text += dumpJson(c.toJson(*def, readRec(q)));
            // Example: if the first 32 records took 6400 bytes after the head (200 each) and 1032
            // are expected, 200 * 1000 * 9 / 8 + 16 = 225016 more bytes are reserved once.
            if (++n == Sample && expected > Sample)
                result.text.reserve(result.text.size() + (result.text.size() - head) / Sample * (expected - Sample) * 9 / 8 + 16);
        }
        result.text += "]}";
        return result;
    }

    if (a == "get_upload_url") {
        if (kind != Kind::Attachment)
            return ApiResult::refusal(404, "Unknown request");
        // Only the hash of the token is stored; the raw token exists only in the returned URL,
        // valid for 3600 seconds.
        std::string token = randomHex(32);
        // Expired tokens of this account are purged first so only live ones count against the cap.
        Stmt(c.db, "DELETE FROM upload_tokens WHERE account_id=? AND expires < ?")
            .bind(1, c.account.id)
            .bind(2, nowSeconds())
            .run();
        // Unused addresses are bounded per account; one upload needs one address.
        Stmt open(c.db, "SELECT COUNT(*) FROM upload_tokens WHERE account_id=?");
        open.bind(1, c.account.id).step();
        if (open.integer(0) >= kMaxUploadAddresses)
            return ApiResult::refusal(429, "Too many unused upload addresses");
        Stmt(c.db, "INSERT INTO upload_tokens(token_hash, account_id, expires) VALUES(?,?,?)")
            .bind(1, sha256Hex(token))
            .bind(2, c.account.id)
            .bind(3, nowSeconds() + 3600)
            .run();
        return ApiResult::ok({{"url", c.baseUrl + "/attachment_info/upload/" + token}});
    }

    // No edit-refusal checks apply; unarchive stores complete as false, which toJson then omits.
    if (a == "archive" || a == "unarchive") {
        if (kind != Kind::Project)
            return ApiResult::refusal(404, "Unknown request");
        c.allowOnly({"key"});
        const std::string* key = c.get("key");
        if (!key)
            throw BadRequest {400, "Missing member key", "key"};
        Rec r = c.requireKey(def->service, "key", *key);
        r.data["complete"] = a == "archive";
        c.save(r, c.stamp());
        return ApiResult::ok(c.answer(*def, r));
    }

    if (a == "stop_clock") {
        if (kind != Kind::TimeEntry)
            return ApiResult::refusal(404, "Unknown request");
        c.allowOnly({"event_key", "reference_date"});
        const std::string* key = c.get("event_key");
        const std::string* ref = c.get("reference_date");
        if (!key)
            throw BadRequest {400, "Missing member event_key", "event_key"};
        // Without reference_date the clock stops at the current time.
        auto reference = ref ? parseTimestamp(*ref) : std::optional<std::int64_t>(nowSeconds());
        if (!reference)
            throw BadRequest {400, "Invalid value for reference_date", "reference_date"};
        Rec r = c.requireKey(def->service, "event_key", *key);
        // Refusals here go out with HTTP 200 and an ERROR status, so clients read them from the
        // body.
        if (!r.clockStart)
            return ApiResult::refusal(200, "The clock is not running");
        std::string reason = editRefusal(c, kind, r);
        if (!reason.empty())
            return ApiResult::refusal(200, reason);
        stopClockAt(r, *reference);
        c.save(r, c.stamp());
        return ApiResult::ok(c.answer(*def, r));
    }

    if (a == "delete") {
        c.allowOnly({"key"});
        const std::string* key = c.get("key");
        if (!key)
            throw BadRequest {400, "Missing member key", "key"};
        // A resent delete, or one made on another device first, has reached its aim.
        if (auto gone = c.byKey(def->service, *key, true); gone && gone->deleted)
            return ApiResult::ok({{"key", gone->key}, {"deleted", true}});
        Rec r = c.requireKey(def->service, "key", *key);
        std::string reason = deleteRefusal(c, kind, r);
        if (!reason.empty())
            return Verdict {json::object(), reason}.result(kind);
        // Order: refusal first, then one stamp shared by the record and all dependents; the clock
        // is cleared and the file queued so a deleted entry neither runs nor keeps its file.
        std::string stamp = c.stamp();
        r.deleted = true;
        r.clockStart.reset();
        if (r.fileName) {
            c.filesToRemove.push_back(*r.fileName);
            r.fileName.reset();
        }
        c.save(r, stamp);
        deleteDependents(c, kind, r, stamp);
        return ApiResult::ok({{"key", r.key}, {"deleted", true}});
    }

    if (a != "create" && a != "update")
        return ApiResult::refusal(404, "Unknown request");
    if (kind == Kind::Attachment && a == "create")
        return ApiResult::refusal(404, "Attachments are created by upload");

    // The accepted members are built from the entity's fields and flags plus key; members outside
    // the set give 400 through allowOnly.
    std::set<std::string> allowed;
    for (const auto& f : def->fields)
        allowed.insert(f.name);
    if (def->project)
        allowed.insert({"project_key", "project_name"});
    if (def->task)
        allowed.insert({"task_key", "task_name"});
    if (def->client)
        allowed.insert({"client_key", "client_name"});
    if (def->tagged)
        allowed.insert("tags");
    allowed.insert("key");
    if (a == "create" && kind == Kind::TimeEntry)
        allowed.insert({"start_clock", "reference_date"});
    if (kind == Kind::Task && a == "create")
        allowed.insert("assign_to_self");
    if (kind == Kind::PersonCost)
        allowed.insert("person_key");
    if (kind == Kind::Attachment)
        allowed.insert({"url", "content_type", "data_key", "size", "class_name", "event_key", "project_key",
                        "project_name", "task_key", "task_name", "client_key", "client_name"});
    c.allowOnly(allowed);

    Rec r;
    std::optional<Rec> before;
    const std::string* key = c.get("key");
    // Example: create with key "" makes a new record; create with key "abc" changes record abc or
    // answers 404; update always needs a key.
    if (a == "update" && !key)
        throw BadRequest {400, "Missing member key", "key"};
    // A create that carries a key is a retry whose answer was lost, or a device
    // rebuilding its queue: it changes that record and never makes a twin.
    if (key && (a == "update" || !key->empty())) {
        r = c.requireKey(def->service, "key", *key);
        before = r;
    } else {
        r.entity = def->service;
    }
    // Only members that are sent change the stored data; an empty value for a typed field erases
    // it.
    for (const auto& f : def->fields) {
        const std::string* v = c.get(f.name);
        if (!v)
            continue;
        json value = parseValue(f.type, f.name, *v);
        // Another device writes this name to disk.
        if (kind == Kind::Attachment && std::string_view(f.name) == "filename")
            value = cleanFileName(*v);
        if (value.is_null())
            r.data.erase(f.name);
        else
            r.data[f.name] = value;
    }
    // Tags are replaced only when the member was sent; otherwise the stored list stays.
    if (def->tagged && c.tags) {
        r.tags = json::array();
        for (auto& t : *c.tags)
            r.tags.push_back(t);
    }

    // References by key must belong to this account; by name they are found or made.
    struct Pending {
        Kind kind;
        std::string name;
    };
    std::optional<Pending> newProject, newTask, newClient;
    // A non-empty key wins over a name; a name is found by folded match or queued for creation as
    // pending; an empty key and empty name clear the reference, and sending neither leaves it as
    // stored.
    auto resolve = [&](bool has, const char* keyMember, const char* nameMember, Kind target, std::int64_t& id,
                       std::optional<Pending>& pending, std::int64_t scope) {
        if (!has)
            return;
        const std::string* k = c.get(keyMember);
        const std::string* n = c.get(nameMember);
        if (k && !k->empty()) {
            id = c.requireKey(entityOf(target).service, keyMember, *k).id;
        } else if (n && !n->empty()) {
            if (auto found = c.byName(entityOf(target).service, *n, scope))
                id = found->id;
            else {
                id = 0;
                pending = Pending {target, *n};
            }
        } else if (k || n) {
            id = 0;
        }
    };
    // Client and project resolve first, so the task name lookup below is scoped by the project id
    // just resolved.
    resolve(def->client, "client_key", "client_name", Kind::Client, r.clientId, newClient, 0);
    resolve(def->project, "project_key", "project_name", Kind::Project, r.projectId, newProject, 0);
    if (def->task) {
        // With a project being created the task name cannot match, so it is queued directly for
        // creation under that project.
        if (newProject) {
            // A course made now has no tasks yet.
            const std::string* k = c.get("task_key");
            const std::string* n = c.get("task_name");
            if (k && !k->empty())
                r.taskId = c.requireKey("tasks", "task_key", *k).id;
            else if (n && !n->empty()) {
                r.taskId = 0;
                newTask = Pending {Kind::Task, *n};
            } else if (k || n)
                r.taskId = 0;
        } else {
            resolve(true, "task_key", "task_name", Kind::Task, r.taskId, newTask, r.projectId);
        }
    }
    // The first kOwners entry whose key member finds a live record becomes the owner; an unknown
    // project, task or client key gives 404, while event_key may miss in one entry kind and match
    // in the next.
    if (kind == Kind::Attachment) {
        // The owner may move, but only to another record of this account.
        for (const auto& o : kOwners) {
            const auto* k = c.get(o.keyMember);
            if (!k || k->empty())
                continue;
            if (auto found = c.byKey(entityOf(o.kind).service, *k)) {
                r.ownerId = found->id;
                break;
            }
            if (std::string(o.keyMember) != "event_key")
                throw BadRequest {404, std::string("Unknown ") + o.keyMember, o.keyMember};
        }
        // event_key must name a live expense, log event or time cell, or the update is refused
        // with 404.
        if (const auto* ek = c.get("event_key"); ek && !ek->empty()) {
            bool found = false;
            for (const char* e : {"expenses", "log_events", "time_cells"})
                found = found || c.byKey(e, *ek).has_value();
            if (!found)
                throw BadRequest {404, "Unknown event_key", "event_key"};
        }
        // The owner must itself be editable, so attachments of approved entries or archived
        // projects cannot change.
        if (auto owner = c.byId(r.ownerId)) {
            std::string reason = editRefusal(c, entityByService(owner->entity)->kind, *owner);
            if (!reason.empty())
                return ApiResult::refusal(200, reason);
        }
    }

    // Only a time entry create may start its clock, and reference_date is read only then.
    bool startClock = a == "create" && kind == Kind::TimeEntry && c.get("start_clock") && parseFlag(*c.get("start_clock"));
    std::int64_t reference = nowSeconds();
    if (startClock && c.get("reference_date")) {
        auto t = parseTimestamp(*c.get("reference_date"));
        if (!t)
            throw BadRequest {400, "Invalid value for reference_date", "reference_date"};
        reference = *t;
    }

    // Validation sees the record as it would be stored; made-by-name parents count as present.
    Rec probe = r;
    if (newProject)
        probe.projectId = -1;
    if (newClient)
        probe.clientId = -1;
    if (newTask)
        probe.taskId = -1;
    Verdict v;
    validateFields(c, kind, probe, startClock, v);
    // A project name whose folded form is empty cannot be made by name.
    if (newProject && foldName(newProject->name).empty())
        v.errors["project_name"] = "Mandatory";
    if (!v.ok())
        return v.result(kind);
    // A task may be created in an archived course (only its later edits are refused there).
    bool creatingTask = kind == Kind::Task && a == "create";
    // Both the new state and the stored one are checked: moving an entry into or out of an
    // archived project is refused either way.
    std::string reason = creatingTask ? std::string() : editRefusal(c, kind, r);
    if (reason.empty() && before && !creatingTask)
        reason = editRefusal(c, kind, *before);
    if (!reason.empty())
        return Verdict {json::object(), reason}.result(kind);

    std::string stamp = c.stamp();
    // A parent made by name holds only its name, plus its project for a task, and shares the
    // request's stamp.
    auto makeParent = [&](const Pending& p, std::int64_t projectId) {
        Rec parent;
        parent.entity = entityOf(p.kind).service;
        parent.data["name"] = p.name;
        parent.projectId = projectId;
        c.save(parent, stamp);
        return parent.id;
    };
    if (newClient)
        r.clientId = makeParent(*newClient, 0);
    if (newProject)
        r.projectId = makeParent(*newProject, 0);
    // The new task goes under r.projectId, which is the just-made project when one was pending.
    if (newTask)
        r.taskId = makeParent(*newTask, r.projectId);
    // One clock runs per account: every other running time cell is stopped at the same reference
    // and saved; r itself is skipped when a create carries its existing key.
    if (startClock) {
        Stmt q(c.db, std::string("SELECT ") + kRecordColumns
                          + " FROM records WHERE account_id=? AND entity='time_cells' AND clock_start IS NOT NULL");
        q.bind(1, c.account.id);
        std::vector<Rec> running;
        while (q.step())
            running.push_back(readRec(q));
        for (auto& other : running) {
            if (other.id == r.id)
                continue;
            stopClockAt(other, reference);
            c.save(other, stamp);
        }
        r.clockStart = formatTimestamp(reference);
    }
    c.save(r, stamp);
    return ApiResult::ok(c.answer(*def, r));
}

namespace {
// Compares the leading bytes with fixed signatures; content shorter than a signature does not
// match, and an empty result makes upload answer 415.
std::string sniffContentType(const std::string& content)
{
    auto starts = [&](std::string_view magic) { return content.compare(0, magic.size(), magic) == 0; };
    if (starts("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    if (starts("%PDF-"))
        return "application/pdf";
    return {};
}

} // namespace

ApiResult Records::upload(const Account& account, const std::string& token, const Form& form,
                          const std::optional<UploadedFile>& file, const std::string& baseUrl)
{
    // Flow: check the form and file, then within withOperationId consume the token, find the
    // owner, write the file, save the record; place runs on commit and Cleanup removes an
    // uncommitted file when upload returns.
    try {
        Call c {db_, account, "attachment_info", "upload", collectFields(form), baseUrl, {}, {}, {}};
        c.allowOnly({"key", "project_key", "project_name", "task_key", "task_name", "client_key", "client_name", "url",
                     "filename", "content_type", "data_key", "size", "class_name", "event_key"});
        if (!file)
            throw BadRequest {400, "Missing file", "file"};
        if (file->content.size() > maxUpload_)
            throw BadRequest {413, "File too large", "file"};
        // The content decides: devices name the same JPEG "image/jpg" or "image/pjpeg",
        // and a declared type proves nothing about what is sent.
        std::string sniffed = sniffContentType(file->content);
        if (sniffed.empty())
            throw BadRequest {415, "Unsupported file type", "file"};

        // The file is on disk under its own name before its record is committed, so that no
        // committed record lacks its file, whenever the process stops; a failed commit removes
        // it, and one cut short by a stop leaves a file no record names, for the sweep.
        std::filesystem::path temp;
        bool committed = false;
        // Holds references to temp and committed, which are declared earlier, so the destructor
        // sees their final values when upload returns.
        struct Cleanup {
            const std::filesystem::path& temp;
            const bool& committed;
            ~Cleanup()
            {
                std::error_code ec;
                if (!temp.empty() && !committed)
                    std::filesystem::remove(temp, ec);
            }
        } cleanup {temp, committed};
        std::vector<std::string> oldFiles;
        // Marks the file as committed and only then removes the file a re-created attachment
        // replaced.
        auto place = [&] {
            committed = true;
            removeFiles(oldFiles);
        };
        // The same upload sent again answers as the first time; should its file be missing
        // all the same (lost with a disk, or by an earlier version stopped at the wrong
        // moment), the file sent again takes its place.
        auto repeated = [&](const ApiResult& first) {
            Stmt q(db_, "SELECT file_name, data FROM records WHERE account_id=? AND entity='attachment_info' AND key=? "
                        "AND deleted=0 AND file_name IS NOT NULL");
            q.bind(1, account.id).bind(2, first.body.value("key", std::string()));
            if (!q.step())
                return;
            const auto path = filesDir_ / q.text(0);
            std::error_code ec;
            // The file is rewritten only when it is missing and the resend's content hash equals
            // the stored data_key, so a different file sent with the same operation_id never takes
            // its place.
            if (std::filesystem::exists(path, ec) || ec
                || textOf(json::parse(q.text(1)), "data_key") != sha256Hex(file->content))
                return;
            if (writeDurably(path, file->content))
                log("attachment file " + path.filename().string() + " was missing; written again from its resend");
        };
        return withOperationId(account, form, [&]() -> ApiResult {
            // A transaction run again after a lost race writes its file afresh.
            if (!temp.empty()) {
                std::error_code ec;
                std::filesystem::remove(temp, ec);
                temp.clear();
            }
            oldFiles.clear();
            c.refCache.clear();
            try {
                // The token is deleted in the same transaction that saves the record; an expired
                // or already-used token answers 404.
                Stmt t(db_, "DELETE FROM upload_tokens WHERE token_hash=? AND account_id=? AND expires >= ? "
                            "RETURNING account_id");
                if (!t.bind(1, sha256Hex(token)).bind(2, account.id).bind(3, nowSeconds()).step())
                    return ApiResult::refusal(404, "Unknown or used upload address");

                const std::string* cls = c.get("class_name");
                const OwnerKind* ownerKind = nullptr;
                // class_name must equal one of the kOwners class names exactly; anything else, or
                // no class_name, gives 400.
                for (const auto& o : kOwners)
                    if (cls && *cls == o.className)
                        ownerKind = &o;
                if (!ownerKind)
                    throw BadRequest {400, "Invalid value for class_name", "class_name"};
                const char* ownerService = entityOf(ownerKind->kind).service;
                std::optional<Rec> owner;
                // The owner is taken by key, else by name for kinds that have a name member,
                // searched across the whole account.
                if (const auto* k = c.get(ownerKind->keyMember); k && !k->empty())
                    owner = c.requireKey(ownerService, ownerKind->keyMember, *k);
                else if (const auto* n = ownerKind->nameMember ? c.get(ownerKind->nameMember) : nullptr; n && !n->empty())
                    owner = c.byName(ownerService, *n, 0);
                if (!owner)
                    return {200, json {{"status", "ERROR"}, {"errors", {{ownerKind->keyMember, "Mandatory"}}}}};
                std::string reason = editRefusal(c, ownerKind->kind, *owner);
                if (!reason.empty())
                    return ApiResult::refusal(200, reason);

                // A create sent again with its record's key (its answer was lost, or the queue
                // was rebuilt) replaces that record's file and makes no second record.
                Rec r;
                std::optional<std::string> replaced;
                // Re-creating with a key reuses that record; moving it to another owner needs the
                // previous owner to be editable as well.
                if (const auto* key = c.get("key"); key && !key->empty()) {
                    r = c.requireKey("attachment_info", "key", *key);
                    replaced = r.fileName;
                    if (auto previous = c.byId(r.ownerId); previous && previous->id != owner->id) {
                        std::string moved = editRefusal(c, entityByService(previous->entity)->kind, *previous);
                        if (!moved.empty())
                            return ApiResult::refusal(200, moved);
                    }
                }
                r.entity = "attachment_info";
                r.ownerId = owner->id;
                // The uploaded part's own filename wins; the form's filename is used only when the
                // part has none.
                r.data["filename"] = cleanFileName(file->filename.empty() && c.get("filename") ? *c.get("filename")
                                                                                               : file->filename);
                r.data["content_type"] = sniffed;
                r.data["size"] = static_cast<std::int64_t>(file->content.size());
                r.data["data_key"] = sha256Hex(file->content);
                // Files are stored under a random name, never the client's filename, so disk names
                // never come from the request.
                std::string stored = randomHex(16);
                temp = filesDir_ / stored;
                // A write failure answers 500, which withOperationId neither commits nor
                // remembers.
                if (!writeDurably(temp, file->content)) {
                    log("could not write an attachment file");
                    return ApiResult::refusal(500, "Could not store the file");
                }
                r.fileName = stored;
                c.save(r, c.stamp());
                // The replaced file is only queued here; place removes it after the commit.
                if (replaced)
                    oldFiles.push_back(*replaced);
                return ApiResult::ok(c.answer(entityOf(Kind::Attachment), r));
            } catch (const BadRequest& e) {
                return {e.http, json {{"status", "ERROR"}, {"reason_fmt", e.reason}, {"errors", {{e.member, e.reason}}}}};
            }
        }, place, repeated);
    } catch (const BadRequest& e) {
        return {e.http, json {{"status", "ERROR"}, {"reason_fmt", e.reason}, {"errors", {{e.member, e.reason}}}}};
    }
}

// Checks that a token is live for this account without consuming it; upload deletes it when used.
bool Records::uploadAddressValid(const Account& account, const std::string& token)
{
    std::lock_guard lock(db_.mutex());
    Stmt q(db_, "SELECT 1 FROM upload_tokens WHERE token_hash=? AND account_id=? AND expires >= ?");
    q.bind(1, sha256Hex(token)).bind(2, account.id).bind(3, nowSeconds());
    return q.step();
}

// Returns the stored path with the recorded filename and content type for a live attachment that
// names a file; whether the file is present on disk is not checked here.
std::optional<StoredFile> Records::download(const Account& account, const std::string& key)
{
    std::lock_guard lock(db_.mutex());
    Stmt q(db_, "SELECT file_name, data FROM records WHERE account_id=? AND entity='attachment_info' AND "
                "key=? AND deleted=0 AND file_name IS NOT NULL");
    q.bind(1, account.id).bind(2, key);
    if (!q.step())
        return std::nullopt;
    json data = json::parse(q.text(1));
    return StoredFile {filesDir_ / q.text(0), textOf(data, "filename"), textOf(data, "content_type")};
}

} // namespace zorv::service
