/*
 * Runs the store commands of the command-line tool. Each command checks its arguments, then opens
 * the store through openStore. That step reads the settings, migrates the store, configures the
 * entity services, and attaches the sync queue when the user is signed in. Records whose entity
 * has a service are created, edited, deleted or archived through that service after its validator
 * agrees. Other records are written straight to a context and saved. A validator refusal prints
 * its errors as JSON and returns ExitBadInput; other errors leave as UsageError or Failure.
 */
#include "cli.h"
#include "values.h"

#include "services/derived_values.h"
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "services/validators.h"
#include "shell/display_settings.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/database.h"
#include "store/migration.h"

#include <QStandardPaths>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <iostream>
#include <sstream>

namespace zorv::cli {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string dump(const Json& j, int indent = -1)
{
    // Invalid UTF-8 in stored text is replaced, not thrown, so a listing cannot stop halfway.
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void printLine(const std::string& line)
{
    // Writing by explicit size keeps every byte of the line, including any NUL bytes.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// An unknown name is bad input, and the message lists every entity the schema knows.
const EntityDef& entityNamed(const std::string& name)
{
    if (const EntityDef* e = Schema::instance().entity(name))
        return *e;
    std::string known;
    for (const auto& e : Schema::instance().entities())
        known += (known.empty() ? "" : ", ") + e.name;
    throw UsageError("unknown entity " + inQuotes(name) + " (one of " + known + ")");
}

void configureSettings(const Invocation& inv)
{
    // Skipped when already configured for this path. This lets openStore, configureDisplay and
    // runSettings each call it.
    if (SettingsStore::shared().path() == settingsFile(inv))
        return;
    auto load = SettingsStore::configureShared(settingsFile(inv));
    // An unreadable file that was moved aside only produces a warning, and the command goes on
    // with fresh settings; a failed read stops it.
    if (load.status == SettingsStore::LoadStatus::MovedAside)
        std::fprintf(stderr, "zorv-cli: the settings file was unreadable and was moved to %s\n", load.movedTo.c_str());
    else if (load.status == SettingsStore::LoadStatus::Failed)
        throw Failure("cannot read the settings file " + settingsFile(inv).string() + ": " + load.message);
}

struct Session {
    std::shared_ptr<PersistentStore> store;
    std::shared_ptr<ObjectContext> main;
};

Session openStore(const Invocation& inv)
{
    Session s;
    configureSettings(inv);
    try {
        s.store = PersistentStore::open(storeFile(inv).string());
    } catch (const StoreError& e) {
        throw Failure(e.what());
    }
    s.main = std::make_shared<ObjectContext>(s.store);
    // Migration runs before the services are configured, so they never see an outdated store.
    auto migrated = Migrator::migrate(s.store, *s.main);
    if (!migrated.ok)
        throw Failure("cannot bring the store " + s.store->path() + " up to date: " + migrated.error);
    auto& factory = MediatorFactory::instance();
    factory.configure(s.main);
    factory.setSyncModeProvider(nullptr);
    configureDisplay(inv);
    // Signed in ("username"), every change is queued for the service.
    if (factory.isSyncMode())
        attachSyncQueue(inv, s.store);
    return s;
}

// The record an object URI names, loaded in that context; bad input when there is none.
RecordPtr recordForURI(ObjectContext& context, const std::string& uri, const std::string& what)
{
    ObjectID id = context.store()->parseURI(uri);
    // Temporary IDs name unsaved records of another process, so they are refused, just like
    // unparsable URIs.
    if (id.isNull() || id.isTemporary())
        throw UsageError(what + inQuotes(uri) + " is not an object URI of this store");
    RecordPtr r = context.existingObjectWithID(id);
    // A deleted record counts as missing. what prefixes the message, for example "relatedProject:
    // ".
    if (!r || r->isDeleted())
        throw UsageError(what + "no record " + inQuotes(uri));
    return r;
}

struct Resolved {
    Assignment assignment;
    std::vector<RecordPtr> targets;
};

std::vector<Resolved> resolveLinks(ObjectContext& context, const EntityDef& entity, std::vector<Assignment> assignments)
{
    std::vector<Resolved> out;
    for (auto& a : assignments) {
        Resolved r{std::move(a), {}};
        if (r.assignment.kind == Assignment::Kind::ToOne || r.assignment.kind == Assignment::Kind::ToMany) {
            const LinkDef& link = *entity.link(r.assignment.name);
            const EntityDef& target = Schema::instance().entity(link.target);
            for (const auto& uri : r.assignment.uris) {
                RecordPtr t = recordForURI(context, uri, link.name + ": ");
                // Every target must exist and be of the link's target entity. All checks happen
                // before any change is applied.
                if (t->entityName() != target.name)
                    throw UsageError(link.name + ": " + inQuotes(uri) + " is not a " + target.name + " record");
                r.targets.push_back(std::move(t));
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// A link change also edits the inverse side of the record it leaves; that record comes back from
// the store as a fault, and the context cannot save a fault whose links changed, so it is loaded first.
// The context holds its records weakly: the loaded ones are kept here until the save.
using KeepAlive = std::vector<RecordPtr>;

void loadLinkTarget(Record& record, const std::string& link, KeepAlive& keep)
{
    // Reloads the record currently linked there so that it is no longer a fault; keep holds it
    // until the save.
    if (auto target = record.link(link))
        keep.push_back(record.context()->existingObjectWithID(target->objectID()));
}

void applyChanges(const RecordPtr& recordPtr, const std::vector<Resolved>& changes, KeepAlive& keep)
{
    Record& record = *recordPtr;
    for (const auto& [a, targets] : changes) {
        switch (a.kind) {
        case Assignment::Kind::Field:
            // Field values are stored as given, while EditValue goes through the derived edit
            // rules, whose invalid_argument becomes bad input.
            record.setValue(a.name, a.value);
            break;
        case Assignment::Kind::EditValue:
            try {
                derived::setEditValue(recordPtr, a.name, a.value);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("field ") + a.name + ": " + e.what());
            }
            break;
        case Assignment::Kind::ToOne:
            loadLinkTarget(record, a.name, keep);
            // An empty URI list clears the link.
            record.setLink(a.name, targets.empty() ? nullptr : targets.front());
            break;
        // Replaces the whole set. For example, with members {A, B} and targets {B, C}, A is loaded
        // and removed, and then B and C are added.
        case Assignment::Kind::ToMany: {
            std::set<ObjectID> wanted;
            for (const auto& t : targets)
                wanted.insert(t->objectID());
            const LinkDef& link = *record.entity().link(a.name);
            for (const auto& member : record.linked(a.name)) {
                if (wanted.count(member->objectID()))
                    continue;
                if (auto loaded = record.context()->existingObjectWithID(member->objectID())) {
                    record.removeLinked(a.name, loaded);
                    keep.push_back(std::move(loaded));
                }
            }
            for (const auto& t : targets) {
                // For a many-to-many link, each target's inverse collection is loaded too, because
                // adding edits it.
                if (link.kind == LinkKind::ToMany)
                    loadLinkTarget(*t, link.inverse, keep);
                record.addLinked(a.name, t);
            }
            break;
        }
        }
    }
}

// The local outcome of a service's change operation.
struct Outcome {
    Json response;
    ResponseProcessor processor()
    {
        return [this](const Json& r) { response = r; };
    }
    void check(const char* what) const
    {
        if (response.is_object() && response.value("status", "") == "OK")
            return;
        std::string reason = response.is_object() && response.contains("reason_fmt") && response["reason_fmt"].is_string()
            ? response["reason_fmt"].get<std::string>()
            : "no answer from the entity service";
        throw Failure(std::string(what) + " failed: " + reason);
    }
};

void saveDirectly(ObjectContext& context, const char* what)
{
    // Used for entities without a service; the context's own error message becomes a Failure.
    if (auto error = context.save())
        throw Failure(std::string(what) + " failed: " + error->message);
}

// The wire dictionary of a record, or nothing while its service has none yet.
std::optional<Json> dictionaryOf(Mediator& mediator, const RecordPtr& record)
{
    try {
        return mediator.convertToDictionary(record);
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

// The validator's error dictionary as one JSON object on stderr; nothing has been written.
int refused(const Json& errors)
{
    std::string line = dump(errors);
    std::fprintf(stderr, "%s\n", line.c_str());
    return ExitBadInput;
}

bool validateRecord(Validator& validator, const RecordPtr& record, Json& errors)
{
    // The entry timed by the running clock may have no hours yet.
    if (auto* timeEntry = dynamic_cast<TimeEntryValidator*>(&validator); timeEntry && derived::isCurrentTimeEntry(record))
        return timeEntry->validate(record, true, errors);
    return validator.validate(record, errors);
}

size_t parseCount(const std::string& option, const std::string& text)
{
    size_t v = 0;
    // from_chars rejects a sign for unsigned types, so "-1" fails here, and "12x" fails the
    // end-of-text check.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw UsageError(option + " expects a whole number, got " + inQuotes(text));
    // SQLite counts rows in signed 64 bits; a larger number would wrap to "no limit".
    if (v > static_cast<size_t>(std::numeric_limits<std::int64_t>::max()))
        throw UsageError(option + " must be at most " + std::to_string(std::numeric_limits<std::int64_t>::max()));
    return v;
}

// Walks a dotted key through to-one links, and the last part must be a field. For example, "a.b"
// needs a to-one link a whose target has a field b.
void checkSortKey(const EntityDef& entity, const std::string& path)
{
    const EntityDef* e = &entity;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) {
            if (!e->hasField(part))
                throw UsageError("sort key " + inQuotes(path) + ": " + e->name + " has no field " + inQuotes(part));
            return;
        }
        const LinkDef* l = e->link(part);
        if (!l || l->kind != LinkKind::ToOne)
            throw UsageError("sort key " + inQuotes(path) + ": " + e->name + " has no to-one link " + inQuotes(part));
        e = &Schema::instance().entity(l->target);
        start = dot + 1;
    }
}

Predicate parsePredicate(const EntityDef& entity, const std::string& text)
{
    try {
        Predicate p = Predicate::parse(text);
        // Checked against the entity, so unknown keys are reported as bad input before the store
        // is opened.
        p.validate(entity);
        return p;
    } catch (const QueryError& e) {
        throw UsageError(std::string("bad predicate: ") + e.what());
    }
}

constexpr size_t MaxSortKeys = 64;

struct Query {
    FetchRequest request;
    bool noRows = false; // --limit 0
};

Query parseQuery(const Invocation& inv, bool listOptions)
{
    const char* usage = listOptions
        ? "usage: list ENTITY [--where PREDICATE] [--sort FIELD[:desc]]... [--offset N] [--limit N]"
        : "usage: count ENTITY [--where PREDICATE]";
    if (inv.args.empty())
        throw UsageError(usage);
    const EntityDef& entity = entityNamed(inv.args[0]);
    Query q;
    q.request.entity = entity.name;
    bool haveWhere = false;
    for (size_t i = 1; i < inv.args.size(); ++i) {
        const std::string& opt = inv.args[i];
        // count accepts only --where; list also accepts --sort, --offset and --limit.
        bool known = opt == "--where" || (listOptions && (opt == "--sort" || opt == "--offset" || opt == "--limit"));
        if (!known)
            throw UsageError("unexpected argument " + inQuotes(opt) + "; " + usage);
        if (i + 1 >= inv.args.size())
            throw UsageError(opt + " needs a value");
        const std::string& v = inv.args[++i];
        if (opt == "--where") {
            if (haveWhere)
                throw UsageError("--where is given twice");
            haveWhere = true;
            q.request.predicate = parsePredicate(entity, v);
        } else if (opt == "--sort") {
            SortDescriptor s;
            // Splits at the last colon. "name:desc" sorts name descending, and "name:up" is
            // refused.
            auto colon = v.rfind(':');
            s.keyPath = v.substr(0, colon);
            if (colon != std::string::npos) {
                std::string dir = v.substr(colon + 1);
                if (dir != "desc" && dir != "asc")
                    throw UsageError("sort direction must be asc or desc, got " + inQuotes(dir));
                s.ascending = dir == "asc";
            }
            checkSortKey(entity, s.keyPath);
            // SQLite takes at most 2000 terms in ORDER BY, and no order needs more than a few.
            if (q.request.sort.size() >= MaxSortKeys)
                throw UsageError("more than " + std::to_string(MaxSortKeys) + " sort keys");
            q.request.sort.push_back(std::move(s));
        } else if (opt == "--offset") {
            // A repeated --offset or --limit simply replaces the earlier value.
            q.request.offset = parseCount(opt, v);
        } else {
            q.request.limit = parseCount(opt, v);
            // --limit 0 is noted separately, so list can skip the fetch and print nothing.
            q.noRows = q.request.limit == 0;
        }
    }
    return q;
}

} // namespace

fs::path defaultStoreDir()
{
    // A non-empty ZORV_HOME wins over the platform's application data folder.
    if (const char* home = std::getenv("ZORV_HOME"); home && *home)
        return fs::path(home);
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty())
        throw Failure("no application data folder is known here; pass --store DIR");
    return fs::path(dir.toStdString());
}

void configureDisplay(const Invocation& inv)
{
    configureSettings(inv);
    UserSettings::instance().readSettings();
    installUserDisplaySettings();
}

std::shared_ptr<ObjectContext> openMainContext(const Invocation& inv) { return openStore(inv).main; }

// Absolute and normalized, so configureSettings can compare paths from different invocations
// exactly.
fs::path storeFile(const Invocation& inv) { return fs::absolute(inv.storeDir / "zorv.sqlite").lexically_normal(); }
fs::path settingsFile(const Invocation& inv) { return fs::absolute(inv.storeDir / "settings.plist").lexically_normal(); }

int runInit(const Invocation& inv)
{
    if (!inv.args.empty())
        throw UsageError("usage: init");
    // Opening creates the store when it is missing and migrates it, so printing the path is all
    // that is left.
    Session s = openStore(inv);
    printLine(s.store->path());
    return ExitOk;
}

int runInfo(const Invocation& inv)
{
    if (!inv.args.empty())
        throw UsageError("usage: info");
    Session s = openStore(inv);
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    // Counts every entity the schema defines, including ones without a service.
    for (const auto& e : Schema::instance().entities())
        counts[e.name] = s.main->count(FetchRequest(e.name));
    nlohmann::ordered_json out;
    out["identifier"] = s.store->identifier();
    out["path"] = s.store->path();
    out["counts"] = counts;
    printLine(out.dump(2, ' ', false, Json::error_handler_t::replace));
    return ExitOk;
}

int runAdd(const Invocation& inv)
{
    if (inv.args.empty())
        throw UsageError("usage: add ENTITY FIELD=VALUE...");
    const EntityDef& entity = entityNamed(inv.args[0]);
    // Assignments are parsed before the store opens, so a malformed FIELD=VALUE writes nothing.
    auto assignments = parseAssignments(entity, inv.args, 1);

    Session s = openStore(inv);
    auto& factory = MediatorFactory::instance();
    auto worker = factory.newManagedObjectContext();
    auto changes = resolveLinks(*worker, entity, std::move(assignments));

    RecordPtr record;
    KeepAlive keep;
    if (Mediator* mediator = factory.getMediatorForEntityNamed(entity.name)) {
        record = mediator->createDraftLocalStoredObjectInContext(*worker);
        applyChanges(record, changes, keep);
        Validator& validator = mediator->validator();
        Json errors = Json::object();
        // Both the creation rule and the field checks must pass; errors from either are printed
        // together in one object.
        if (!validator.allowCreating(record, errors) || !validateRecord(validator, record, errors))
            return refused(errors);
        Outcome outcome;
        mediator->createEntity(record, outcome.processor());
        outcome.check("add");
    } else {
        // Person, TeamMember and QueuedOperation have no entity service: written as they are.
        record = worker->insert(entity.name);
        applyChanges(record, changes, keep);
        saveDirectly(*worker, "add");
    }
    printLine(record->uri());
    return ExitOk;
}

int runSet(const Invocation& inv)
{
    if (inv.args.size() < 2)
        throw UsageError("usage: set URI FIELD=VALUE...");
    Session s = openStore(inv);
    // The record is found in the main context, and then a draft copy is made in the worker, where
    // the edits happen.
    RecordPtr stored = recordForURI(*s.main, inv.args[0], "");
    const EntityDef& entity = stored->entity();
    auto assignments = parseAssignments(entity, inv.args, 1);

    auto& factory = MediatorFactory::instance();
    auto worker = factory.newManagedObjectContext();
    auto changes = resolveLinks(*worker, entity, std::move(assignments));
    RecordPtr draft = Mediator::getDraftObjectForLocalStoredObject(stored, *worker);
    if (!draft)
        throw UsageError("no record " + inQuotes(inv.args[0]));

    KeepAlive keep;
    if (Mediator* mediator = factory.getMediatorForEntityNamed(entity.name)) {
        Validator& validator = mediator->validator();
        Json errors = Json::object();
        // Asked of the record as stored (may it be edited at all) and again of the edited record.
        if (!validator.allowEditing(draft, errors))
            return refused(errors);
        // The wire dictionary before the edit. Compared with the one after it, it gives the
        // changed and previous values sent with the update. Without a wire form both stay empty.
        auto initial = dictionaryOf(*mediator, draft);
        applyChanges(draft, changes, keep);
        if (!validator.allowEditing(draft, errors) || !validateRecord(validator, draft, errors))
            return refused(errors);
        auto current = initial ? dictionaryOf(*mediator, draft) : std::nullopt;
        Json previous = Json::object(), changed = Json::object();
        if (initial && current)
            Mediator::processDictionaries(*initial, *current, previous, changed);
        Outcome outcome;
        mediator->updateEntity(draft, changed, previous, outcome.processor());
        outcome.check("set");
    } else {
        applyChanges(draft, changes, keep);
        saveDirectly(*worker, "set");
    }
    return ExitOk;
}

int runDelete(const Invocation& inv)
{
    if (inv.args.size() != 1)
        throw UsageError("usage: delete URI");
    Session s = openStore(inv);
    auto& factory = MediatorFactory::instance();
    auto worker = factory.newManagedObjectContext();
    RecordPtr draft = recordForURI(*worker, inv.args[0], "");
    if (Mediator* mediator = factory.getMediatorForEntityNamed(draft->entityName())) {
        Json errors = Json::object();
        // Deletion asks the validator first; a refusal leaves the record untouched.
        if (!mediator->validator().allowDeleting(draft, errors))
            return refused(errors);
        Outcome outcome;
        mediator->deleteEntity(draft, outcome.processor());
        outcome.check("delete");
    } else {
        worker->deleteObject(draft);
        saveDirectly(*worker, "delete");
    }
    return ExitOk;
}

namespace {

int setArchived(const Invocation& inv, bool archived)
{
    if (inv.args.size() != 1)
        throw UsageError(std::string("usage: ") + (archived ? "archive" : "unarchive") + " URI");
    Session s = openStore(inv);
    RecordPtr course = recordForURI(*s.main, inv.args[0], "");
    // Only Project records can be archived; any other entity is bad input.
    if (course->entityName() != "Project")
        throw UsageError("only courses (Project) are archived");
    auto& courses = MediatorFactory::instance().projectMediator();
    Outcome outcome;
    if (archived)
        courses.archiveProject(course, outcome.processor());
    else
        courses.unarchiveProject(course, outcome.processor());
    outcome.check(archived ? "archive" : "unarchive");
    return ExitOk;
}

} // namespace

int runArchive(const Invocation& inv) { return setArchived(inv, true); }
int runUnarchive(const Invocation& inv) { return setArchived(inv, false); }

int runShow(const Invocation& inv)
{
    if (inv.args.size() != 1)
        throw UsageError("usage: show URI");
    Session s = openStore(inv);
    RecordPtr record = recordForURI(*s.main, inv.args[0], "");
    // Prints the derived display values, not the raw fields.
    printLine(dump(derived::displayValues(record)));
    return ExitOk;
}

int runWire(const Invocation& inv)
{
    if (inv.args.size() != 1)
        throw UsageError("usage: wire URI");
    Session s = openStore(inv);
    RecordPtr record = recordForURI(*s.main, inv.args[0], "");
    Mediator* mediator = MediatorFactory::instance().getMediatorForEntityNamed(record->entityName());
    std::optional<Json> dictionary = mediator ? dictionaryOf(*mediator, record) : std::nullopt;
    // Fails both for entities without a service and for services that have no wire form yet.
    if (!dictionary)
        throw UsageError(record->entityName() + " records have no wire record");
    printLine(dump(*dictionary));
    return ExitOk;
}

namespace {

// The service whose list the import merges, by entity name or list name. Tags arrive only
// inside other lists, and attachments through their owners.
Mediator& importingMediator(const std::string& name)
{
    auto& factory = MediatorFactory::instance();
    std::string known;
    for (const auto& e : Schema::instance().entities()) {
        Mediator* m = factory.getMediatorForEntityNamed(e.name);
        if (!m || e.name == "Tag" || e.name == "AttachmentInfo")
            continue;
        // Either the entity name or the service's import list name selects it.
        if (name == e.name || name == m->importObjectName())
            return *m;
        known += (known.empty() ? "" : ", ") + e.name;
    }
    throw UsageError("no list import for " + inQuotes(name) + " (one of " + known + ")");
}

// The importer's log lines, held back until it is known whether they are wanted.
class HeldLog {
public:
    // Redirects the stderr descriptor into a temporary file and restores it on destruction. If
    // tmpfile, dup or dup2 fails, stderr is left as it was and nothing is held.
    HeldLog()
    {
        // Flushing first sends output written earlier to the real stderr, not into the held file.
        std::fflush(stderr);
        held_ = std::tmpfile();
        saved_ = held_ ? ::dup(STDERR_FILENO) : -1;
        if (saved_ >= 0 && ::dup2(::fileno(held_), STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    ~HeldLog()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Held lines are copied out only after release; otherwise they are discarded with the
            // temporary file.
            if (release_) {
                std::rewind(held_);
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, held_)) > 0)
                    std::fwrite(buffer, 1, n, stderr);
            }
        }
        if (held_)
            std::fclose(held_);
    }
    void release() { release_ = true; }
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

private:
    std::FILE* held_ = nullptr;
    int saved_ = -1;
    bool release_ = false;
};

} // namespace

int runImport(const Invocation& inv)
{
    if (inv.args.size() != 2)
        throw UsageError("usage: import ENTITY FILE");
    // The answer is read as the merge goes rather than held whole; standard input is kept in
    // memory, since the import reads its text twice.
    const std::string& file = inv.args[1];
    std::ifstream in;
    std::istringstream piped;
    std::istream* answer = &piped;
    // "-" reads standard input whole. The file, when given, is opened before the store, so an
    // unreadable file is bad input and nothing is opened.
    if (file == "-") {
        std::stringstream text;
        text << std::cin.rdbuf();
        piped.str(text.str());
    } else {
        in.open(file, std::ios::binary);
        if (!in)
            throw UsageError("cannot read " + inQuotes(file));
        answer = &in;
    }
    Session s = openStore(inv);
    Mediator& mediator = importingMediator(inv.args[0]);
    ImportResult result;
    {
        HeldLog log;
        result = importListAnswer(mediator.modelObjectName(), *answer);
        // A refused or failed import says why in its one message.
        if (result.ok && !result.badAnswer)
            log.release();
    }
    if (result.badAnswer)
        throw UsageError(inQuotes(file) + ": " + result.error);
    if (!result.ok)
        throw Failure("import failed: " + result.error);
    nlohmann::ordered_json out;
    out["created"] = result.created;
    out["updated"] = result.updated;
    out["deleted"] = result.deleted;
    out["skipped"] = result.skipped;
    out["syncDateStored"] = result.syncDateStored;
    printLine(out.dump(-1, ' ', false, Json::error_handler_t::replace));
    return ExitOk;
}

int runList(const Invocation& inv)
{
    Query q = parseQuery(inv, true);
    Session s = openStore(inv);
    // With --limit 0 the store is still opened, and created and migrated if needed, but nothing is
    // printed.
    if (q.noRows)
        return ExitOk;
    q.request.batchSize = 200;
    FetchResult result;
    try {
        result = s.main->fetch(q.request);
    } catch (const QueryError& e) {
        throw UsageError(std::string("bad query: ") + e.what());
    }
    for (size_t i = 0; i < result.size(); ++i) {
        RecordPtr r = result.at(i);
        // Rows that do not load come back null and are skipped.
        if (r)
            printLine(recordJson(*r));
    }
    return ExitOk;
}

int runCount(const Invocation& inv)
{
    Query q = parseQuery(inv, false);
    Session s = openStore(inv);
    size_t n = 0;
    try {
        // Query errors that appear only when the store runs the query are also reported as bad
        // input.
        n = s.main->count(q.request);
    } catch (const QueryError& e) {
        throw UsageError(std::string("bad query: ") + e.what());
    }
    printLine(std::to_string(n));
    return ExitOk;
}

// With no arguments it prints every setting, with a key it prints that value, and with a key and
// value it stores the value. A missing key exits with ExitFailure.
int runSettings(const Invocation& inv)
{
    if (inv.args.size() > 2)
        throw UsageError("usage: settings [KEY [VALUE]]");
    if (!inv.args.empty() && inv.args[0].empty())
        throw UsageError("the settings key is empty");
    auto& settings = SettingsStore::shared();
    configureSettings(inv);

    if (inv.args.empty()) {
        Json out = Json::object();
        for (const auto& [key, value] : settings.all())
            out[key] = value.toJson();
        printLine(dump(out, 2));
        return ExitOk;
    }
    const std::string& key = inv.args[0];
    if (inv.args.size() == 1) {
        auto value = settings.value(key);
        if (!value) {
            std::fprintf(stderr, "zorv-cli: no setting %s\n", printable(key, 80).c_str());
            return ExitFailure;
        }
        printLine(dump(value->toJson()));
        return ExitOk;
    }
    std::error_code ec;
    // The folder is created only when a value is written.
    fs::create_directories(settingsFile(inv).parent_path(), ec);
    if (ec)
        throw Failure("cannot create the folder " + settingsFile(inv).parent_path().string() + ": " + ec.message());
    Json parsed = Json::parse(inv.args[1], nullptr, false);
    try {
        // Text that parses as JSON is stored as that JSON, so "5" becomes a number. Anything else,
        // such as hello, is stored as a plain string.
        settings.set(key, parsed.is_discarded() ? SettingsValue(inv.args[1]) : SettingsValue::fromJson(parsed));
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("cannot keep this value: ") + e.what());
    }
    if (!settings.flush())
        throw Failure("cannot write the settings file " + settingsFile(inv).string() + ": " + settings.lastError());
    return ExitOk;
}

} // namespace zorv::cli
