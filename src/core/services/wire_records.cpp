/*
 * Turns local records into the JSON dictionaries sent to the server, and applies server-shaped
 * undo dictionaries back onto local records. The wire namespace holds the shared pieces:
 * temporary-key handling for references whose target has no server key yet, lenient text-to-number
 * readings, and conditionalUpdate* setters that change a field only when its member is present.
 * Each entity has one EntityWire subclass supplying convertToDictionary and apply, and EntityWire
 * wraps them with reference handling for the links in its Reference list. wireRecordsFor hands out
 * one static instance per entity name.
 */
#include "services/wire_records.h"

#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "services/wire_support.h"
#include "shell/settings_store.h"
#include "store/context.h"
#include "util/log.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <set>

namespace zorv {

namespace wire {

// ---- Temporary keys

void checkAndFixUnresolvedKey(const RecordPtr& referenced, const std::string& keyMember, Json& dict)
{
    // A null reference adds nothing.
    if (!referenced)
        return;
    auto it = dict.find(keyMember);
    // The key counts as missing when it is absent, null or an empty string. The local URI then
    // goes under a prefixed member; for keyMember "project_key" that member is
    // "x_coredata_id-project_key".
    bool missing = it == dict.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
    if (missing)
        dict["x_coredata_id-" + keyMember] = referenced->uri();
}

void pruneExtraNameFields(const RecordPtr& referenced, const std::string& keyMember, const std::string& nameMember,
                          Json& dict)
{
    // Acts only when both the name member and the temporary-key member written by
    // checkAndFixUnresolvedKey are present.
    if (!referenced || !dict.contains(nameMember) || !dict.contains("x_coredata_id-" + keyMember))
        return;
    // While the referenced record still has queued operations, the name is dropped and the URI
    // remains the only reference. With no sink installed, the name stays.
    OperationSink* sink = MediatorFactory::instance().operationSink();
    if (sink && sink->countQueuedOperationsForEntity(referenced) > 0)
        dict.erase(nameMember);
}

// ---- Text readings

namespace {

// Matches the six characters that isspace accepts in the C locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skipBlanks(std::string_view t)
{
    size_t i = 0;
    while (i < t.size() && isBlank(t[i]))
        ++i;
    return t.substr(i);
}

// Sign and digits at the start, saturated at the given limits.
std::int64_t leadingInteger(std::string_view text, std::int64_t lo, std::int64_t hi)
{
    // Skips leading blanks, takes an optional sign, then reads digits up to the first non-digit. "
    // 42abc" gives 42, and "abc" gives 0.
    std::string_view t = skipBlanks(text);
    bool negative = false;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    // The 128-bit accumulator is capped at hi+1 after each digit, so any number of digits cannot
    // overflow it. The cap of hi+1 lets a negative value reach lo exactly: "-9223372036854775808"
    // gives INT64_MIN, while "99999999999999999999" gives INT64_MAX.
    __int128 v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > (__int128)hi + 1)
            v = (__int128)hi + 1;
    }
    if (negative)
        v = -v;
    if (v > hi)
        return hi;
    if (v < lo)
        return lo;
    return static_cast<std::int64_t>(v);
}

} // namespace

// Text starting with Y, y, T or t is true. Otherwise, after an optional sign and any zeros, a
// digit 1–9 makes it true. "007" and "-1" give true; "0.5", "no" and blank text give false.
bool boolFromText(std::string_view text)
{
    std::string_view t = skipBlanks(text);
    if (t.empty())
        return false;
    char c = t[0];
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't')
        return true;
    size_t i = 0;
    if (t[i] == '+' || t[i] == '-')
        ++i;
    while (i < t.size() && t[i] == '0')
        ++i;
    return i < t.size() && t[i] >= '1' && t[i] <= '9';
}

// Clamped to the int32 range before the cast, so "3000000000" gives 2147483647.
std::int32_t leadingInt32(std::string_view text) { return static_cast<std::int32_t>(leadingInteger(text, INT32_MIN, INT32_MAX)); }
std::int64_t leadingInt64(std::string_view text) { return leadingInteger(text, INT64_MIN, INT64_MAX); }

double leadingDouble(std::string_view text)
{
    // Reads sign, integer digits and fraction digits. A lone "." or a sign alone counts no digits
    // and gives 0, while ".5" gives 0.5.
    std::string_view t = skipBlanks(text);
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    size_t end = i;
    // An exponent is taken only when digits follow it, so "1e" reads as 1 and "2e3x" as 2000.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-'))
            ++j;
        if (j < t.size() && t[j] >= '0' && t[j] <= '9') {
            while (j < t.size() && t[j] >= '0' && t[j] <= '9')
                ++j;
            end = j;
        }
    }
    std::string_view number = t.substr(0, end);
    // std::from_chars does not accept a leading '+', so it is stripped first.
    if (!number.empty() && number[0] == '+')
        number.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    // An out-of-range reading becomes HUGE_VAL with the sign of the text.
    if (r.ec == std::errc::result_out_of_range)
        return number[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    // Any other parse error gives 0.
    return r.ec == std::errc() ? v : 0;
}

namespace {

void setField(const RecordPtr& record, const std::string& field, Value v)
{
    // These three fields go through derived::setEditValue instead of being stored directly.
    if (field == "nameForUpdate" || field == "descForUpdate" || field == "quantityForUpdate") {
        derived::setEditValue(record, field, v);
    } else {
        record->setValue(field, std::move(v));
    }
}

// The member when the dictionary has it; null included.
const Json* member(const Json& dict, const std::string& name)
{
    // For anything but an object every lookup fails, so each conditionalUpdate* leaves the record
    // alone.
    if (!dict.is_object())
        return nullptr;
    auto it = dict.find(name);
    return it == dict.end() ? nullptr : &*it;
}

// Numbers are re-rendered with dump (for example 2.5 becomes "2.5"), booleans become "1" or "0",
// and arrays and objects yield nothing, which leaves the field untouched.
std::optional<std::string> numberText(const Json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number())
        return v.dump();
    if (v.is_boolean())
        return v.get<bool>() ? "1" : "0";
    return std::nullopt;
}

} // namespace

void conditionalUpdateString(const RecordPtr& record, const Json& dict, const std::string& name, const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    // Null clears the field; a value of any other non-string type is ignored.
    if (v->is_null())
        setField(record, field, Value{});
    else if (v->is_string())
        setField(record, field, v->get<std::string>());
}

void conditionalUpdateBool(const RecordPtr& record, const Json& dict, const std::string& name, const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    // Besides JSON booleans, strings and numbers go through boolFromText, so "yes" gives true and
    // 0 gives false.
    if (v->is_null())
        setField(record, field, Value{});
    else if (v->is_boolean())
        setField(record, field, v->get<bool>());
    else if (auto t = numberText(*v))
        setField(record, field, boolFromText(*t));
}

void conditionalUpdateNumberInteger(const RecordPtr& record, const Json& dict, const std::string& name,
                                    const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    if (v->is_null())
        setField(record, field, Value{});
    else if (auto t = numberText(*v))
        setField(record, field, std::int64_t(leadingInt32(*t)));
}

void conditionalUpdateNumberLongLong(const RecordPtr& record, const Json& dict, const std::string& name,
                                     const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    if (v->is_null())
        setField(record, field, Value{});
    else if (auto t = numberText(*v))
        setField(record, field, leadingInt64(*t));
}

void conditionalUpdateNumberFloat(const RecordPtr& record, const Json& dict, const std::string& name,
                                  const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    // Strings and numbers alike go through leadingDouble, so "3.5h" stores 3.5.
    if (v->is_null())
        setField(record, field, Value{});
    else if (auto t = numberText(*v))
        setField(record, field, leadingDouble(*t));
}

void conditionalUpdateNumberDecimal(const RecordPtr& record, const Json& dict, const std::string& name,
                                    const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    // Null and an empty string both end up in the clearing branch below.
    auto t = v->is_null() ? std::optional<std::string>("") : numberText(*v);
    if (!t)
        return;
    if (t->empty()) {
        setField(record, field, Value{});
        return;
    }
    // Text that is not a number leaves the field alone rather than storing not-a-number.
    if (auto d = ModelFormatters::parseServerDecimal(*t))
        setField(record, field, *d);
    else
        logLine("Undo value of " + name + " is not a number: " + *t);
}

void conditionalUpdateDate(const RecordPtr& record, const Json& dict, const std::string& name, const std::string& field)
{
    const Json* v = member(dict, name);
    if (!v)
        return;
    std::optional<Instant> day;
    // Null, non-string values and unparseable date strings all clear the field.
    if (v->is_string())
        day = ModelFormatters::parseServerDate(v->get<std::string>());
    setField(record, field, day ? Value(Date{*day}) : Value{});
}

void conditionalUpdateKey(const RecordPtr& record, const Json& dict, const std::string& name, const std::string& link,
                          const std::string& entityName)
{
    ObjectContext* context = record->context();
    if (!context)
        return;
    // The key member takes precedence; the temporary URI member is consulted only when the key
    // member is absent entirely.
    if (const Json* v = member(dict, name)) {
        // Null or an empty key clears the link.
        if (v->is_null() || (v->is_string() && v->get<std::string>().empty())) {
            record->setLink(link, nullptr);
            return;
        }
        // A present key of another type leaves the link unchanged, and the URI fallback is not
        // tried.
        if (!v->is_string())
            return;
        RecordPtr target = Mediator::getObjectByKey(v->get<std::string>(), entityName, *context);
        if (target)
            record->setLink(link, target);
        else
            logLine("Undo names " + entityName + " " + v->get<std::string>() + " which is not stored; link kept");
        return;
    }
    // The target found by URI must be of the expected entity; any other match is ignored without
    // logging.
    if (const Json* uri = member(dict, "x_coredata_id-" + name); uri && uri->is_string()) {
        RecordPtr target = Mediator::getCoreDataEntityWithCoreDataId(uri->get<std::string>(), *context);
        if (target && target->entityName() == entityName)
            record->setLink(link, target);
    }
}

void conditionalUpdateTags(const RecordPtr& record, const Json& dict, const std::string& name)
{
    const Json* v = member(dict, name);
    ObjectContext* context = record->context();
    // Entities without a relatedTags link are skipped.
    if (!v || !context || !record->entity().link("relatedTags"))
        return;
    std::vector<std::string> names;
    // Empty names from the split are dropped, so a null or empty tag string ends up removing every
    // tag.
    if (v->is_string())
        for (auto& n : derived::tagStringToNameArray(v->get<std::string>()))
            if (!n.empty())
                names.push_back(std::move(n));
    // Values that are neither string nor null leave the tags untouched.
    if (!v->is_string() && !v->is_null())
        return;

    auto& factory = MediatorFactory::instance();
    if (!names.empty() && factory.isConfigured()) {
        Json answer{{"tags", Json::array()}};
        for (const auto& n : names)
            answer["tags"].push_back(Json{{"name", n}});
        // The names are passed to the tag service as a server-shaped answer before the local
        // fetch, and only when the factory is configured.
        processObjects(factory.tagMediator(), answer, false, false, nullptr);
    }

    std::vector<RecordPtr> tags;
    if (!names.empty()) {
        // The fetch runs under the context's lock.
        ContextLock lock(*context);
        // Exact name match; a name with no stored Tag is simply left out.
        tags = context->fetchAll(FetchRequest("Tag", Predicate::parse("name IN %@", {names})));
    }
    std::set<ObjectID> wanted;
    for (const auto& t : tags)
        wanted.insert(t->objectID());
    // Tags not in the fetched set are removed first, then every fetched tag is added. With current
    // tags A and B and fetched tags B and C, A is removed and B and C end up linked.
    for (const auto& current : record->linked("relatedTags"))
        if (!wanted.count(current->objectID()))
            record->removeLinked("relatedTags", current);
    for (const auto& t : tags)
        record->addLinked("relatedTags", t);
}

} // namespace wire

namespace {

using Json = nlohmann::json;
using namespace wire;

std::string tagText(const RecordPtr& r) { return derived::tagSetToString(r->linked("relatedTags")); }

std::string text(const RecordPtr& r, const char* field) { return r->string(field).value_or(""); }

// An absent integer is sent as an empty string, not "0".
std::string intText(const RecordPtr& r, const char* field)
{
    auto i = r->integer(field);
    return i ? std::to_string(*i) : std::string();
}

// Sent as the text "true" or "false", not as a JSON boolean.
std::string flagText(const RecordPtr& r, const char* field) { return r->boolValue(field) ? "true" : "false"; }

void putKey(Json& d, const RecordPtr& r)
{
    // A record without a server key yet sends no "key" member.
    auto key = r->string("key");
    if (key && !key->empty())
        d["key"] = *key;
}

// By server key when the referenced record has one, else by name.
void putReference(Json& d, const RecordPtr& ref, const char* keyMember, const char* nameMember, bool emptyNameWithout)
{
    // Without a reference nothing is written, unless emptyNameWithout asks for an empty name
    // member.
    if (!ref) {
        if (emptyNameWithout)
            d[nameMember] = "";
        return;
    }
    auto key = ref->string("key");
    // The key is preferred; a referenced record with no key yet is sent by name, and serialize
    // then adds its URI.
    if (key && !key->empty())
        d[keyMember] = *key;
    else
        d[nameMember] = ref->string("name").value_or("");
}

// Describes one link: the record field, the wire key and name members, and the entity the key is
// looked up in.
struct Reference {
    const char* link;
    const char* keyMember;
    const char* nameMember;
    const char* entity;
};

const Reference ProjectRef{"relatedProject", "project_key", "project_name", "Project"};
const Reference TaskRef{"relatedTask", "task_key", "task_name", "Task"};
const Reference ClientRef{"relatedClient", "client_key", "client_name", "Client"};

// Adds temporary-key fixes on serialize and update, and key restoration on undo, for every
// Reference it is given.
class EntityWire : public WireRecords {
public:
    explicit EntityWire(std::vector<Reference> refs) : refs_(std::move(refs)) {}

    Json serialize(const RecordPtr& record) const override
    {
        Json d = convertToDictionary(record);
        // Fixing runs before pruning because pruning needs the URI member that the fix adds.
        for (const auto& ref : refs_) {
            RecordPtr target = record->link(ref.link);
            checkAndFixUnresolvedKey(target, ref.keyMember, d);
            pruneExtraNameFields(target, ref.keyMember, ref.nameMember, d);
        }
        return d;
    }

    Json addKeysOnUpdate(const RecordPtr& record, const Json& changed) const override
    {
        // Only the links the edit changed: an Update that named every link as this device last
        // saw them would move the record back where another device had just moved it.
        Json d = changed.is_object() ? changed : Json::object();
        // Only references whose key or name member appears in the changed members get the URI
        // fallback.
        for (const auto& ref : refs_)
            if (d.contains(ref.keyMember) || d.contains(ref.nameMember))
                checkAndFixUnresolvedKey(record->link(ref.link), ref.keyMember, d);
        return d;
    }

    void conditionalUpdateLocalStoredObject(const RecordPtr& record, const Json& undo) const override
    {
        // An undo that is not an object, or a record outside any context, is ignored.
        if (!record || !undo.is_object() || !record->context())
            return;
        // apply runs its setters in order, so an exception leaves earlier fields changed and skips
        // every later one.
        try {
            apply(record, undo);
        } catch (const std::exception& e) {
            // A value the record's field cannot take; the rest of the record stays as applied.
            logLine(std::string("Error applying undo to ") + record->entityName() + ": " + e.what());
        }
    }

protected:
    virtual void apply(const RecordPtr& record, const Json& undo) const = 0;
    // Restores each listed link from its key member, or from its URI member when the key member is
    // absent.
    void applyKeys(const RecordPtr& record, const Json& undo) const
    {
        for (const auto& ref : refs_)
            conditionalUpdateKey(record, undo, ref.keyMember, ref.link, ref.entity);
    }

private:
    std::vector<Reference> refs_;
};

class ClientWire : public EntityWire {
public:
    // Clients reference nothing, so they get no key fixes.
    ClientWire() : EntityWire({}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        d["name"] = text(r, "name");
        d["fiscal_number"] = text(r, "fiscalNumber");
        d["email"] = text(r, "email");
        d["phone"] = text(r, "phone");
        d["fax"] = text(r, "fax");
        d["address"] = text(r, "address");
        d["notes"] = text(r, "notes");
        d["tags"] = tagText(r);
        return d;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateString(r, u, "key", "key");
        // The name goes through the nameForUpdate edit path.
        conditionalUpdateString(r, u, "name", "nameForUpdate");
        conditionalUpdateString(r, u, "fiscal_number", "fiscalNumber");
        conditionalUpdateString(r, u, "email", "email");
        conditionalUpdateString(r, u, "phone", "phone");
        conditionalUpdateString(r, u, "fax", "fax");
        conditionalUpdateString(r, u, "address", "address");
        conditionalUpdateString(r, u, "notes", "notes");
        conditionalUpdateTags(r, u, "tags");
    }
};

class ProjectWire : public EntityWire {
public:
    // Courses reference their client.
    ProjectWire() : EntityWire({ClientRef}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        d["name"] = text(r, "name");
        d["code"] = text(r, "code");
        d["complete"] = flagText(r, "complete");
        d["notes"] = text(r, "notes");
        d["budget"] = derived::budgetForServer(r);
        // With no client, neither client_key nor client_name is sent.
        putReference(d, r->link("relatedClient"), "client_key", "client_name", false);
        d["tags"] = tagText(r);
        return d;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateString(r, u, "key", "key");
        conditionalUpdateString(r, u, "name", "nameForUpdate");
        conditionalUpdateString(r, u, "code", "code");
        conditionalUpdateString(r, u, "notes", "notes");
        // Budget text that is not a number is logged, and the field is kept.
        conditionalUpdateNumberDecimal(r, u, "budget", "budget");
        applyKeys(r, u);
        conditionalUpdateTags(r, u, "tags");
    }
};

class TaskWire : public EntityWire {
public:
    // Tasks reference their course.
    TaskWire() : EntityWire({ProjectRef}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        d["name"] = text(r, "name");
        d["code"] = text(r, "code");
        d["effort"] = derived::effortForServer(r);
        d["percentage_complete"] = derived::percentageCompleteForServer(r);
        d["due_date"] = derived::dueDateForServer(r);
        d["notes"] = text(r, "notes");
        // A task without a course still sends an empty project_name.
        putReference(d, r->link("relatedProject"), "project_key", "project_name", true);
        d["tags"] = tagText(r);
        return d;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateString(r, u, "key", "key");
        conditionalUpdateString(r, u, "name", "nameForUpdate");
        conditionalUpdateString(r, u, "code", "code");
        conditionalUpdateNumberFloat(r, u, "effort", "effort");
        conditionalUpdateNumberFloat(r, u, "percentage_complete", "percentageComplete");
        // A non-string due date clears the date.
        conditionalUpdateDate(r, u, "due_date", "dueDateUTC");
        conditionalUpdateString(r, u, "notes", "notes");
        conditionalUpdateTags(r, u, "tags");
    }
};

// Time entries, expenses and log events.
class DatedEntryWire : public EntityWire {
public:
    // Shared by time entries, expenses and log events; addOwn and applyOwn let each kind append
    // its own members.
    DatedEntryWire() : EntityWire({ProjectRef, TaskRef}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        d["description"] = text(r, "desc");
        d["approved_level"] = intText(r, "approvedLevel");
        d["date"] = derived::dateUTCForServer(r);
        putReference(d, r->link("relatedProject"), "project_key", "project_name", false);
        putReference(d, r->link("relatedTask"), "task_key", "task_name", false);
        d["tags"] = tagText(r);
        // Own members are added last and would overwrite any shared member of the same name.
        addOwn(d, r);
        return d;
    }

protected:
    virtual void addOwn(Json&, const RecordPtr&) const {}
    virtual void applyOwn(const RecordPtr&, const Json&) const {}
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateString(r, u, "key", "key");
        conditionalUpdateString(r, u, "description", "descForUpdate");
        conditionalUpdateNumberInteger(r, u, "approved_level", "approvedLevel");
        // "date_time_fmt", when present, is used instead of "date".
        conditionalUpdateDate(r, u, u.contains("date_time_fmt") ? "date_time_fmt" : "date", "dateUTC");
        applyKeys(r, u);
        conditionalUpdateTags(r, u, "tags");
        // Own fields are applied after the shared ones and the links.
        applyOwn(r, u);
    }
};

class TimeEntryWire : public DatedEntryWire {
protected:
    void addOwn(Json& d, const RecordPtr& r) const override
    {
        d["hours"] = derived::hoursForServer(r);
        d["start_time"] = derived::startTimeForServer(r);
        d["non_billable"] = flagText(r, "nonBillable");
    }
    void applyOwn(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateNumberFloat(r, u, "hours", "hours");
        // The start time is read with int32 clamping, so "3000000000" stores 2147483647.
        conditionalUpdateNumberInteger(r, u, "start_time", "startTime");
        // "non_billable" arrives as text such as "true" and is read through boolFromText.
        conditionalUpdateBool(r, u, "non_billable", "nonBillable");
    }
};

class ExpenseWire : public DatedEntryWire {
protected:
    void addOwn(Json& d, const RecordPtr& r) const override
    {
        // Amount and the other numeric members come from derived helpers rather than raw fields.
        d["amount"] = derived::amountForServer(r);
        d["type"] = intText(r, "expenseType");
        d["quantity"] = derived::quantityForServer(r);
        d["start_value"] = derived::startValueForServer(r);
        d["tax_rate"] = derived::taxRateForServer(r);
        d["non_billable"] = flagText(r, "nonBillable");
    }
    void applyOwn(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateNumberDecimal(r, u, "amount", "amount");
        conditionalUpdateNumberInteger(r, u, "type", "expenseType");
        conditionalUpdateNumberDecimal(r, u, "quantity", "quantityForUpdate");
        // The quantity recomputes the amount from a rate taken half from the restored amount and
        // half from the edited quantity; the restored amount is the one the record had.
        if (u.contains("amount") && u.contains("quantity"))
            conditionalUpdateNumberDecimal(r, u, "amount", "amount");
        // The remaining decimals clear on null or empty text and are kept on text that is not a
        // number.
        conditionalUpdateNumberDecimal(r, u, "start_value", "startValue");
        conditionalUpdateNumberDecimal(r, u, "tax_rate", "taxRate");
        conditionalUpdateBool(r, u, "non_billable", "nonBillable");
    }
};

// Log events need only the shared members.
class LogEventWire : public DatedEntryWire {};

class IncomeWire : public EntityWire {
public:
    // Incomes reference a course, a task and a client.
    IncomeWire() : EntityWire({ProjectRef, TaskRef, ClientRef}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        putReference(d, r->link("relatedProject"), "project_key", "project_name", false);
        putReference(d, r->link("relatedTask"), "task_key", "task_name", false);
        putReference(d, r->link("relatedClient"), "client_key", "client_name", false);
        d["description"] = text(r, "desc");
        d["notes"] = text(r, "notes");
        addOwn(d, r);
        return d;
    }

protected:
    virtual void addOwn(Json&, const RecordPtr&) const = 0;
    virtual void applyOwn(const RecordPtr&, const Json&) const = 0;
    void apply(const RecordPtr& r, const Json& u) const override
    {
        // Links are restored before the text and own fields.
        applyKeys(r, u);
        conditionalUpdateString(r, u, "description", "descForUpdate");
        conditionalUpdateString(r, u, "notes", "notes");
        applyOwn(r, u);
    }
};

class FixedIncomeWire : public IncomeWire {
protected:
    void addOwn(Json& d, const RecordPtr& r) const override
    {
        d["amount"] = derived::amountForServer(r);
        // The date comes from dateForServer, not from the dateUTCForServer used by dated entries.
        d["date"] = derived::dateForServer(r);
    }
    void applyOwn(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateNumberDecimal(r, u, "amount", "amount");
        conditionalUpdateDate(r, u, "date", "dateUTC");
    }
};

class VariableIncomeWire : public IncomeWire {
protected:
    void addOwn(Json& d, const RecordPtr& r) const override
    {
        // The type is sent as integer text, or empty when absent.
        d["type"] = intText(r, "variableIncomeType");
        d["amount_per_unit"] = derived::amountPerUnitForServer(r);
        d["start_date"] = derived::startDateForServer(r);
        d["end_date"] = derived::endDateForServer(r);
    }
    void applyOwn(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateNumberInteger(r, u, "type", "variableIncomeType");
        // The rate per unit goes through the same decimal path, so non-numeric text leaves it
        // unchanged.
        conditionalUpdateNumberDecimal(r, u, "amount_per_unit", "amountPerUnit");
        conditionalUpdateDate(r, u, "start_date", "startDateUTC");
        // Either date clears independently when its member is null or unparseable.
        conditionalUpdateDate(r, u, "end_date", "endDateUTC");
    }
};

class PersonCostWire : public EntityWire {
public:
    // Cost rates reference nothing.
    PersonCostWire() : EntityWire({}) {}
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        d["amount_per_hour"] = derived::amountPerHourForServer(r);
        d["start_date"] = derived::startDateForServer(r);
        d["end_date"] = derived::endDateForServer(r);
        // person_key is the signed-in username setting, or empty when no one is signed in; apply
        // does not read it back.
        d["person_key"] = SettingsStore::shared().string("username").value_or("");
        return d;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        // Only the rate and its two dates are restored.
        conditionalUpdateNumberDecimal(r, u, "amount_per_hour", "amountPerHour");
        conditionalUpdateDate(r, u, "start_date", "startDateUTC");
        conditionalUpdateDate(r, u, "end_date", "endDateUTC");
    }
};

class TaxRateWire : public EntityWire {
public:
    TaxRateWire() : EntityWire({}) {}
    // Tax rates reference nothing.
    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        // The value comes through a derived helper.
        d["value"] = derived::valueForServer(r);
        d["name"] = text(r, "name");
        d["description"] = text(r, "desc");
        return d;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateNumberDecimal(r, u, "value", "value");
        conditionalUpdateString(r, u, "name", "nameForUpdate");
        conditionalUpdateString(r, u, "description", "descForUpdate");
    }
};

class TagWire : public EntityWire {
public:
    TagWire() : EntityWire({}) {}
    // A tag is sent by name alone, with no key.
    Json convertToDictionary(const RecordPtr& r) const override { return Json{{"name", text(r, "name")}}; }

protected:
    // Undo leaves tags unchanged.
    void apply(const RecordPtr&, const Json&) const override {}
};

// The owner kinds of an attachment, in the order they are tested: the first link set decides.
struct AttachmentOwner {
    // A time entry, expense or log event owner all share "event_key", and class_name tells them
    // apart.
    const char* link;
    const char* className;
    const char* keyMember;
};
// Events are tested before course, task and client, so an attachment linked to both an expense and
// a course is reported as the expense's.
const AttachmentOwner AttachmentOwners[] = {
    {"relatedExpense", "Expense", "event_key"},   {"relatedLogEvent", "LogEvent", "event_key"},
    {"relatedTimeEntry", "TimeEntry", "event_key"}, {"relatedProject", "Project", "project_key"},
    {"relatedTask", "Task", "task_key"},          {"relatedClient", "Client", "client_key"},
};

class AttachmentInfoWire : public EntityWire {
public:
    // Course, task and client links get the base key fixes; event owners are handled in the
    // overrides below.
    AttachmentInfoWire() : EntityWire({ProjectRef, TaskRef, ClientRef}) {}

    Json convertToDictionary(const RecordPtr& r) const override
    {
        Json d = Json::object();
        putKey(d, r);
        // Each of the three references is written only when set, so an unset one adds no empty
        // name.
        if (RecordPtr course = r->link("relatedProject"))
            putReference(d, course, "project_key", "project_name", false);
        if (RecordPtr task = r->link("relatedTask"))
            putReference(d, task, "task_key", "task_name", false);
        if (RecordPtr client = r->link("relatedClient"))
            putReference(d, client, "client_key", "client_name", false);
        d["url"] = text(r, "url");
        d["filename"] = text(r, "filename");
        d["content_type"] = text(r, "contentType");
        d["data_key"] = text(r, "dataKey");
        // A zero or absent size is sent as an empty string.
        const std::int64_t size = r->integer("fileSize").value_or(0);
        d["size"] = size ? std::to_string(size) : std::string();
        if (const AttachmentOwner* owner = ownerOf(r)) {
            d["class_name"] = owner->className;
            // ownerOf returns only an owner whose link is set, so this dereference has a record
            // behind it.
            auto key = r->link(owner->link)->string("key");
            if (key && !key->empty())
                d[owner->keyMember] = *key;
        }
        return d;
    }

    Json serialize(const RecordPtr& r) const override
    {
        Json d = EntityWire::serialize(r);
        // Event owners are not in the Reference list, so their missing key is fixed here.
        if (const AttachmentOwner* owner = ownerOf(r); owner && std::string_view(owner->keyMember) == "event_key")
            checkAndFixUnresolvedKey(r->link(owner->link), "event_key", d);
        return d;
    }

    Json addKeysOnUpdate(const RecordPtr& r, const Json& changed) const override
    {
        Json d = EntityWire::addKeysOnUpdate(r, changed);
        // On update, the event key is fixed only when the changed members name the owner.
        if (const AttachmentOwner* owner = ownerOf(r); owner && std::string_view(owner->keyMember) == "event_key"
            && (d.contains("event_key") || d.contains("class_name")))
            checkAndFixUnresolvedKey(r->link(owner->link), "event_key", d);
        return d;
    }

    // Returns the first owner kind in table order whose link is set, or nullptr when there is
    // none.
    static const AttachmentOwner* ownerOf(const RecordPtr& r)
    {
        for (const auto& owner : AttachmentOwners)
            if (r->link(owner.link))
                return &owner;
        return nullptr;
    }

protected:
    void apply(const RecordPtr& r, const Json& u) const override
    {
        conditionalUpdateString(r, u, "filename", "localFilename");
        conditionalUpdateString(r, u, "data_key", "dataKey");
        conditionalUpdateString(r, u, "content_type", "contentType");
        conditionalUpdateString(r, u, "url", "url");
        // Read with int64 clamping.
        conditionalUpdateNumberLongLong(r, u, "size", "fileSize");
        // The owner kind is taken from the record's current links, so an undo restores the link of
        // that same kind.
        if (const AttachmentOwner* owner = ownerOf(r))
            conditionalUpdateKey(r, u, owner->keyMember, owner->link, owner->className);
    }
};

} // namespace

const WireRecords* wireRecordsFor(std::string_view entityName)
{
    // Function-local statics are built once on the first call and live until exit.
    static const ClientWire client;
    static const ProjectWire project;
    static const TaskWire task;
    static const TimeEntryWire timeEntry;
    static const ExpenseWire expense;
    static const LogEventWire logEvent;
    static const FixedIncomeWire fixedIncome;
    static const VariableIncomeWire variableIncome;
    static const PersonCostWire personCost;
    static const TaxRateWire taxRate;
    static const TagWire tag;
    static const AttachmentInfoWire attachmentInfo;
    // Keys are string literals, so the string_view keys stay valid.
    static const std::map<std::string_view, const WireRecords*> byName{
        {"Client", &client},           {"Project", &project},       {"Task", &task},
        {"TimeEntry", &timeEntry},     {"Expense", &expense},       {"LogEvent", &logEvent},
        {"FixedIncome", &fixedIncome}, {"VariableIncome", &variableIncome}, {"PersonCost", &personCost},
        {"TaxRate", &taxRate},         {"Tag", &tag},               {"AttachmentInfo", &attachmentInfo}};
    auto it = byName.find(entityName);
    // An unknown entity name yields nullptr.
    return it == byName.end() ? nullptr : it->second;
}

} // namespace zorv
