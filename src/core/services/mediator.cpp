/*
 * The Mediator classes sit between the list screens and the object store for each synced entity.
 * They build fetches and live lists over the entity named in their Config, save edits, and in sync
 * mode queue create, update, delete, archive and unarchive operations on the factory's operation
 * sink. Subclasses differ mainly in their config, their live-list queries, the links they refresh
 * before a save and a few overridden operations. Work on the factory's main context runs under its
 * lock, while saves on a worker context are merged into the main context afterwards. Change
 * operations save first and queue only once the save succeeds, then report to the optional
 * ResponseProcessor.
 */
#include "services/mediator.h"

#include "services/mediator_factory.h"
#include "services/derived_values.h"
#include "services/wire_records.h"
#include "format/datetime.h"
#include "store/normalize.h"
#include "util/log.h"
#include "util/notifications.h"

#include <stdexcept>

namespace zorv {

namespace {

// Fetches, counts, inserts and saves on the shared main context run under its lock;
// worker contexts belong to one thread and need none.
class MainLock {
public:
    // Locks only when the factory is configured and `c` is its main context; for any other context
    // `locked_` stays null and the destructor does nothing.
    explicit MainLock(ObjectContext& c)
    {
        auto& f = MediatorFactory::instance();
        if (f.isConfigured() && &f.context() == &c) {
            c.lock();
            locked_ = &c;
        }
    }
    ~MainLock()
    {
        if (locked_)
            locked_->unlock();
    }

private:
    // Set only after lock() succeeds, so each unlock in the destructor pairs with exactly one
    // lock.
    ObjectContext* locked_ = nullptr;
};

// The reply every successful change operation hands to its processor.
const Json okResponse = Json{{"status", "OK"}};

Predicate parseLogged(const std::string& text, const std::vector<PredicateArg>& args)
{
    return Predicate::parse(text, args);
}

} // namespace

// The validator initializer reads the member `config_`, which has already been moved into, so
// `config_` must be declared before `validator_`.
Mediator::Mediator(ObjectContext& context, Config config)
    : context_(&context), config_(std::move(config)), validator_(makeValidator(config_.modelObjectName))
{
}

// Base versions of operations that each entity must supply end here with a std::logic_error that
// names the operation.
void Mediator::mustOverride(const char* operation) const
{
    throw std::logic_error(std::string("You must override ") + operation + " in a subclass");
}

// ---- Fetching

std::unique_ptr<LiveList> Mediator::performFetch(const Predicate& predicate, const std::vector<std::string>& prefetch,
                                                 const std::string& sectionKeyPath, const std::vector<SortDescriptor>& sort,
                                                 bool returnsObjectsAsFaults)
{
    // The list is built and fetched under the main lock and is then cut loose from the context, so
    // later changes do not reach it.
    MainLock lock(*context_);
    FetchRequest request(config_.modelObjectName, predicate, sort);
    request.prefetch = prefetch;
    request.batchSize = 30;
    request.returnsObjectsAsFaults = returnsObjectsAsFaults;
    auto list = std::make_unique<LiveList>(*context_, request, sectionKeyPath);
    list->performFetch();
    // A snapshot: the list stops following the context once fetched.
    list->detach();
    return list;
}

FetchResult Mediator::performFetchWithPredicate(const Predicate& predicate, bool returnsObjectsAsFaults)
{
    // Delegates with an empty sort, so the order of the results is whatever the context returns.
    return performFetchWithPredicate(predicate, std::vector<SortDescriptor>{}, returnsObjectsAsFaults);
}

FetchResult Mediator::performFetchWithPredicate(const Predicate& predicate, const std::vector<std::string>& prefetch,
                                                bool returnsObjectsAsFaults)
{
    MainLock lock(*context_);
    FetchRequest request(config_.modelObjectName, predicate);
    request.prefetch = prefetch;
    request.batchSize = 30;
    request.returnsObjectsAsFaults = returnsObjectsAsFaults;
    // A failed fetch is logged with the predicate text and yields an empty result; callers cannot
    // tell it apart from "no matches".
    try {
        return context_->fetch(request);
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + predicate.text());
        return {};
    }
}

FetchResult Mediator::performFetchWithPredicate(const Predicate& predicate, const std::vector<SortDescriptor>& sort,
                                                bool returnsObjectsAsFaults)
{
    MainLock lock(*context_);
    FetchRequest request(config_.modelObjectName, predicate, sort);
    request.batchSize = 30;
    request.returnsObjectsAsFaults = returnsObjectsAsFaults;
    try {
        return context_->fetch(request);
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + predicate.text());
        return {};
    }
}

FetchResult Mediator::performFetchByName(const Predicate& predicate, const std::vector<std::string>& prefetch)
{
    MainLock lock(*context_);
    // The folded name first: "algebra" belongs beside "Algebra II", not after every capital.
    FetchRequest request(config_.modelObjectName, predicate,
                         {{"normalizedName", true}, {"name", true}, {config_.keyFieldName, true}});
    // The key comes last as a tie-breaker, so two records with equal names still keep a stable
    // order.
    request.prefetch = prefetch;
    request.batchSize = 30;
    try {
        return context_->fetch(request);
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + predicate.text());
        return {};
    }
}

// The normalized text is wrapped in wildcards for LIKE. For example, "alg" becomes "*" +
// normalize("alg") + "*", which matches the term anywhere in normalizedName.
std::string Mediator::stringToSearchTerm(std::string_view text) { return "*" + normalize(text) + "*"; }

FetchResult Mediator::performSearchFetch(std::string_view text, const std::string& originalQuery)
{
    Predicate search = Predicate::parse("normalizedName LIKE %@", {stringToSearchTerm(text)});
    Predicate predicate = search;
    // A non-empty original query is ANDed with the search, so a search never widens the list it
    // was started from.
    if (!originalQuery.empty())
        predicate = Predicate::conjunction(Predicate::parse(originalQuery), search);
    return performFetchByName(predicate);
}

// Errors are logged and counted as 0.
size_t Mediator::countEntitiesForPredicate(const Predicate& predicate)
{
    MainLock lock(*context_);
    try {
        return context_->count(FetchRequest(config_.modelObjectName, predicate));
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", " + predicate.text());
        return 0;
    }
}

size_t TaggedEntityMediator::countTaggedWith(const RecordPtr& tag)
{
    // ANY makes the count cover every record whose tag set contains this tag, whatever other tags
    // it has.
    return countEntitiesForPredicate(Predicate::parse("ANY relatedTags=%@", {tag}));
}

// ---- Live lists

std::unique_ptr<LiveList> Mediator::makeLiveList(const LiveListQuery& query, LiveListObserver* observer)
{
    // Unlike performFetch, this list stays attached to the context. The observer is attached
    // before the first fetch.
    MainLock lock(*context_);
    FetchRequest request(config_.modelObjectName, Predicate::parse(query.predicate, query.arguments), query.sort);
    request.batchSize = query.batchSize;
    request.prefetch = query.prefetch;
    auto list = std::make_unique<LiveList>(*context_, request, query.sectionKeyPath, query.cacheName);
    list->setObserver(observer);
    list->performFetch();
    return list;
}

// The base class has no list of its own and throws; each entity service supplies one.
std::unique_ptr<LiveList> Mediator::setupFetchController(LiveListObserver*) { mustOverride("setupFetchController:"); }
std::unique_ptr<LiveList> Mediator::fetchControllerForSort(int sortType, LiveListObserver* observer)
{
    // Sort types without a query give a null list rather than an error.
    auto q = getQueryForSortType(sortType);
    return q ? makeLiveList(*q, observer) : nullptr;
}
// By default no sort type has a query, so fetchControllerForSort returns null.
std::optional<LiveListQuery> Mediator::getQueryForSortType(int) const { return std::nullopt; }

// ---- Records and drafts

RecordPtr Mediator::createDraftLocalStoredObjectInContext(ObjectContext& context) const
{
    // The new record is inserted into the given context, which need not be the main one. The lock
    // is taken only when it is.
    MainLock lock(context);
    return context.insert(config_.modelObjectName);
}

// Finds the same record by objectID in another context, such as a worker or draft context. A null
// record gives null.
RecordPtr Mediator::getDraftObjectForLocalStoredObject(const RecordPtr& record, ObjectContext& context)
{
    if (!record)
        return nullptr;
    MainLock lock(context);
    return context.existingObjectWithID(record->objectID());
}

bool Mediator::entityIsValid(const RecordPtr& record) { return record && record->isValid(); }

// Empty both for a null record and for a record whose key field is unset.
std::string Mediator::getIDForObject(const RecordPtr& record) const
{
    if (!record)
        return {};
    return record->string(config_.keyFieldName).value_or("");
}

std::string Mediator::getCoreDataID(const RecordPtr& record) { return record ? record->uri() : std::string(); }
// For example, "task" gives "x_coredata_id-task".
std::string Mediator::getCoreDataFieldName(std::string_view name) { return "x_coredata_id-" + std::string(name); }

// A record that the context has marked deleted is treated as not found.
RecordPtr Mediator::getCoreDataEntityWithCoreDataId(std::string_view uri, ObjectContext& context)
{
    MainLock lock(context);
    RecordPtr r = context.existingObjectWithURI(uri);
    return r && !r->isDeleted() ? r : nullptr;
}

RecordPtr Mediator::entityInContext(ObjectContext& context, std::string_view uri) { return context.objectWithURI(uri); }

// Takes the entity name explicitly rather than from the config and matches the field literally
// named "key". The limit of 1 means only the first match is returned.
RecordPtr Mediator::getObjectByKey(const std::string& key, const std::string& entityName, ObjectContext& context)
{
    MainLock lock(context);
    FetchRequest request(entityName, Predicate::parse("key = %@", {key}));
    request.limit = 1;
    try {
        auto result = context.fetch(request);
        return result.empty() ? nullptr : result.at(0);
    } catch (const std::exception& e) {
        logLine(std::string("Unresolved error perfoming fetch ") + e.what() + ", key = " + key);
        return nullptr;
    }
}

// ---- Change operations

bool Mediator::saveEdited(const RecordPtr& record, const ResponseProcessor& processor)
{
    // The record must belong to a context, which is dereferenced here. It is refreshed with its
    // pending changes kept, then its links, and only then saved. A false result tells callers to
    // skip queueing and skip the OK reply.
    ObjectContext& ctx = *record->context();
    ctx.refresh(record, true);
    refreshRelatedEntities(record);
    if (auto error = saveContext(ctx)) {
        if (processor)
            processor(Json{{"status", "error"}, {"reason_fmt", *error}});
        return false;
    }
    return true;
}

void Mediator::createEntity(const RecordPtr& record, const ResponseProcessor& processor)
{
    createEntity(record, std::nullopt, processor);
}

// On a key collision, extraParameters overwrite the serialized field of the same name.
void Mediator::createEntity(const RecordPtr& record, const std::optional<Json>& extraParameters,
                            const ResponseProcessor& processor)
{
    if (!saveEdited(record, processor))
        return;
    if (MediatorFactory::instance().isSyncMode()) {
        Json parameters = serialize(record);
        if (extraParameters)
            for (auto& [k, v] : extraParameters->items())
                parameters[k] = v;
        // A create carries no undo parameters.
        enqueueCommand(OperationCreate, parameters, std::nullopt, record);
    }
    if (processor)
        processor(okResponse);
}

void Mediator::updateEntity(const RecordPtr& record, const Json& values, const Json& previousValues,
                            const ResponseProcessor& processor)
{
    if (!saveEdited(record, processor))
        return;
    // addKeysOnUpdate adds whatever the wire format needs beside the changed values;
    // previousValues travel as the undo parameters.
    if (MediatorFactory::instance().isSyncMode())
        enqueueCommand(OperationUpdate, addKeysOnUpdate(record, values), previousValues, record);
    if (processor)
        processor(okResponse);
}

void Mediator::deleteEntity(const RecordPtr& record, const ResponseProcessor& processor)
{
    // In sync mode the record is only flagged and saved, and the delete is queued only if the save
    // succeeded. Otherwise the record is removed outright, and the inner block releases the main
    // lock before saveContext locks the main context on its own.
    ObjectContext& ctx = *record->context();
    std::optional<std::string> error;
    if (MediatorFactory::instance().isSyncMode()) {
        // Kept, marked, until the service confirms the deletion.
        record->setValue("entityDeleted", true);
        refreshRelatedEntities(record);
        error = saveContext(ctx);
        if (!error)
            enqueueCommand(OperationDelete, std::nullopt, std::nullopt, record);
    } else {
        {
            MainLock lock(ctx);
            ctx.deleteObject(record);
        }
        error = saveContext(ctx);
    }
    // Both paths report either the save error or OK.
    if (processor)
        processor(error ? Json{{"status", "error"}, {"reason_fmt", *error}} : okResponse);
}

// Compares two dictionaries key by key as text. Strings stay as they are, null or absent values
// become empty, and anything else is dumped as JSON. For example, initial {"rate": 5} and current
// {"rate": "5"} both give "5", so nothing is reported; initial {"name": "A"} with no current name
// gives previous "A" and changed "". Outputs that are not objects are replaced with empty ones,
// and existing entries are overwritten only for the keys that differ.
void Mediator::processDictionaries(const Json& initialValues, const Json& currentValues, Json& previousValuesOutput,
                                   Json& changedValuesOutput)
{
    if (!previousValuesOutput.is_object())
        previousValuesOutput = Json::object();
    if (!changedValuesOutput.is_object())
        changedValuesOutput = Json::object();
    auto text = [](const Json& dict, const std::string& key) -> std::string {
        if (!dict.is_object() || !dict.contains(key))
            return {};
        const Json& v = dict.at(key);
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_null())
            return {};
        return v.dump();
    };
    std::set<std::string> keys;
    if (initialValues.is_object())
        for (auto& [k, v] : initialValues.items())
            keys.insert(k);
    if (currentValues.is_object())
        for (auto& [k, v] : currentValues.items())
            keys.insert(k);
    for (const auto& key : keys) {
        std::string initial = text(initialValues, key), current = text(currentValues, key);
        if (initial != current) {
            previousValuesOutput[key] = initial;
            changedValuesOutput[key] = current;
        }
    }
}

// ---- Saving and merging

std::optional<std::string> Mediator::saveContext(ObjectContext& context)
{
    // On the main context the save runs under its lock, and DataHasBeenUpdated is posted only on
    // success. On a worker context a did-save observer is attached just for this save, so its
    // changes are merged into the main context and no later save triggers the merge. The error
    // message is returned; nullopt means success.
    auto& factory = MediatorFactory::instance();
    bool isMain = factory.isConfigured() && &factory.context() == &context;
    std::optional<SaveError> error;
    if (isMain) {
        {
            ContextLock lock(context);
            error = context.save();
        }
        if (!error)
            NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, this);
    } else {
        auto token = context.addDidSaveObserver([this](const ChangeList& changes) { managedContextDidSave(changes); });
        error = context.save();
        context.removeObserver(token);
    }
    if (error) {
        logLine("Core Data save error " + error->message + ": " + context.store()->path());
        return error->message;
    }
    return std::nullopt;
}

// Merges the worker's changes into the main context under its lock when the factory is configured.
// The update notification is posted either way.
void Mediator::managedContextDidSave(const ChangeList& changes)
{
    auto& factory = MediatorFactory::instance();
    if (factory.isConfigured()) {
        ObjectContext& main = factory.context();
        ContextLock lock(main);
        main.mergeChanges(changes);
    }
    NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, this);
}

void Mediator::enqueueCommand(int operationType, const std::optional<Json>& parameters,
                              const std::optional<Json>& undoParameters, const RecordPtr& record)
{
    // Without a sink nothing is queued. Each queued operation is followed at once by a sync
    // request.
    if (OperationSink* sink = MediatorFactory::instance().operationSink()) {
        sink->queueOperation(operationType, parameters, undoParameters, record);
        sink->sync();
    }
}

// A record without a context is left alone. Tags are refreshed only when asked and when the entity
// has a relatedTags link; each named to-one link is refreshed only when it is set.
void Mediator::refreshLinks(const RecordPtr& record, std::initializer_list<const char*> toOneLinks, bool tags)
{
    ObjectContext* ctx = record->context();
    if (!ctx)
        return;
    MainLock lock(*ctx);
    if (tags && record->entity().link("relatedTags"))
        for (const auto& tag : record->linked("relatedTags"))
            ctx->refresh(tag, true);
    for (const char* name : toOneLinks)
        if (auto target = record->link(name))
            ctx->refresh(target, true);
}

// Entities without links refresh nothing before a save.
void Mediator::refreshRelatedEntities(const RecordPtr&) {}

// Tagged entities refresh only their tags by default.
void TaggedEntityMediator::refreshRelatedEntities(const RecordPtr& record) { refreshLinks(record, {}, true); }

// ---- Wire records: each entity service gives its own.

Json Mediator::convertToDictionary(const RecordPtr& record)
{
    // Each wire operation uses the entity's registered WireRecords when there is one. Without it,
    // conversion and serialization throw, addKeysOnUpdate returns the values unchanged and the
    // conditional update does nothing.
    if (const WireRecords* wire = wireRecordsFor(config_.modelObjectName))
        return wire->convertToDictionary(record);
    mustOverride("convertToDictionary:");
}

Json Mediator::serialize(const RecordPtr& record)
{
    if (const WireRecords* wire = wireRecordsFor(config_.modelObjectName))
        return wire->serialize(record);
    mustOverride("serialize:");
}

Json Mediator::addKeysOnUpdate(const RecordPtr& record, const Json& dict)
{
    if (const WireRecords* wire = wireRecordsFor(config_.modelObjectName))
        return wire->addKeysOnUpdate(record, dict);
    return dict;
}

void Mediator::conditionalUpdateLocalStoredObject(const RecordPtr& record, const Json& undo)
{
    if (const WireRecords* wire = wireRecordsFor(config_.modelObjectName))
        wire->conditionalUpdateLocalStoredObject(record, undo);
}

// ---- The entity services

namespace {

// An open task is not fully complete (or has no percentage), is not deleted, and belongs to a
// project that is neither deleted nor complete.
const char* OpenTasks = "(percentageComplete < 100 OR percentageComplete == NULL) AND entityDeleted = 0 AND "
                        "relatedProject.entityDeleted = 0 AND (relatedProject.complete == 0 OR relatedProject.complete == NULL)";
const char* OpenProjects = "(complete == 0 OR complete == NULL) AND entityDeleted = 0";

} // namespace

// The list name the service uses and the entity name in the store.
TaskMediator::TaskMediator(ObjectContext& context)
    : TaggedEntityMediator(context, {"tasks", "Task"})
{
}

// Sort 0 is by name, 1 by due date in dueDateComponent sections, and 2 by project name in project
// sections. Each uses the key as a final tie-breaker and its own cache name, so the cached section
// data of one sort is never used for another.
std::optional<LiveListQuery> TaskMediator::getQueryForSortType(int sortType) const
{
    switch (sortType) {
    case 0: return LiveListQuery{OpenTasks, {}, {{"normalizedName"}, {"key"}}, "", 20, "TasksCacheAll", {"relatedProject"}};
    case 1: return LiveListQuery{OpenTasks, {}, {{"dueDateUTC"}, {"key"}}, "dueDateComponent", 20, "TasksCacheDueDateComponent", {"relatedProject"}};
    case 2: return LiveListQuery{OpenTasks, {}, {{"relatedProject.normalizedName"}, {"key"}}, "relatedProject.name", 20,
                                 "TasksCacheProject", {"relatedProject"}};
    default: return std::nullopt;
    }
}

std::unique_ptr<LiveList> TaskMediator::setupFetchController(LiveListObserver* observer) { return fetchControllerForSort(0, observer); }


// A task's project is refreshed along with its tags, so changes seen through the project are
// current before the save.
void TaskMediator::refreshRelatedEntities(const RecordPtr& record) { refreshLinks(record, {"relatedProject"}, true); }

ProjectMediator::ProjectMediator(ObjectContext& context) : TaggedEntityMediator(context, {"projects", "Project"}) {}

// Sorts 0 and 1 show unfinished projects, by name or grouped by client. Sort 2 shows completed
// ones grouped by client.
std::optional<LiveListQuery> ProjectMediator::getQueryForSortType(int sortType) const
{
    switch (sortType) {
    case 0: return LiveListQuery{OpenProjects, {}, {{"normalizedName"}, {"key"}}, "", 20, "ProjectsCacheAllNotComplete", {"relatedClient"}};
    case 1: return LiveListQuery{OpenProjects, {}, {{"relatedClient.normalizedName"}, {"relatedClient.name"}, {"key"}}, "relatedClient.name", 20,
                                 "ProjectCacheClientNotComplete", {"relatedClient"}};
    case 2: return LiveListQuery{"complete == 1 AND entityDeleted = 0", {}, {{"relatedClient.normalizedName"}, {"relatedClient.name"}, {"key"}},
                                 "relatedClient.name", 20,
                                 "ProjectCacheCompleted", {"relatedClient"}};
    default: return std::nullopt;
    }
}

std::unique_ptr<LiveList> ProjectMediator::setupFetchController(LiveListObserver* observer) { return fetchControllerForSort(0, observer); }


void ProjectMediator::refreshRelatedEntities(const RecordPtr& record) { refreshLinks(record, {"relatedClient"}, true); }

namespace {

// The flag is set under the context's lock, and the links are refreshed before the save. The
// archive or unarchive operation is queued only after the save succeeds, and the processor
// receives either the save error or OK.
void setArchived(ProjectMediator& mediator, const RecordPtr& course, bool archived, const ResponseProcessor& processor)
{
    {
        ContextLock lock(*course->context());
        course->setValue("complete", archived);
    }
    mediator.refreshRelatedEntities(course);
    if (auto error = mediator.saveContext(*course->context())) {
        if (processor)
            processor(Json{{"status", "error"}, {"reason_fmt", *error}});
        return;
    }
    if (MediatorFactory::instance().isSyncMode())
        mediator.enqueueCommand(archived ? OperationArchive : OperationUnArchive, std::nullopt, std::nullopt, course);
    if (processor)
        processor(Json{{"status", "OK"}});
}

} // namespace

void ProjectMediator::archiveProject(const RecordPtr& course, const ResponseProcessor& processor)
{
    setArchived(*this, course, true, processor);
}

void ProjectMediator::unarchiveProject(const RecordPtr& course, const ResponseProcessor& processor)
{
    setArchived(*this, course, false, processor);
}

ClientMediator::ClientMediator(ObjectContext& context) : TaggedEntityMediator(context, {"clients", "Client"}) {}

// Lists every client not flagged deleted, by name and then key, with no sections.
std::unique_ptr<LiveList> ClientMediator::setupFetchController(LiveListObserver* observer)
{
    return makeLiveList({"entityDeleted = 0", {}, {{"normalizedName"}, {"key"}}, "", 20, "ClientesCacheAll", {}}, observer);
}

// The cache-name base and sort order are shared by every dated list this service builds.
ProjectTaskRelatedEntityMediator::ProjectTaskRelatedEntityMediator(ObjectContext& context, Config config, std::string datedCacheBase,
                                                                   std::vector<SortDescriptor> datedSort)
    : TaggedEntityMediator(context, std::move(config)), datedCacheBase_(std::move(datedCacheBase)), datedSort_(std::move(datedSort))
{
}

// Picks one of four predicates depending on which bounds are given, and makes the cache name
// unique per range. For example, with both bounds the name is the base followed by
// utcDayString(start) and then utcDayString(end), so lists for different ranges never share a
// cache.
LiveListQuery ProjectTaskRelatedEntityMediator::datedQuery(std::optional<Date> start, std::optional<Date> end) const
{
    LiveListQuery q;
    if (start && end) {
        q.predicate = "entityDeleted = 0 AND dateUTC => %@ and dateUTC <= %@";
        q.arguments = {*start, *end};
    } else if (end) {
        q.predicate = "entityDeleted = 0 AND dateUTC <= %@";
        q.arguments = {*end};
    } else if (start) {
        q.predicate = "entityDeleted = 0 AND dateUTC >= %@";
        q.arguments = {*start};
    } else {
        q.predicate = "entityDeleted = 0";
    }
    q.sort = datedSort_;
    q.sectionKeyPath = "dateComponent";
    q.batchSize = 40;
    q.cacheName = datedCacheBase_;
    if (start)
        q.cacheName += utcDayString(start->seconds);
    if (end)
        q.cacheName += utcDayString(end->seconds);
    return q;
}

std::unique_ptr<LiveList> ProjectTaskRelatedEntityMediator::setupFetchController(LiveListObserver* observer)
{
    return setupFetchController(observer, std::nullopt, std::nullopt);
}

std::unique_ptr<LiveList> ProjectTaskRelatedEntityMediator::setupFetchController(LiveListObserver* observer, std::optional<Date> start,
                                                                                 std::optional<Date> end)
{
    return makeLiveList(datedQuery(start, end), observer);
}

void ProjectTaskRelatedEntityMediator::refreshRelatedEntities(const RecordPtr& record)
{
    refreshLinks(record, {"relatedProject", "relatedTask"}, true);
}

// Time entries are ordered by day, then start time, then key.
TimeEntryMediator::TimeEntryMediator(ObjectContext& context)
    : ProjectTaskRelatedEntityMediator(context, {"time_cells", "TimeEntry", "key", "(key IN %@)", "timeEntries"}, "TimeEntriesCacheAll",
                                       {{"dateUTC"}, {"startTime"}, {"key"}})
{
}

void TimeEntryMediator::deleteEntity(const RecordPtr& record, const ResponseProcessor& processor)
{
    // The running clock stops without storing its time, before the entry goes.
    auto running = runningTimeEntryURI();
    // The comparison is by URI, and the notification goes out before the entry's deletion is
    // saved.
    if (running && record && *running == record->uri()) {
        updateRunningTimeEntry(std::nullopt, std::nullopt);
        NotificationCenter::defaultCenter().post(notifications::ActiveTimeEntryHasChanged, this);
    }
    ProjectTaskRelatedEntityMediator::deleteEntity(record, processor);
}

ExpenseMediator::ExpenseMediator(ObjectContext& context)
    : ProjectTaskRelatedEntityMediator(context, {"expenses", "Expense", "key", "(key IN %@)", "expenses"}, "ExpensesCacheAll",
                                       {{"dateUTC"}, {"key"}})
{
}

LogEventMediator::LogEventMediator(ObjectContext& context)
    : ProjectTaskRelatedEntityMediator(context, {"log_events", "LogEvent", "key", "(key IN %@)", "logEvents"}, "LogEventCacheAll",
                                       {{"dateUTC"}, {"key"}})
{
}

// The dated cache base and sort are left empty; this service lists through its fixed query `list_`
// instead of datedQuery.
ProjectTaskClientRelatedEntityMediator::ProjectTaskClientRelatedEntityMediator(ObjectContext& context, Config config, LiveListQuery list)
    : ProjectTaskRelatedEntityMediator(context, std::move(config), "", {}), list_(std::move(list))
{
}

std::unique_ptr<LiveList> ProjectTaskClientRelatedEntityMediator::setupFetchController(LiveListObserver* observer)
{
    return makeLiveList(list_, observer);
}

// Project, task and client links are refreshed, but not tags.
void ProjectTaskClientRelatedEntityMediator::refreshRelatedEntities(const RecordPtr& record)
{
    refreshLinks(record, {"relatedProject", "relatedTask", "relatedClient"}, false);
}

FixedIncomeMediator::FixedIncomeMediator(ObjectContext& context)
    : ProjectTaskClientRelatedEntityMediator(context, {"fixed_incomes", "FixedIncome", "key", "(key IN %@)", "fixedIncomes"},
                                             {"entityDeleted = 0", {}, {{"dateUTC", false}, {"key"}}, "", 40, "FixedIncomeCacheAll", {}})
{
}

DerivedIncomeMediator::DerivedIncomeMediator(ObjectContext& context)
    : ProjectTaskClientRelatedEntityMediator(context, {"derivate_incomes", "VariableIncome", "key", "(key IN %@)", "derivedIncomes"},
                                             {"entityDeleted = 0", {}, {{"startDateUTC", false}, {"endDateUTC", false}, {"key"}}, "", 40,
                                              "DerivedIncomeCacheAll", {}})
{
}

AttachmentInfoMediator::AttachmentInfoMediator(ObjectContext& context)
    : ProjectTaskClientRelatedEntityMediator(context, {"attachment_info", "AttachmentInfo", "key", "(key IN %@)", "attachmentsInfo"},
                                             {"entityDeleted = 0", {}, {{"key"}}, "", 40, "AttachmentInfoCacheAll", {}})
{
}

// An attachment can hang off any of these owners, so each one that is set is refreshed; tags are
// not refreshed.
void AttachmentInfoMediator::refreshRelatedEntities(const RecordPtr& record)
{
    refreshLinks(record, {"relatedProject", "relatedTask", "relatedClient", "relatedExpense", "relatedTimeEntry", "relatedLogEvent"}, false);
}

// Tags are keyed by their name rather than by a "key" field.
TagMediator::TagMediator(ObjectContext& context) : Mediator(context, {"tags", "Tag", "name", "(name IN %@)", ""}) {}

// A tag's ID is its name, so renaming a tag changes its ID.
std::string TagMediator::getIDForObject(const RecordPtr& record) const
{
    return record ? record->string("name").value_or("") : std::string();
}

void TagMediator::createEntity(const RecordPtr& record, const std::optional<Json>&, const ResponseProcessor& processor)
{
    // Nothing to queue: the service learns the tag with the first record that carries it.
    if (!saveEdited(record, processor))
        return;
    if (processor)
        processor(okResponse);
}

// A rename in sync mode queues an update of each tagged record, with the old name as undo text,
// and asks for one sync if any were queued. A previous name that is not a string is taken as
// empty.
void TagMediator::updateEntity(const RecordPtr& record, const Json& values, const Json& previousValues,
                               const ResponseProcessor& processor)
{
    if (!saveEdited(record, processor))
        return;
    auto& factory = MediatorFactory::instance();
    const auto renamed = values.is_object() ? values.find("name") : values.end();
    if (factory.isSyncMode() && renamed != values.end() && previousValues.is_object() && previousValues.contains("name")) {
        const Json& previous = previousValues.at("name");
        if (queueUpdatesOfTaggedRecords(record, previous.is_string() ? previous.get<std::string>() : std::string()))
            if (OperationSink* sink = factory.operationSink())
                sink->sync();
    }
    if (processor)
        processor(okResponse);
}

// Records are collected under the lock and queued after it is released. Records flagged deleted,
// and those whose entity has no mediator, are skipped. The undo text lists the record's tags with
// this tag under its old name: tags "A" and "B", where "B" was renamed from "Old", give "A, Old".
// The new text comes from derived::tagSetToString.
size_t TagMediator::queueUpdatesOfTaggedRecords(const RecordPtr& tag, const std::string& previousName)
{
    auto& factory = MediatorFactory::instance();
    OperationSink* sink = factory.operationSink();
    if (!sink || !tag || !tag->context())
        return 0;
    std::vector<std::pair<RecordPtr, std::pair<Json, Json>>> updates;
    {
        MainLock lock(*tag->context());
        for (const char* link : {"relatedClients", "relatedProjects", "relatedTasks", "relatedTimeEntries",
                                 "relatedExpenses", "relatedLogEvents"}) {
            for (const auto& record : tag->linked(link)) {
                if (record->boolValue("entityDeleted"))
                    continue;
                Mediator* mediator = factory.getMediatorForEntityNamed(record->entityName());
                if (!mediator)
                    continue;
                const auto tags = record->linked("relatedTags");
                std::string before;
                for (size_t i = 0; i < tags.size(); ++i) {
                    if (i)
                        before += ", ";
                    before += tags[i]->uri() == tag->uri() ? previousName : tags[i]->string("name").value_or("");
                }
                Json changed = mediator->addKeysOnUpdate(record, Json {{"tags", derived::tagSetToString(tags)}});
                updates.push_back({record, {std::move(changed), Json {{"tags", before}}}});
            }
        }
    }
    // Only queued here; the caller decides whether to sync, based on the returned count.
    for (const auto& [record, params] : updates)
        sink->queueOperation(OperationUpdate, params.first, params.second, record);
    return updates.size();
}

std::unique_ptr<LiveList> TagMediator::setupFetchController(LiveListObserver*)
{
    // The tag list reports to the service itself, which has nothing to do with the reports.
    return makeLiveList({"entityDeleted = 0", {}, {{"normalizedName"}}, "", 20, "TagsCacheAll", {}}, nullptr);
}

// Person costs derive from the plain Mediator, so no links are refreshed before a save.
PersonCostsMediator::PersonCostsMediator(ObjectContext& context) : Mediator(context, {"person_costs", "PersonCost"}) {}

std::unique_ptr<LiveList> PersonCostsMediator::setupFetchController(LiveListObserver* observer)
{
    return makeLiveList({"entityDeleted = 0", {}, {{"startDateUTC", false}, {"endDateUTC", false}, {"key"}}, "", 40, "PersonCostsCacheAll", {}},
                        observer);
}

// Tax rates derive from the plain Mediator as well, and their list is ordered by value and then
// key.
TaxRateMediator::TaxRateMediator(ObjectContext& context) : Mediator(context, {"tax_rates", "TaxRate"}) {}

std::unique_ptr<LiveList> TaxRateMediator::setupFetchController(LiveListObserver* observer)
{
    return makeLiveList({"entityDeleted = 0", {}, {{"value", false}, {"key"}}, "", 40, "TaxRateCacheAll", {}}, observer);
}

} // namespace zorv
