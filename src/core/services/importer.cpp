/*
 * Imports one list answer of the service into the local store. The whole text is checked first, by
 * a quick byte scanner or else by the JSON SAX parser with a reader that only counts. It is then
 * read again record by record into chunks that a Merge writes in batches. Merge matches each
 * record to its local twin by key and creates, updates or deletes it, noting the parents each
 * record names. After every batch it merges stub records for those courses, tasks, clients and
 * tags through their services, in nested merges that share the context and are saved with the
 * batch. A complete main import finally stores the list's modification date as the sync date.
 */
#include "services/importer.h"

#include "format/model_formatters.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/normalize.h"
#include "util/log.h"
#include "util/notifications.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace zorv {

namespace {

using Json = nlohmann::json;

// Records merged before their parents are linked and the batch is saved. It is also the fetch
// batch size of the local-twin query, and the record count above which LongerLog is used.
constexpr size_t BatchSize = 100;
// Records read from the text before they are merged: one query for their local twins.
constexpr size_t ChunkSize = 1000;
// Containers inside one list record; the service's records hold an array of tag names at most.
constexpr size_t MaxRecordDepth = 32;

// A list record, or a stub whose child members hold records of the merge.
struct ListRecord {
    // The members as built by RecordBuilder, so a repeated member holds its last value.
    Json json;
    // The literal of each member whose number was written with a fraction or an exponent.
    std::map<std::string, std::string> numberTexts;
    // Only on stubs: records of this merge to link to the parent, keyed by a member name that
    // childLink maps to a link of the parent.
    std::map<std::string, std::vector<RecordPtr>> children;
    // Filled by run from the mediator's key member; empty when that member is missing.
    std::string id;
    // A stub's members without its children, to know the stub last merged for its key.
    std::string signature;
};

// Data of the answer in a log line: control characters escaped, long texts cut.
std::string forLog(std::string_view text)
{
    // The check runs before each input byte, so an escape may push the text a little past Max
    // before "..." is added. A text of exactly 80 plain bytes is logged whole; one of 81 gives its
    // first 80 and "...".
    constexpr size_t Max = 80;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= Max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes, DEL and the backslash become "\xNN". Escaping the backslash itself keeps
        // every escape in the log unambiguous, while bytes from 0x80 up pass through as they are.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The only form the service sends: "yyyy-MM-dd HH:mm:ss".
bool isServerTimestamp(std::string_view text)
{
    // A shape check first, so that parseUtcTimestamp only sees the exact 19-character form; for
    // example a 'T' in place of the space fails at index 10. The parse then judges the calendar
    // values.
    if (text.size() != 19)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        const char sep = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (sep ? text[i] != sep : !digit)
            return false;
    }
    return ModelFormatters::parseUtcTimestamp(text).has_value();
}

// The value of a number member for a field, or nothing when it does not fit the field: a
// fraction for an integer, a value beyond the field's range, a float that is not finite.
std::optional<Value> fittingNumber(const Json& v, const std::string* literal, FieldType type)
{
    // A number sent as text, such as "12", is not converted here. readNumber then logs it and
    // keeps the field's value.
    if (!v.is_number())
        return std::nullopt;
    switch (type) {
    // Unsigned integers go through their decimal text, so values above the signed 64-bit range
    // keep every digit. Fractions use the literal as written, so 0.1 stays exactly 0.1 rather than
    // the double nearest it. Only a value without its literal falls back to the double.
    case FieldType::Decimal: {
        std::optional<Decimal> d;
        if (v.is_number_unsigned())
            d = Decimal::fromString(std::to_string(v.get<std::uint64_t>()));
        else if (v.is_number_integer())
            d = Decimal(v.get<std::int64_t>());
        else if (literal)
            d = Decimal::fromString(*literal);
        else if (std::isfinite(v.get<double>()))
            d = Decimal::fromDouble(v.get<double>());
        // Beyond 38 integer digits no amount is meant.
        static const Decimal limit = Decimal::fromParts(1, Decimal::MaxDigits);
        // No decimal at all (a non-finite double without literal, or unreadable text), a NaN
        // decimal, or a value at or past the limit on either side gives nothing.
        if (!d || d->isNaN() || *d >= limit || *d <= -limit)
            return std::nullopt;
        return *d;
    }
    case FieldType::Float: {
        const double x = v.get<double>();
        // A double beyond the largest float is refused even though the JSON value held it; for
        // example 1e39 is refused for a Float field.
        if (!std::isfinite(x) || std::fabs(x) > FLT_MAX)
            return std::nullopt;
        return x;
    }
    case FieldType::Int32:
    case FieldType::Int64: {
        const bool wide = type == FieldType::Int64;
        const std::int64_t lo = wide ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
        const std::int64_t hi = wide ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
        // The parser gives non-negative whole numbers as unsigned. For an Int32 field, 3000000000
        // is above its hi of 2147483647 and is refused.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(hi))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if (i < lo || i > hi)
                return std::nullopt;
            return i;
        }
        // Whole values may also come as floats: 2.0 becomes 2, while 2.5 fails the trunc test.
        const double x = v.get<double>();
        // 2^63 itself is the first double past the 64-bit range.
        if (!std::isfinite(x) || x != std::trunc(x) || x < static_cast<double>(lo) ||
            (wide ? x >= 9223372036854775808.0 : x > static_cast<double>(hi)))
            return std::nullopt;
        return static_cast<std::int64_t>(x);
    }
    default:
        return std::nullopt;
    }
}

// The value a missing member stands for when readNumber is told to zero it. Decimal and Float
// fields get their own zero, and every other type, the integer fields, gets an int64 0.
Value zeroOf(FieldType type)
{
    switch (type) {
    case FieldType::Decimal:
        return Decimal();
    case FieldType::Float:
        return 0.0;
    default:
        return std::int64_t{0};
    }
}

// One per Merge: the parents that records of the current batch name, gathered by collect and
// processTags and turned into stubs by createRelatedEntities.
struct ExtraState {
    // Parent names by key. parentStubs does not clear them, so they last for the merge's life and
    // the last name read for a key wins.
    std::map<std::string, std::string> projectNames, taskNames, clientNames;
    // Keyed by the parent's key (tag name for tags); emptied after each batch's linking, which
    // links the same way as linking every record collected so far again.
    std::map<std::string, std::vector<RecordPtr>> projectRelated, projectTasks, taskRelated, clientProjects,
        clientRelated, tagsData;
    // A time entry the list marks current, with its clock start when that was a well-formed server
    // timestamp.
    struct Running {
        RecordPtr record;
        std::optional<std::string> clockStart;
    };
    // Handed to the running-clock settings only after the batch holding these records was saved.
    std::vector<Running> running;
};

// Other covers every entity not imported from lists here; processObjects and listMediator refuse
// it.
enum class Kind { Client, Project, Task, TimeEntry, Expense, LogEvent, FixedIncome, VariableIncome, PersonCost, TaxRate, Tag, Other };

Kind kindOf(const std::string& entity)
{
    static const std::map<std::string, Kind> kinds{
        {"Client", Kind::Client},           {"Project", Kind::Project},       {"Task", Kind::Task},
        {"TimeEntry", Kind::TimeEntry},     {"Expense", Kind::Expense},       {"LogEvent", Kind::LogEvent},
        {"FixedIncome", Kind::FixedIncome}, {"VariableIncome", Kind::VariableIncome}, {"PersonCost", Kind::PersonCost},
        {"TaxRate", Kind::TaxRate},         {"Tag", Kind::Tag}};
    auto it = kinds.find(entity);
    return it == kinds.end() ? Kind::Other : it->second;
}

bool isDatedEntry(Kind k) { return k == Kind::TimeEntry || k == Kind::Expense || k == Kind::LogEvent; }
bool isIncome(Kind k) { return k == Kind::FixedIncome || k == Kind::VariableIncome; }

// The to-many link of a parent that a stub's child member fills.
std::string childLink(Kind parent, const std::string& member)
{
    // Member names of stubs made for non-tag parents. createRelatedEntities keys their children by
    // the entity's relation name.
    static const std::map<std::string, std::string> common{
        {"tasks", "relatedTasks"},           {"timeEntries", "relatedTimeEntries"}, {"expenses", "relatedExpenses"},
        {"logEvents", "relatedLogEvents"},   {"fixedIncomes", "relatedFixedIncomes"},
        {"derivedIncomes", "relatedVariableIncomes"}, {"attachmentsInfo", "relatedAttachmentsInfo"},
        {"projects", "relatedProjects"}};
    // Tag stubs use the tag service's own member names: their children are keyed by the child
    // service's import list name. For example "time_cells" names a tag's time entries.
    static const std::map<std::string, std::string> tag{
        {"projects", "relatedProjects"}, {"tasks", "relatedTasks"},           {"clients", "relatedClients"},
        {"time_cells", "relatedTimeEntries"}, {"expenses", "relatedExpenses"}, {"log_events", "relatedLogEvents"}};
    const auto& table = parent == Kind::Tag ? tag : common;
    auto it = table.find(member);
    // An unknown member gives the empty string, which linkChildren skips.
    return it == table.end() ? std::string() : it->second;
}

// ---- Reading members of a list record. A member of another JSON type than expected is not
// converted: the field keeps its value.

const Json* present(const Json& j, const char* name)
{
    // A missing member and a JSON null are treated alike by every reader below.
    auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// With whenPresent an absent member keeps the stored value. This is used where a list may leave a
// member out, such as a project's code.
void readText(const RecordPtr& r, const Json& j, const char* name, const char* field, bool whenPresent = false)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent)
            r->setValue(field, Value{});
    } else if (v->is_string()) {
        r->setValue(field, v->get<std::string>());
    }
}

// The text and its normalize()d form are always cleared or set together, so the folded field used
// for matching cannot fall out of step.
void readFolded(const RecordPtr& r, const Json& j, const char* name, const char* field, const char* folded,
                bool whenPresent = false)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent) {
            r->setValue(field, Value{});
            r->setValue(folded, Value{});
        }
    } else if (v->is_string()) {
        r->setValue(field, v->get<std::string>());
        r->setValue(folded, normalize(v->get<std::string>()));
    }
}

// An absent flag means false rather than cleared.
void readBool(const RecordPtr& r, const Json& j, const char* name, const char* field)
{
    const Json* v = present(j, name);
    if (!v)
        r->setValue(field, false);
    else if (v->is_boolean())
        r->setValue(field, v->get<bool>());
}

// A string that parseServerDate rejects leaves the stored day as it is.
void readDay(const RecordPtr& r, const Json& j, const char* name, const char* field, bool whenPresent)
{
    const Json* v = present(j, name);
    if (!v) {
        if (!whenPresent)
            r->setValue(field, Value{});
    } else if (v->is_string()) {
        if (auto day = ModelFormatters::parseServerDate(v->get<std::string>()))
            r->setValue(field, Date{*day});
    }
}

// Only a parseable string sets the modification date; an absent or malformed one keeps the stored
// value.
void readTimestamp(const RecordPtr& r, const Json& j)
{
    const Json* v = present(j, "modification_date");
    if (v && v->is_string())
        if (auto t = ModelFormatters::parseUtcTimestamp(v->get<std::string>()))
            r->setValue("modificationDate", Date{*t});
}

// An empty key counts as no reference, so no parent is made for it.
std::optional<std::string> referenceKey(const Json& j, const char* keyMember)
{
    const Json* v = present(j, keyMember);
    if (!v || !v->is_string() || v->get<std::string>().empty())
        return std::nullopt;
    return v->get<std::string>();
}

// The record is queued under its parent's key for linking after the batch.
void collect(const Json& j, const RecordPtr& r, const char* keyMember, const char* nameMember,
             std::map<std::string, std::string>& names, std::map<std::string, std::vector<RecordPtr>>& related)
{
    auto key = referenceKey(j, keyMember);
    if (!key)
        return;
    // Without its name a reference still links; the parent's name is then left as it is.
    if (const Json* name = present(j, nameMember); name && name->is_string())
        names[*key] = name->get<std::string>();
    related[*key].push_back(r);
}

// Only a true boolean or the exact text "true" counts; 1 and "yes" do not.
bool isCurrent(const Json& j)
{
    const Json* v = present(j, "current");
    return v && ((v->is_boolean() && v->get<bool>()) || (v->is_string() && v->get<std::string>() == "true"));
}

// One merge per service. The main merge is the list itself: it alone counts results and reads full
// records. Stub merges read only keys, names and course members of parents. isImport chooses how
// save writes the batch.
class Merge {
public:
    // `outer`: the merge whose batch this stub merge links; its records are written by that
    // merge's save, so that a batch and its links are stored together.
    Merge(Mediator& mediator, bool main, bool isImport, ObjectContext& context, ImportResult& result, Merge* outer = nullptr)
        : m_(mediator), kind_(kindOf(mediator.modelObjectName())), main_(main), import_(isImport), ctx_(context),
          result_(result), outer_(outer)
    {
    }

    // Merges records in the order of their keys. Within the call the last record of a key wins;
    // a key seen again by a later call finds the record the earlier one stored.
    bool run(std::vector<ListRecord> list)
    {
        // Records without a key all get "" and would collapse into one below; processObjects keeps
        // such records out before they get here.
        for (auto& lr : list)
            lr.id = lr.json.value(m_.keyFieldName(), std::string());
        // Sorted by key so the walk below can advance through the list and the local records
        // together, the fetch being sorted ascending by the same key.
        std::stable_sort(list.begin(), list.end(), [](const ListRecord& a, const ListRecord& b) { return a.id < b.id; });
        // Of records sharing a key the last is kept: sorting was stable, so it is the last of its run.
        auto last = std::unique(list.rbegin(), list.rend(), [](const ListRecord& a, const ListRecord& b) { return a.id == b.id; });
        list.erase(list.begin(), last.base());
        std::vector<std::string> ids;
        ids.reserve(list.size());
        for (const auto& lr : list)
            ids.push_back(lr.id);
        if (ids.empty())
            return true;

        FetchResult locals;
        {
            ContextLock lock(ctx_);
            // One query for all keys, filled in BatchSize pieces, run under the context lock.
            FetchRequest request(m_.modelObjectName(), Predicate::parse(m_.findPredicate(), {ids}), {{m_.keyFieldName(), true}});
            request.batchSize = BatchSize;
            locals = ctx_.fetch(request);
        }

        // j walks the local records; n counts list records since the last batch, including deleted
        // ones that wrote nothing.
        size_t j = 0, n = 0;
        for (auto& lr : list) {
            // Local records sharing a key would otherwise hold the walk back, and every record
            // after them would be created again.
            while (j < locals.size() && m_.getIDForObject(locals.at(j)) < lr.id)
                ++j;
            RecordPtr local = j < locals.size() ? locals.at(j) : nullptr;
            // For example, list keys [a, c] against locals [a, b, c]: a is updated, the while loop
            // skips b, and c is updated.
            if (local && lr.id == m_.getIDForObject(local)) {
                update(lr, local);
                ++j;
            } else {
                create(lr);
            }
            // Parents are linked and the batch saved after every BatchSize list records.
            if (++n == BatchSize) {
                if (!finishBatch())
                    return false;
                n = 0;
            }
        }
        // A list that ended exactly on a batch boundary needs no further call.
        return n == 0 || finishBatch();
    }

private:
    void create(const ListRecord& lr)
    {
        // A record the list marks deleted that has no local twin is simply skipped and counted
        // nowhere.
        if (isImportedObjectDeleted(lr.json))
            return;
        RecordPtr r;
        {
            ContextLock lock(ctx_);
            r = ctx_.insert(m_.modelObjectName());
        }
        read(lr, r);
        batch_.push_back(r);
        if (main_)
            ++result_.created;
    }

    // Deleting a running time entry first stops the clock, so the settings never name a record
    // that is gone.
    void update(const ListRecord& lr, const RecordPtr& r)
    {
        if (isImportedObjectDeleted(lr.json)) {
            if (kind_ == Kind::TimeEntry)
                stopClockIfRunning(r);
            ContextLock lock(ctx_);
            ctx_.deleteObject(r);
            if (main_)
                ++result_.deleted;
            return;
        }
        read(lr, r);
        batch_.push_back(r);
        if (main_)
            ++result_.updated;
    }

    // Compares the settings' running entry with this record by URI. On a match it clears the entry
    // and its clock start, then tells listeners.
    void stopClockIfRunning(const RecordPtr& r)
    {
        auto running = runningTimeEntryURI();
        if (running && *running == r->uri()) {
            updateRunningTimeEntry(std::nullopt, std::nullopt);
            NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, &m_);
        }
    }

    // A record inserted in this context has no tags to drop. A stored record loses all of them,
    // and the linking after the batch adds back exactly those the list names.
    void clearTags(const RecordPtr& r)
    {
        if (r->isInserted())
            return;
        for (const auto& t : r->linked("relatedTags"))
            r->removeLinked("relatedTags", t);
    }

    void processTags(const Json& j, const RecordPtr& r)
    {
        // Names are collected before the tags are cleared; non-string names are ignored, and a
        // missing tags member leaves the record with no tags.
        if (const Json* tags = present(j, "tags"); tags && tags->is_array())
            for (const auto& name : *tags)
                if (name.is_string())
                    xs_.tagsData[name.get<std::string>()].push_back(r);
        clearTags(r);
    }

    // Relies on lr_ pointing at the record being read, which read sets before any readNumber call.
    // A value that does not fit the field is logged and the field keeps its value.
    void readNumber(const RecordPtr& r, const Json& j, const char* name, const char* field, bool zeroWhenMissing)
    {
        const FieldType type = r->entity().field(field)->type;
        const Json* v = present(j, name);
        if (!v) {
            // Missing: zeroOf for fields where absence means zero, else cleared.
            r->setValue(field, zeroWhenMissing ? zeroOf(type) : Value{});
            return;
        }
        const std::string* literal = nullptr;
        if (auto it = lr_->numberTexts.find(name); it != lr_->numberTexts.end())
            literal = &it->second;
        if (auto value = fittingNumber(*v, literal, type))
            r->setValue(field, std::move(*value));
        else
            logLine("Error importing " + m_.modelObjectName() + " \"" + forLog(lr_->id) + "\": " + name + " " +
                    forLog(literal ? *literal : v->dump(-1, ' ', false, Json::error_handler_t::replace)) +
                    " is not a value of the field");
    }

    void read(const ListRecord& lr, const RecordPtr& r)
    {
        // Set first: readNumber looks up literals and log keys through lr_.
        lr_ = &lr;
        const Json& j = lr.json;
        // Stub merges read only what a stub carries, so fields that only full records hold are not
        // touched.
        const bool shallow = !main_;
        switch (kind_) {
        case Kind::Client:
        case Kind::Project:
        case Kind::Task:
            readText(r, j, "key", "key");
            // A stub may not know the name of its parent; the stored name is kept then.
            readFolded(r, j, "name", "name", "normalizedName", shallow);
            if (kind_ == Kind::Task)
                readTaskCourse(j, r, shallow);
            if (!shallow)
                readDeep(j, r);
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
            readText(r, j, "key", "key");
            if (!shallow)
                readDeep(j, r);
            break;
        case Kind::Tag:
            // A tag reads only its name, whether list record or stub.
            readFolded(r, j, "name", "name", "normalizedName");
            break;
        // The remaining kinds have no stub form and are always read in full.
        default:
            readDeep(j, r);
            break;
        }
        // Empty for list records; for stubs this links the batch's records to the parent.
        linkChildren(kind_, r, lr.children);
        // Remembered at the top merge so mergeStubs can skip re-reading an identical stub for the
        // same key.
        if (outer_ && !lr.signature.empty())
            top().stubRecords_[{&m_, lr.id}] = {lr.signature, r};
    }

    static void linkChildren(Kind parentKind, const RecordPtr& r, const std::map<std::string, std::vector<RecordPtr>>& children)
    {
        for (const auto& [member, records] : children) {
            std::string link = childLink(parentKind, member);
            const LinkDef* def = link.empty() ? nullptr : r->entity().link(link);
            if (!def)
                continue;
            // Linked from the child's side: adding to a tag's set would first load every record
            // the tag already has, once per child.
            for (const auto& child : records) {
                // Many-to-many links are added from the child through the inverse. Other links are
                // added from the parent.
                if (def->kind == LinkKind::ManyToMany)
                    child->addLinked(def->inverse, r);
                else
                    r->addLinked(link, child);
            }
        }
    }

    // Full task records drop their course and take it again from project_key. A stub with a
    // project_key (from dated entries) relinks the course as well.
    void readTaskCourse(const Json& j, const RecordPtr& r, bool shallow)
    {
        // A stub without course members (from incomes) must not detach the task from its course.
        if (!shallow)
            r->setLink("relatedProject", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectTasks);
    }

    void readDeep(const Json& j, const RecordPtr& r)
    {
        switch (kind_) {
        case Kind::Client:
            readText(r, j, "fiscal_number", "fiscalNumber");
            readText(r, j, "email", "email");
            readText(r, j, "phone", "phone");
            readText(r, j, "fax", "fax");
            readText(r, j, "address", "address");
            readText(r, j, "notes", "notes");
            processTags(j, r);
            break;
        case Kind::Project:
            readText(r, j, "code", "code", true);
            // A missing "complete" means false.
            readBool(r, j, "complete", "complete");
            readText(r, j, "notes", "notes");
            readNumber(r, j, "budget", "budget", true);
            // The client is cleared and taken again from client_key, so a project the list gives
            // without a client loses its old one.
            r->setLink("relatedClient", nullptr);
            collect(j, r, "client_key", "client_name", xs_.clientNames, xs_.clientProjects);
            processTags(j, r);
            break;
        case Kind::Task:
            readText(r, j, "code", "code", true);
            readNumber(r, j, "level", "level", false);
            readNumber(r, j, "effort", "effort", false);
            // Checked with contains rather than present: an explicit null clears the field through
            // readNumber, while a missing member sets 0.0.
            if (j.contains("percentage_complete"))
                readNumber(r, j, "percentage_complete", "percentageComplete", false);
            else
                r->setValue("percentageComplete", 0.0);
            readDay(r, j, "due_date", "dueDateUTC", false);
            readText(r, j, "notes", "notes");
            processTags(j, r);
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
            readDatedEntry(j, r);
            break;
        case Kind::FixedIncome:
        case Kind::VariableIncome:
            readIncome(j, r);
            break;
        case Kind::PersonCost:
            readText(r, j, "key", "key");
            readNumber(r, j, "amount_per_hour", "amountPerHour", true);
            readDay(r, j, "start_date", "startDateUTC", true);
            readDay(r, j, "end_date", "endDateUTC", true);
            // The currency comes from the user's settings, not from the list; without a symbol it
            // is cleared.
            if (auto symbol = UserSettings::instance().currencySymbol())
                r->setValue("currency", *symbol);
            else
                r->setValue("currency", Value{});
            break;
        case Kind::TaxRate:
            readText(r, j, "key", "key");
            readNumber(r, j, "value", "value", true);
            readFolded(r, j, "name", "name", "normalizedName");
            readFolded(r, j, "description", "desc", "normalizedDesc");
            break;
        default:
            break;
        }
        // Every full read ends with the modification date when the list sends one.
        readTimestamp(r, j);
    }

    void readDatedEntry(const Json& j, const RecordPtr& r)
    {
        readFolded(r, j, "description", "desc", "normalizedDesc");
        readNumber(r, j, "approved_level", "approvedLevel", false);
        readDay(r, j, "date", "dateUTC", true);
        // Both links are cleared and taken again from the keys, so an entry whose project or task
        // the list leaves out is detached from it.
        r->setLink("relatedProject", nullptr);
        r->setLink("relatedTask", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectRelated);
        collect(j, r, "task_key", "task_name", xs_.taskNames, xs_.taskRelated);
        processTags(j, r);
        switch (kind_) {
        case Kind::TimeEntry:
            readNumber(r, j, "hours", "hours", false);
            readNumber(r, j, "start_time", "startTime", false);
            readBool(r, j, "non_billable", "nonBillable");
            // A current entry is queued with its clock start; a malformed or missing clock_start
            // is handed over as none.
            if (isCurrent(j)) {
                const Json* start = present(j, "clock_start");
                const bool wellFormed = start && start->is_string() && isServerTimestamp(start->get_ref<const std::string&>());
                xs_.running.push_back({r, wellFormed ? std::optional(start->get<std::string>()) : std::nullopt});
            } else if (!r->isInserted()) {
                stopClockIfRunning(r);
            }
            break;
        case Kind::Expense:
            readNumber(r, j, "amount", "amount", true);
            readNumber(r, j, "type", "expenseType", true);
            readNumber(r, j, "quantity", "quantity", true);
            readNumber(r, j, "start_value", "startValue", true);
            readNumber(r, j, "tax_rate", "taxRate", true);
            readBool(r, j, "non_billable", "nonBillable");
            break;
        case Kind::LogEvent:
            readText(r, j, "category", "category", true);
            break;
        default:
            break;
        }
    }

    void readIncome(const Json& j, const RecordPtr& r)
    {
        readText(r, j, "key", "key");
        r->setLink("relatedProject", nullptr);
        r->setLink("relatedTask", nullptr);
        r->setLink("relatedClient", nullptr);
        collect(j, r, "project_key", "project_name", xs_.projectNames, xs_.projectRelated);
        collect(j, r, "task_key", "task_name", xs_.taskNames, xs_.taskRelated);
        collect(j, r, "client_key", "client_name", xs_.clientNames, xs_.clientRelated);
        readFolded(r, j, "description", "desc", "normalizedDesc");
        readText(r, j, "notes", "notes");
        if (kind_ == Kind::FixedIncome) {
            readNumber(r, j, "amount", "amount", true);
            readDay(r, j, "date", "dateUTC", true);
        } else {
            readNumber(r, j, "type", "variableIncomeType", true);
            readNumber(r, j, "amount_per_unit", "amountPerUnit", true);
            readDay(r, j, "start_date", "startDateUTC", true);
            readDay(r, j, "end_date", "endDateUTC", true);
        }
    }

    // ---- Linking after a batch

    std::vector<ListRecord> parentStubs(std::map<std::string, std::vector<RecordPtr>>& related,
                                        const std::map<std::string, std::string>& names, const std::string& childMember)
    {
        // One stub per parent key holding the key and, when known, the name; the records that
        // named it go under childMember.
        std::vector<ListRecord> stubs;
        for (auto& [key, records] : related) {
            ListRecord s;
            s.json = Json{{"key", key}};
            if (auto it = names.find(key); it != names.end())
                s.json["name"] = it->second;
            s.children[childMember] = std::move(records);
            stubs.push_back(std::move(s));
        }
        // The related map is emptied so the next batch links only its own records; the names stay.
        related.clear();
        return stubs;
    }

    bool mergeStubs(Mediator& parent, std::vector<ListRecord> stubs)
    {
        if (stubs.empty())
            return true;
        // Noted at the top merge, whose save tells this parent's listeners.
        top().touched_.insert(&parent);
        // A stub equal to the last one merged for its key would read the same members into the
        // same parent again: only its children are linked.
        const Kind parentKind = kindOf(parent.modelObjectName());
        std::vector<ListRecord> fresh;
        for (auto& stub : stubs) {
            // The signature is the stub's members without its children, which are kept outside
            // json.
            stub.signature = stub.json.dump(-1, ' ', false, Json::error_handler_t::replace);
            auto known = top().stubRecords_.find({&parent, stub.json.value(parent.keyFieldName(), std::string())});
            // Deleted records are not reused: the stub is merged again.
            if (known != top().stubRecords_.end() && known->second.first == stub.signature && !known->second.second->isDeleted())
                linkChildren(parentKind, known->second.second, stub.children);
            else
                fresh.push_back(std::move(stub));
        }
        if (fresh.empty())
            return true;
        // A separate result keeps the stub's creates and updates out of the main counts, and
        // outer=&top() lets its records be saved by the top merge.
        ImportResult inner;
        Merge merge(parent, false, import_, ctx_, inner, &top());
        if (!merge.run(std::move(fresh))) {
            result_.ok = false;
            result_.error = inner.error;
            return false;
        }
        return true;
    }

    bool createRelatedEntities()
    {
        auto& f = MediatorFactory::instance();
        // The child member of stubs made for dated entries and incomes, mapped by childLink to the
        // parent's link.
        const std::string& relation = m_.entityNameForRelation();
        switch (kind_) {
        case Kind::Task:
            if (!mergeStubs(f.projectMediator(), parentStubs(xs_.projectTasks, xs_.projectNames, "tasks")))
                return false;
            break;
        case Kind::Project:
            if (!mergeStubs(f.clientMediator(), parentStubs(xs_.clientProjects, xs_.clientNames, "projects")))
                return false;
            break;
        case Kind::TimeEntry:
        case Kind::Expense:
        case Kind::LogEvent:
        case Kind::FixedIncome:
        case Kind::VariableIncome: {
            // Project stubs are merged before task stubs, so an entry's course is linked by the
            // time the task stubs ask for it below.
            if (!mergeStubs(f.projectMediator(), parentStubs(xs_.projectRelated, xs_.projectNames, relation)))
                return false;
            auto taskStubs = parentStubs(xs_.taskRelated, xs_.taskNames, relation);
            if (isDatedEntry(kind_)) {
                for (auto& stub : taskStubs) {
                    // A task stub takes its course from the first entry that named the task; later
                    // entries naming another course do not change it.
                    const auto& children = stub.children[relation];
                    RecordPtr course = children.empty() ? nullptr : children.front()->link("relatedProject");
                    if (!course)
                        continue;
                    // Only the key and name the course holds are copied; a course without a key
                    // leaves the stub without project_key, so the task keeps its course.
                    if (auto key = course->string("key"))
                        stub.json["project_key"] = *key;
                    if (auto name = course->string("name"))
                        stub.json["project_name"] = *name;
                }
            }
            if (!mergeStubs(f.taskMediator(), std::move(taskStubs)))
                return false;
            // Only incomes name clients directly.
            if (isIncome(kind_) &&
                !mergeStubs(f.clientMediator(), parentStubs(xs_.clientRelated, xs_.clientNames, relation)))
                return false;
            break;
        }
        default:
            break;
        }
        // Tag stubs are keyed by tag name, with children under this service's import list name.
        if (kind_ == Kind::Task || kind_ == Kind::Project || kind_ == Kind::Client || isDatedEntry(kind_)) {
            std::vector<ListRecord> stubs;
            for (auto& [name, records] : xs_.tagsData) {
                ListRecord s;
                s.json = Json{{"name", name}};
                s.children[m_.importObjectName()] = std::move(records);
                stubs.push_back(std::move(s));
            }
            xs_.tagsData.clear();
            if (!mergeStubs(f.tagMediator(), std::move(stubs)))
                return false;
        }
        return true;
    }

    // The outermost merge: it alone holds stubRecords_ and touched_ and saves the context.
    Merge& top() { return outer_ ? outer_->top() : *this; }

    bool save()
    {
        std::optional<std::string> error;
        bool wrote = false;
        // With isImport the mediator saves the worker context, and an observer tells whether
        // anything was written. Otherwise the context is saved here under its lock, and listeners
        // are told when it had changes.
        if (import_) {
            // Writes the batch with its links; the merge into the main context tells the lists.
            auto token = ctx_.addDidSaveObserver([&](const ChangeList&) { wrote = true; });
            error = m_.saveContext(ctx_);
            ctx_.removeObserver(token);
        } else {
            ContextLock lock(ctx_);
            wrote = ctx_.hasChanges();
            if (auto e = ctx_.save())
                error = e->message;
            // A failed save counts as writing nothing, so no service is told of updates.
            if (error)
                wrote = false;
            else if (wrote)
                NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, &m_);
        }
        if (!error) {
            // The services of the linked courses, tasks, clients and tags changed with this
            // batch too; caches of their own (incomes by course) must hear of it.
            if (wrote)
                for (Mediator* parent : touched_)
                    if (parent != &m_)
                        NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, parent);
            touched_.clear();
            return true;
        }
        logLine("Error importing " + m_.modelObjectName() + ": " + *error + " " + ctx_.store()->path());
        // The failed batch is dropped rather than left for an unrelated later save to write.
        ContextLock lock(ctx_);
        ctx_.rollback();
        result_.ok = false;
        result_.error = *error;
        touched_.clear();
        return false;
    }

    bool finishBatch()
    {
        // Links come first, so parent stubs made for this batch are in the context when it is
        // saved.
        if (!createRelatedEntities())
            return false;
        // A stub merge's records are saved with the batch that called for it.
        if (outer_) {
            batch_.clear();
            return true;
        }
        if (!save())
            return false;
        // The clock's entry is handed over with the identity it keeps after the save.
        for (const auto& running : xs_.running) {
            // A running record that is no longer valid after the save is passed over.
            if (!running.record->isValid())
                continue;
            updateRunningTimeEntry(running.record->uri(), running.clockStart);
            NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, &m_);
        }
        xs_.running.clear();
        batch_.clear();
        return true;
    }

    Mediator& m_;
    Kind kind_;
    bool main_;
    bool import_;
    ObjectContext& ctx_;
    ImportResult& result_;
    Merge* outer_;
    ExtraState xs_;
    std::vector<RecordPtr> batch_;
    // The list record being read; set by read.
    const ListRecord* lr_ = nullptr;
    // Services whose records the stubs of the current batch changed; cleared after each save.
    std::set<Mediator*> touched_;
    // By service and key: the last stub merged and its record.
    std::map<std::pair<const Mediator*, std::string>, std::pair<std::string, RecordPtr>> stubRecords_;
};


// Builds one list record from parse events as nlohmann's own builder would (a repeated member:
// the last wins), keeping the literal of each number with a fraction or an exponent. Deeper
// nesting than any record of the service has is not built: the record is refused.
class RecordBuilder {
public:
    // Resets everything for a new record; the stack starts with the record's own object, so a
    // stack of size one means the record's top-level members.
    void begin()
    {
        record_ = ListRecord{};
        record_.json = Json::object();
        stack_.assign(1, &record_.json);
        member_ = nullptr;
        tooDeep_ = false;
        ignored_ = 0;
    }
    bool tooDeep() const { return tooDeep_; }
    ListRecord take() { return std::move(record_); }

    void value(Json v, const std::string* literal = nullptr)
    {
        // Values inside ignored containers are dropped.
        if (ignored_)
            return;
        // Literals are kept only for top-level members. A later non-float value for the same
        // member erases the earlier literal, so {"amount":1.5,"amount":2} leaves 2 with no
        // literal.
        if (stack_.size() == 1 && member_) {
            if (literal)
                record_.numberTexts[topMember_] = *literal;
            else
                record_.numberTexts.erase(topMember_);
        }
        place(std::move(v));
    }
    void key(const std::string& k)
    {
        if (ignored_)
            return;
        // operator[] makes the member at once; a repeated key finds the same slot, so the last
        // value wins.
        member_ = &(*stack_.back())[k];
        if (stack_.size() == 1)
            topMember_ = k;
    }
    void open(bool object)
    {
        // A container opened when the stack already holds MaxRecordDepth containers is not built.
        // ignored_ counts it and everything opened inside it, so the matching closes are
        // swallowed.
        if (ignored_ || stack_.size() >= MaxRecordDepth) {
            tooDeep_ = true;
            ++ignored_;
            return;
        }
        // A top-level member that becomes a container has no number literal.
        if (stack_.size() == 1)
            record_.numberTexts.erase(topMember_);
        stack_.push_back(place(object ? Json::object() : Json::array()));
    }
    void close()
    {
        if (ignored_)
            --ignored_;
        else
            stack_.pop_back();
    }

private:
    // A pointer into an array stays valid while its child container is open, because the parent
    // array receives no element until that child closes.
    Json* place(Json v)
    {
        Json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *member_ = std::move(v);
        Json* placed = member_;
        member_ = nullptr;
        return placed;
    }

    ListRecord record_;
    std::vector<Json*> stack_;
    // The object slot awaiting its value; reset once filled.
    Json* member_ = nullptr;
    std::string topMember_;
    bool tooDeep_ = false;
    // Open containers past the depth limit; while non-zero, nothing is built.
    size_t ignored_ = 0;
};

// Reads an answer's events: its list, record by record, and its "modification_date". Without a
// consumer it only checks the answer's form.
class AnswerReader : public nlohmann::json_sax<Json> {
public:
    using Consumer = std::function<void(ListRecord&&)>;
    // With a null consumer the reader only checks the form and counts.
    AnswerReader(std::string listName, Consumer consumer) : list_(std::move(listName)), consume_(std::move(consumer)) {}

    // Non-empty when the answer is refused; set by refuse or parse_error.
    std::string error;
    // The last string given for the top-level "modification_date". It is reset when the key
    // appears again, so {"modification_date": "…", "modification_date": 5} leaves none.
    std::optional<std::string> modificationDate;
    // Top-level members named as the list whose value is an array; more than one means duplicates.
    size_t lists = 0;
    size_t records = 0;
    // List elements that are not objects, scalars or arrays alike.
    size_t notObjects = 0;
    // Records that RecordBuilder refused for their depth.
    size_t tooDeep = 0;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    // Inside a record the literal is passed on; elsewhere the value alone follows the scalar
    // rules.
    bool number_float(number_float_t v, const string_t& text) override
    {
        if (inRecord()) {
            if (consume_)
                record_.value(v, &text);
            return true;
        }
        return scalar(v);
    }
    bool string(string_t& v) override
    {
        // Captured only as a string at the top level; any other type is treated as an ordinary
        // scalar.
        if (depth_ == 1 && member_ == "modification_date") {
            modificationDate = v;
            return true;
        }
        return scalar(std::move(v));
    }
    // JSON text yields no binary values; treated as null.
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        // Top-level member names are remembered, nested names outside records are not needed.
        if (inRecord()) {
            if (consume_)
                record_.key(k);
        } else if (depth_ == 1) {
            member_ = k;
            if (k == "modification_date")
                modificationDate.reset();
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override
    {
        // Returning false stops the parse; the message names the byte position.
        error = "the answer is not JSON (at byte " + std::to_string(position) + "): " + e.what();
        return false;
    }

private:
    // recordDepth_ is non-zero only while a record is open.
    bool inRecord() const { return recordDepth_ && depth_ >= recordDepth_; }

    // Taken as it came: the checking pass builds no value of the records' members.
    template <class V>
    bool scalar(V&& v)
    {
        if (inRecord()) {
            if (consume_)
                record_.value(Json(std::forward<V>(v)));
        } else if (depth_ == 0) {
            // A bare scalar as the whole answer is refused, as is a scalar list member.
            return refuse("the answer is not a JSON object");
        } else if (depth_ == 1 && member_ == list_) {
            return refuse("the list \"" + list_ + "\" is not an array");
        } else if (inList_ && depth_ == 2) {
            // A scalar element of the list is counted and left out.
            ++notObjects;
        }
        return true;
    }

    bool open(bool object)
    {
        if (inRecord()) {
            if (consume_)
                record_.open(object);
        } else if (depth_ == 0 && !object) {
            return refuse("the answer is not a JSON object");
        } else if (depth_ == 1 && member_ == list_) {
            if (object)
                return refuse("the list \"" + list_ + "\" is not an array");
            inList_ = true;
            ++lists;
        } else if (inList_ && depth_ == 2) {
            // Each object element of the list starts a record one level below the list, at depth
            // three.
            if (object) {
                recordDepth_ = depth_ + 1;
                ++records;
                if (consume_)
                    record_.begin();
            } else {
                // An array element is counted as a non-object; its contents fall through and are
                // ignored.
                ++notObjects;
            }
        }
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        // depth_ is back at the list's level: the record ends and goes to the consumer unless it
        // was too deep.
        if (recordDepth_ && depth_ == recordDepth_ - 1) {
            recordDepth_ = 0;
            if (consume_) {
                if (record_.tooDeep())
                    ++tooDeep;
                else
                    consume_(record_.take());
            }
        } else if (inRecord()) {
            if (consume_)
                record_.close();
        } else if (inList_ && depth_ == 1) {
            // The list array itself closed; later top-level members are not list elements.
            inList_ = false;
        }
        return true;
    }

    bool refuse(std::string why)
    {
        error = std::move(why);
        return false;
    }

    std::string list_;
    Consumer consume_;
    RecordBuilder record_;
    size_t depth_ = 0;
    size_t recordDepth_ = 0;
    bool inList_ = false;
    std::string member_;
};

// An answer's bytes, read from its stream in large blocks.
class AnswerBytes {
public:
    // peek and next return this after the last byte.
    static constexpr int End = -1;
    // Reads the stream's buffer directly, from wherever the stream stands, without istream's
    // per-call checks.
    explicit AnswerBytes(std::istream& in) : in_(*in.rdbuf()) {}

    int peek()
    {
        if (pos_ == len_ && !fill())
            return End;
        return static_cast<unsigned char>(buf_[pos_]);
    }
    int next()
    {
        const int c = peek();
        if (c != End)
            ++pos_;
        return c;
    }
    // Only JSON's four whitespace bytes are skipped.
    void skipSpace()
    {
        for (int c = peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = peek())
            ++pos_;
    }
    bool literal(const char* word)
    {
        // Stops at the first mismatch, which is consumed, and gives false.
        for (; *word; ++word)
            if (next() != static_cast<unsigned char>(*word))
                return false;
        return true;
    }
    // Appends the bytes up to the next quote or backslash (or the end), which is left unread.
    void plainRun(std::string* out)
    {
        // Scans the buffer in bulk for a quote or backslash, refilling across block ends; a null
        // out skips the bytes.
        for (;;) {
            if (pos_ == len_ && !fill())
                return;
            size_t i = pos_;
            while (i < len_ && buf_[i] != '"' && buf_[i] != '\\')
                ++i;
            if (out)
                out->append(buf_.data() + pos_, i - pos_);
            pos_ = i;
            if (i < len_)
                return;
        }
    }

private:
    bool fill()
    {
        // Once a read gives nothing the end sticks, so no later call reads the stream again.
        if (ended_)
            return false;
        const std::streamsize got = in_.sgetn(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        pos_ = 0;
        len_ = got > 0 ? static_cast<size_t>(got) : 0;
        ended_ = len_ == 0;
        return !ended_;
    }

    std::streambuf& in_;
    // A 64 KiB block.
    std::vector<char> buf_ = std::vector<char>(1 << 16);
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;
};

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first look at an answer, at a small part of the parser's cost: it says yes only to a text
// the parser accepts as well (one JSON object, its list an array), and counts the list's records
// as the reader does. Anything unusual (a byte-order mark, surrogate escapes, exponents, broken
// UTF-8, an error of any kind) gets no answer; the parser then judges the text, and its words
// are the ones reported.
class QuickCheck {
public:
    QuickCheck(std::istream& in, std::string_view listName) : in_(in), list_(listName) {}

    size_t lists = 0;
    size_t records = 0;

    // Any false here only means no answer: processObjects then runs the parser, which gives the
    // reason.
    bool accepts()
    {
        in_.skipSpace();
        if (in_.next() != '{')
            return false;
        // What each open container is; elements of the list are records.
        enum Frame : char { Object, Array, List };
        // List marks the list array, whose object elements are records; Object and Array are any
        // other containers.
        std::vector<Frame> stack{Object};
        bool inListMember = false;
        for (;;) {
            // At the start of a container's first element, or after a comma.
            const Frame top = stack.back();
            in_.skipSpace();
            if (top == Object) {
                // Only top-level member names are compared with the list's name.
                if (!string(stack.size() == 1 ? &inListMember : nullptr))
                    return false;
                in_.skipSpace();
                if (in_.next() != ':')
                    return false;
                in_.skipSpace();
            }
            const int c = in_.peek();
            // The list member must hold an array; anything else is left to the parser to report.
            const bool listValue = top == Object && stack.size() == 1 && inListMember;
            if (listValue && c != '[')
                return false;
            if (c == '{' || c == '[') {
                in_.next();
                // Only objects directly inside the list count as records, matching the reader's
                // count.
                if (top == List && c == '{')
                    ++records;
                // A second list member raises lists to 2, which processObjects refuses to take
                // from this check.
                if (listValue)
                    ++lists;
                stack.push_back(c == '{' ? Object : listValue ? List : Array);
                in_.skipSpace();
                // An empty container is closed at once; otherwise the loop reads its first
                // element.
                if (in_.peek() != (c == '{' ? '}' : ']'))
                    continue;
                in_.next();
                stack.pop_back();
            } else if (!scalar()) {
                return false;
            }
            // After a value: commas and closings until the next element or the end.
            for (;;) {
                in_.skipSpace();
                if (stack.empty())
                    return in_.peek() == AnswerBytes::End;
                const int d = in_.next();
                if (d == ',')
                    break;
                // A comma followed by a closing, as in {"a":1,}, fails when the closing is read as
                // a key or a number.
                if (d != (stack.back() == Object ? '}' : ']'))
                    return false;
                stack.pop_back();
            }
        }
    }

private:
    bool scalar()
    {
        switch (in_.peek()) {
        case '"':
            return string(nullptr);
        case 't':
            return in_.literal("true");
        case 'f':
            return in_.literal("false");
        case 'n':
            return in_.literal("null");
        default:
            return number();
        }
    }

    // Exponents, and more digits than a double holds, are left to the parser (it refuses
    // numbers beyond a double's range).
    bool number()
    {
        // A lone minus has no digits and gives no answer.
        if (in_.peek() == '-')
            in_.next();
        size_t digits = 0;
        // A leading zero takes no more digits; in "01" the '1' is then refused after the value.
        if (in_.peek() == '0') {
            in_.next();
            digits = 1;
        } else {
            for (; isDigit(in_.peek()); in_.next())
                ++digits;
            if (digits == 0)
                return false;
        }
        if (in_.peek() == '.') {
            in_.next();
            size_t fraction = 0;
            for (; isDigit(in_.peek()); in_.next())
                ++fraction;
            // A point needs at least one digit after it.
            if (fraction == 0)
                return false;
        }
        const int c = in_.peek();
        // An integer part longer than 300 digits gives no answer.
        return digits <= 300 && c != 'e' && c != 'E';
    }

    // A string; for a member of the top object, whether it names the list.
    bool string(bool* isList)
    {
        if (in_.next() != '"')
            return false;
        size_t matched = 0;
        bool same = true;
        for (;;) {
            const int c = in_.next();
            if (c == '"')
                break;
            // Control bytes, escapes and non-ASCII bytes are checked by special; in a top-level
            // member name they give no answer.
            if (c < 0x20 || c == '\\' || c >= 0x80) {
                // A member of the top object whose name is escaped may still name the list once
                // decoded: the parser's to judge.
                if (isList || !special(c))
                    return false;
                continue;
            }
            // Compared byte by byte while reading: with list "projects", the key "project" ends
            // with matched short of the length, and "projectsX" fails at X.
            if (isList && same) {
                if (matched < list_.size() && list_[matched] == c)
                    ++matched;
                else
                    same = false;
            }
        }
        if (isList)
            *isList = same && matched == list_.size();
        return true;
    }

    // The rest of an escape or of a multi-byte character whose first byte is c.
    bool special(int c)
    {
        if (c == '\\') {
            const int e = in_.next();
            if (e == 'u') {
                int v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = in_.next();
                    if (!isHex(h))
                        return false;
                    v = v * 16 + (isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                return v < 0xD800 || v > 0xDFFF;
            }
            return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
        }
        // UTF-8 lead bytes with the ranges of their second byte. E0 and F0 exclude overlong forms,
        // ED excludes surrogates and F4 stops at U+10FFFF. C0, C1, F5 and above, and continuation
        // bytes used as a lead are refused.
        int more = 0, lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c == 0xE0)
            more = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            more = 2;
        else if (c == 0xED)
            more = 2, hi = 0x9F;
        else if (c == 0xF0)
            more = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            more = 3;
        else if (c == 0xF4)
            more = 3, hi = 0x8F;
        else
            return false;
        for (int i = 0; i < more; ++i) {
            const int b = in_.next();
            if (b < lo || b > hi)
                return false;
            // Only the second byte has a narrowed range; the rest are 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
        return true;
    }

    AnswerBytes in_;
    std::string_view list_;
};

// Reads a text the quick check accepted into the same events, in the same order and with the
// same values, that the JSON parser gives its reader, without the parser's cost per byte. Text
// that is not what the check saw ends the reading (false).
template <class Reader>
bool replay(std::istream& in, Reader& reader)
{
    AnswerBytes bytes(in);
    // One entry per open container: true for objects, false for arrays.
    std::vector<bool> objects;
    std::string text;
    auto string = [&]() {
        text.clear();
        if (bytes.next() != '"')
            return false;
        for (;;) {
            // Plain bytes are copied in bulk; the loop then decodes the escape or ends at the
            // quote.
            bytes.plainRun(&text);
            const int c = bytes.next();
            if (c == '"')
                return true;
            if (c != '\\')
                return false;
            const int e = bytes.next();
            switch (e) {
            case '"': case '\\': case '/': text.push_back(static_cast<char>(e)); break;
            case 'b': text.push_back('\b'); break;
            case 'f': text.push_back('\f'); break;
            case 'n': text.push_back('\n'); break;
            case 'r': text.push_back('\r'); break;
            case 't': text.push_back('\t'); break;
            case 'u': {
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = bytes.next();
                    if (!isHex(h))
                        return false;
                    v = v * 16 + static_cast<unsigned>(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                if (v >= 0xD800 && v <= 0xDFFF)
                    return false;
                if (v < 0x80) {
                    text.push_back(static_cast<char>(v));
                } else if (v < 0x800) {
                    text.push_back(static_cast<char>(0xC0 | (v >> 6)));
                    text.push_back(static_cast<char>(0x80 | (v & 0x3F)));
                } else {
                    text.push_back(static_cast<char>(0xE0 | (v >> 12)));
                    text.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                    text.push_back(static_cast<char>(0x80 | (v & 0x3F)));
                }
                break;
            }
            default:
                return false;
            }
        }
    };
    // As the parser reads numbers: whole ones as unsigned or signed 64-bit values while they
    // fit, everything else as a double with its literal.
    auto number = [&]() {
        text.clear();
        bool fraction = false;
        // The quick check refused exponents, so digits, minus and point are all a number can hold
        // here.
        for (int c = bytes.peek(); isDigit(c) || c == '-' || c == '.'; c = bytes.peek()) {
            fraction = fraction || c == '.';
            text.push_back(static_cast<char>(bytes.next()));
        }
        if (text.empty() || text == "-")
            return false;
        // Whole numbers that overflow 64 bits set errno and fall through to a double with their
        // literal. For example 18446744073709551616 arrives as a float.
        if (!fraction) {
            errno = 0;
            char* end = nullptr;
            if (text[0] == '-') {
                const long long v = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0 && *end == 0)
                    return reader.number_integer(v);
            } else {
                const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
                if (errno == 0 && *end == 0)
                    return reader.number_unsigned(v);
            }
        }
        // Read without regard to the locale, as the parser does.
        double v = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
        // A non-finite result is refused, as the parser refuses numbers beyond a double's range.
        return error == std::errc() && end == text.data() + text.size() && std::isfinite(v) && reader.number_float(v, text);
    };

    bytes.skipSpace();
    // The size is passed as unknown, as the parser does for text.
    if (bytes.next() != '{' || !reader.start_object(std::size_t(-1)))
        return false;
    objects.push_back(true);
    // Set after each opening, so an empty container is closed before any key or value is read.
    bool first = true;
    for (;;) {
        bytes.skipSpace();
        bool closed = false;
        if (first) {
            first = false;
            if (bytes.peek() == (objects.back() ? '}' : ']')) {
                bytes.next();
                if (!(objects.back() ? reader.end_object() : reader.end_array()))
                    return false;
                objects.pop_back();
                closed = true;
            }
        }
        if (!closed) {
            if (objects.back()) {
                if (!string() || !reader.key(text))
                    return false;
                bytes.skipSpace();
                if (bytes.next() != ':')
                    return false;
                bytes.skipSpace();
            }
            const int c = bytes.peek();
            bool ok = true;
            if (c == '{' || c == '[') {
                bytes.next();
                if (!(c == '{' ? reader.start_object(std::size_t(-1)) : reader.start_array(std::size_t(-1))))
                    return false;
                objects.push_back(c == '{');
                first = true;
                continue;
            }
            if (c == '"')
                ok = string() && reader.string(text);
            else if (c == 't')
                ok = bytes.literal("true") && reader.boolean(true);
            else if (c == 'f')
                ok = bytes.literal("false") && reader.boolean(false);
            else if (c == 'n')
                ok = bytes.literal("null") && reader.null();
            else
                ok = number();
            if (!ok)
                return false;
        }
        // After a value: commas and closings until the next element or the end.
        for (;;) {
            bytes.skipSpace();
            // Reading succeeds only when the top object closed and the input ends there.
            if (objects.empty())
                return bytes.peek() == AnswerBytes::End;
            const int d = bytes.next();
            if (d == ',')
                break;
            if (d != (objects.back() ? '}' : ']'))
                return false;
            if (!(objects.back() ? reader.end_object() : reader.end_array()))
                return false;
            objects.pop_back();
        }
    }
}

} // namespace

bool isImportedObjectDeleted(const Json& listRecord)
{
    // Only a "deleted" of true, a non-zero number or the text "true" marks a record as deleted.
    // Anything else does not, including the text "1".
    if (!listRecord.is_object())
        return false;
    auto it = listRecord.find("deleted");
    if (it == listRecord.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    return it->is_string() && it->get<std::string>() == "true";
}

namespace {

// Each batch commits on its own, and the log is copied into the store every 1,000 pages by
// default: every few batches the same index pages (by course, task, day, tag) would be copied
// and synced again. For the import the log may grow longer and is copied once at its end.
class LongerLog {
public:
    explicit LongerLog(Connection& connection) : connection_(connection)
    {
        try {
            // SQLite's setting: the page count of the write-ahead log that triggers an automatic
            // copy into the store.
            Statement& current = connection_.prepare("PRAGMA wal_autocheckpoint");
            if (current.step())
                pages_ = current.int64(0);
            current.reset();
            // Raised only from a positive, smaller setting; a zero or negative setting, or a
            // failed query, leaves it as it was.
            if (pages_ > 0 && pages_ < Pages)
                connection_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(Pages));
        } catch (const StoreError&) {
        }
    }
    // Restores the page count and copies the log into the store without waiting on other
    // connections.
    ~LongerLog()
    {
        if (pages_ <= 0 || pages_ >= Pages)
            return;
        try {
            connection_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages_));
            connection_.exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const StoreError&) {
        }
    }
    LongerLog(const LongerLog&) = delete;
    LongerLog& operator=(const LongerLog&) = delete;

private:
    // The page count the log may reach during an import.
    static constexpr std::int64_t Pages = 16000;
    Connection& connection_;
    std::int64_t pages_ = 0;
};

ObjectContext* contextFor(bool isImport, ObjectContext* workerContext)
{
    auto& factory = MediatorFactory::instance();
    // An import works in the given worker context; otherwise the factory's main context, when the
    // factory is configured.
    return isImport ? workerContext : (factory.isConfigured() ? &factory.context() : nullptr);
}

ImportResult refused(const Mediator& mediator, std::string why, bool badAnswer)
{
    ImportResult result;
    result.ok = false;
    // badAnswer marks refusals caused by the answer's content, as opposed to local failures.
    result.badAnswer = badAnswer;
    result.error = std::move(why);
    logLine("Error importing " + mediator.modelObjectName() + ": " + forLog(result.error));
    return result;
}

// Nesting of a parsed value, counted without recursion.
size_t nestingDepth(const Json& value)
{
    // Only containers count: {"a":[1]} gives 2, and a scalar gives 0. The explicit stack keeps a
    // deeply nested value from exhausting the call stack.
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *v)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace

ImportResult processObjects(Mediator& mediator, std::istream& answer, bool main, bool isImport, ObjectContext* workerContext)
{
    ObjectContext* context = contextFor(isImport, workerContext);
    if (!context)
        return refused(mediator, "no object context to import into", false);
    if (kindOf(mediator.modelObjectName()) == Kind::Other)
        return refused(mediator, mediator.modelObjectName() + " records are not imported from lists here", false);
    const std::string& listName = mediator.importObjectName();

    // First the whole text is checked, so that nothing is stored from an answer broken halfway.
    const auto start = answer.tellg();
    size_t records = 0;
    bool checkedQuickly = false;
    // A quick accept with no list or with several lists also falls back to the parser pass, which
    // reports the right reason.
    if (QuickCheck quick(answer, listName); quick.accepts() && quick.lists == 1) {
        records = quick.records;
        checkedQuickly = true;
    } else {
        // The failed pass may have left end-of-file or error flags, which would make seekg fail.
        answer.clear();
        answer.seekg(start);
        AnswerReader check(listName, nullptr);
        // Strict parsing without comments: the whole input must be one JSON value.
        const bool parsed = Json::sax_parse(answer, &check, Json::input_format_t::json, true, false);
        if (!parsed || !check.error.empty())
            return refused(mediator, check.error.empty() ? "the answer is not JSON" : check.error, true);
        if (check.lists == 0)
            return refused(mediator, "the answer has no list \"" + listName + "\"", true);
        if (check.lists > 1)
            return refused(mediator, "the answer has more than one list \"" + listName + "\"", true);
        records = check.records;
    }
    answer.clear();
    answer.seekg(start);
    // A stream that cannot be rewound is refused before anything is merged.
    if (!answer)
        return refused(mediator, "the answer cannot be read again", false);

    ImportResult result;
    // Only a list of several batches: the copy at its end would cost each one-record answer of a
    // push a wait for the disk.
    std::optional<LongerLog> longerLog;
    if (isImport && records > BatchSize)
        longerLog.emplace(context->connection());
    Merge merge(mediator, main, isImport, *context, result);
    std::vector<ListRecord> chunk;
    bool complete = true;
    size_t withoutKey = 0;
    // Once a run fails, later chunks are dropped but reading goes on, so the skip counts stay
    // complete.
    auto mergeChunk = [&] {
        if (complete && !chunk.empty())
            complete = merge.run(std::move(chunk));
        chunk.clear();
    };
    AnswerReader reader(listName, [&](ListRecord&& record) {
        const Json* key = present(record.json, mediator.keyFieldName().c_str());
        // Records without a non-empty string key are counted and left out.
        if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) {
            ++withoutKey;
            return;
        }
        chunk.push_back(std::move(record));
        if (chunk.size() == ChunkSize)
            mergeChunk();
    });
    try {
        // The text was checked; a failure now is of the stream itself.
        const bool read = checkedQuickly ? replay(answer, reader)
                                         : Json::sax_parse(answer, &reader, Json::input_format_t::json, true, false);
        if (!read || !reader.error.empty()) {
            result.ok = false;
            result.error = reader.error.empty() ? "the answer could not be read again" : reader.error;
        }
        // The last, partial chunk is merged only when the whole text was read again.
        if (result.ok)
            mergeChunk();
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
        logLine("Error importing " + mediator.modelObjectName() + ": " + forLog(e.what()));
        // Drops any batch left unsaved by the exception.
        ContextLock lock(*context);
        context->rollback();
    }
    complete = complete && result.ok;

    // Records left out for any reason: no key, not an object, or nested too deep.
    result.skipped = withoutKey + reader.notObjects + reader.tooDeep;
    if (withoutKey || reader.notObjects)
        logLine("Error importing " + mediator.modelObjectName() + ": " + std::to_string(withoutKey + reader.notObjects) +
                " records without " + mediator.keyFieldName() + " left out");
    if (reader.tooDeep)
        logLine("Error importing " + mediator.modelObjectName() + ": " + std::to_string(reader.tooDeep) +
                " records nested deeper than " + std::to_string(MaxRecordDepth) + " levels left out");

    if (main && isImport)
        context->reset();

    // The sync date is stored only for a main list merged completely with nothing left out;
    // otherwise the stored date stays as it was.
    if (main && complete && result.skipped == 0 && reader.modificationDate && !reader.modificationDate->empty()) {
        const std::string& d = *reader.modificationDate;
        if (isServerTimestamp(d)) {
            logLine(listName + ": update sync date (" + d + ")");
            // Stored under the entity's model name and written out at once.
            SettingsStore::shared().set(mediator.modelObjectName(), d);
            SettingsStore::shared().flush();
            result.syncDateStored = true;
        } else {
            logLine("Error importing " + mediator.modelObjectName() + ": sync date \"" + forLog(d) + "\" is not yyyy-MM-dd HH:mm:ss");
        }
    }
    return result;
}

ImportResult processObjects(Mediator& mediator, const Json& answer, bool main, bool isImport, ObjectContext* workerContext)
{
    // Written out again for the reader; a record too deep to be written safely stands as a
    // non-object, which the merge leaves out.
    std::string text;
    // Only the list and "modification_date" are written out; a JSON object cannot hold duplicates,
    // so at most one list results.
    if (answer.is_object()) {
        // Invalid UTF-8 in texts is replaced rather than thrown on.
        const auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
        text = "{";
        for (const auto& [name, value] : answer.items()) {
            if (name != mediator.importObjectName() && name != "modification_date")
                continue;
            if (text.size() > 1)
                text += ",";
            text += dump(Json(name)) + ":";
            if (name == "modification_date") {
                // A non-string date becomes null, which the reader does not take as a date.
                text += value.is_string() ? dump(value) : "null";
            } else if (!value.is_array()) {
                // A list that is not an array is written so that the reader refuses it: an object
                // becomes {}, a scalar itself.
                text += value.is_object() ? "{}" : dump(value);
            } else {
                text += "[";
                bool first = true;
                for (const auto& item : value) {
                    if (!first)
                        text += ",";
                    first = false;
                    // Both limits allow the record object plus 31 nested containers. A deeper
                    // record becomes null, which the reader counts among the non-objects left out.
                    text += nestingDepth(item) > MaxRecordDepth ? "null" : dump(item);
                }
                text += "]";
            }
        }
        text += "}";
    } else {
        // A non-object answer becomes text that the reader refuses as not a JSON object.
        text = answer.is_array() ? "[]" : "null";
    }
    std::istringstream in(std::move(text));
    return processObjects(mediator, in, main, isImport, workerContext);
}

namespace {

Mediator* listMediator(std::string_view entity)
{
    auto& factory = MediatorFactory::instance();
    // Found by entity name first; failing that, by the name of the import list.
    Mediator* mediator = factory.getMediatorForEntityNamed(entity);
    if (!mediator) {
        for (Mediator* m : {static_cast<Mediator*>(&factory.projectMediator()), static_cast<Mediator*>(&factory.taskMediator()),
                            static_cast<Mediator*>(&factory.timeEntryMediator()), static_cast<Mediator*>(&factory.expenseMediator()),
                            static_cast<Mediator*>(&factory.logEventMediator()), static_cast<Mediator*>(&factory.clientMediator()),
                            static_cast<Mediator*>(&factory.personCostsMediator()), static_cast<Mediator*>(&factory.taxRateMediator()),
                            static_cast<Mediator*>(&factory.fixedIncomeMediator()),
                            static_cast<Mediator*>(&factory.derivedIncomeMediator())})
            if (m->importObjectName() == entity)
                mediator = m;
    }
    // Entities without a list import here, and tags, which come only as stubs, are refused.
    if (!mediator || kindOf(mediator->modelObjectName()) == Kind::Other || mediator->modelObjectName() == "Tag")
        return nullptr;
    return mediator;
}

template <typename Answer>
ImportResult importList(std::string_view entity, Answer& answer)
{
    auto& factory = MediatorFactory::instance();
    ImportResult result;
    result.ok = false;
    // Without a configured factory no worker context can be made.
    if (!factory.isConfigured()) {
        result.error = "the store is not open";
        return result;
    }
    Mediator* mediator = listMediator(entity);
    if (!mediator) {
        result.error = "no list import for \"" + std::string(entity) + "\"";
        return result;
    }
    // Each import gets a fresh worker context, released when the import returns; it is merged as
    // the main list with import writes.
    auto worker = factory.newManagedObjectContext();
    return processObjects(*mediator, answer, true, true, worker.get());
}

} // namespace

ImportResult importListAnswer(std::string_view entity, std::istream& answer) { return importList(entity, answer); }
ImportResult importListAnswer(std::string_view entity, const Json& answer) { return importList(entity, answer); }

} // namespace zorv
