/*
 * Sends the locally queued operations to the cloud service one at a time, in queue order, and
 * pulls each kind's list back into the store. A push starts in sync(), which registers observers
 * for the success and error notifications. next() finds the operation to send and
 * executeOperation() turns it into a request through requestTable. The answer goes through
 * answered() and applyAccepted() and then processResponse(). That step dequeues or fails the
 * operation and posts the notification that either moves on to the next operation or ends the
 * push. Kinds registered in delegates_ can take over sending, reverting and importing, and
 * revertOperation() undoes a failed operation's local change before dropping it from the queue.
 */
#include "sync/sync_manager.h"

#include "format/model_formatters.h"
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "util/log.h"

#include <QDir>
#include <QTemporaryFile>

#include <array>
#include <fstream>
#include <sstream>

namespace zorv {

namespace {

// Marks a parameter whose value is a local record URI rather than a server key. For example,
// "x_coredata_id-project_key" becomes "project_key" once the referenced record has a key.
constexpr const char* TemporaryKeyPrefix = "x_coredata_id-";

// Request codes of one entity service: list, create, update, delete (-1: none).
struct Requests {
    // Kind name, compared against the operation's "entityClass" and the mediator's model object
    // name.
    const char* entity;
    // Request codes given to NetworkRequestFactory::allocRequest; a -1 yields no request, so that
    // action is reported as unsupported.
    int list, create, update, remove;
};

// Twelve kinds. AttachmentInfo has no create code because its creation is sent by a delegate. Tag
// has only a clear request, used for deletion.
constexpr std::array<Requests, 12> requestTable {{
    {"Client", RequestClientList, RequestClientCreate, RequestClientUpdate, RequestClientDelete},
    {"Project", RequestProjectList, RequestProjectCreate, RequestProjectUpdate, RequestProjectDelete},
    {"Task", RequestTaskList, RequestTaskCreate, RequestTaskUpdate, RequestTaskDelete},
    {"TimeEntry", RequestTimeEntryList, RequestTimeEntryCreate, RequestTimeEntryUpdate, RequestTimeEntryDelete},
    {"Expense", RequestExpenseList, RequestExpenseCreate, RequestExpenseUpdate, RequestExpenseDelete},
    {"LogEvent", RequestEventList, RequestEventCreate, RequestEventUpdate, RequestEventDelete},
    {"PersonCost", RequestPersonCostList, RequestPersonCostCreate, RequestPersonCostUpdate, RequestPersonCostDelete},
    {"TaxRate", RequestTaxRateList, RequestTaxRateCreate, RequestTaxRateUpdate, RequestTaxRateDelete},
    {"VariableIncome", RequestVariableIncomeList, RequestVariableIncomeCreate, RequestVariableIncomeUpdate,
     RequestVariableIncomeDelete},
    {"FixedIncome", RequestFixedIncomeList, RequestFixedIncomeCreate, RequestFixedIncomeUpdate, RequestFixedIncomeDelete},
    {"AttachmentInfo", RequestAttachmentList, -1, RequestAttachmentUpdate, RequestAttachmentDelete},
    {"Tag", -1, -1, -1, RequestTagClear},
}};

// A linear search by name that returns nullptr for any kind not in the table, so every caller
// checks the result.
const Requests* requestsFor(const std::string& entity)
{
    for (const auto& r : requestTable)
        if (entity == r.entity)
            return &r;
    return nullptr;
}

// Relations whose records the service may create by name, per kind, in the order they are undone.
struct Relation {
    // Link on the record that points to the related record.
    const char* link;
    // Parameter that, with TemporaryKeyPrefix in front, holds the related record's URI.
    const char* keyField;
    // Parameter whose presence means the service creates the related record from its name.
    const char* nameField;
};
constexpr Relation CourseRelation {"relatedProject", "project_key", "project_name"};
constexpr Relation TaskRelation {"relatedTask", "task_key", "task_name"};
constexpr Relation ClientRelation {"relatedClient", "client_key", "client_name"};

// For a TimeEntry, the task relation is undone before the project relation; kinds not listed have
// no such relations.
std::vector<Relation> createdChildRelations(const std::string& entity)
{
    if (entity == "Task")
        return {CourseRelation};
    if (entity == "Project")
        return {ClientRelation};
    if (entity == "TimeEntry" || entity == "Expense" || entity == "LogEvent")
        return {TaskRelation, CourseRelation};
    if (entity == "FixedIncome" || entity == "VariableIncome" || entity == "AttachmentInfo")
        return {TaskRelation, CourseRelation, ClientRelation};
    return {};
}

// Strings come back unquoted and null comes back empty; anything else is dumped as JSON text, so
// 42 gives "42" and true gives "true".
std::string text(const Json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump();
}

// An absent member reads as empty text, the same as a null one.
std::string memberText(const Json& j, const char* name)
{
    auto it = j.find(name);
    return it == j.end() ? std::string() : text(*it);
}

// Only an object whose "status" member reads "OK" counts as a success.
bool isOK(const Json& j) { return j.is_object() && memberText(j, "status") == "OK"; }

// Accepts a JSON true or the string "true"; any other value, such as 1 or "yes", is false.
bool isTrue(const Json& j, const char* name)
{
    auto it = j.find(name);
    return it != j.end() && ((it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true"));
}

// Whether some request can carry an operation of that type on that kind.
bool isSendable(const std::string& entity, int type)
{
    // Also used by revertOperation to decide whether an operation can be dropped because no
    // request could ever carry it.
    const Requests* codes = requestsFor(entity);
    switch (type) {
    case OperationDelete: return codes && codes->remove >= 0;
    // AttachmentInfo creation counts even though it has no create code, since a delegate sends it.
    case OperationCreate: return entity == "AttachmentInfo" || (codes && codes->create >= 0);
    case OperationUpdate: return codes && codes->update >= 0;
    case OperationArchive:
    case OperationUnArchive: return entity == "Project";
    case OperationStopClock: return entity == "TimeEntry";
    case OperationDownloadAttachment: return entity == "AttachmentInfo";
    // This covers OperationStartClock as well, which no request carries.
    default: return false;
    }
}

// A missing number reads as 0, which next() and cleanupInProgressOperation() treat as no
// operation.
std::int64_t sequenceNumberOf(const RecordPtr& op) { return op->integer("sequenceNumber").value_or(0); }

// The main object context, where operations' records are looked up and local changes are applied.
ObjectContext& mainContext() { return MediatorFactory::instance().context(); }

// The record's server key (a tag's key is its name).
std::string keyOf(Mediator& mediator, const RecordPtr& record)
{
    // A null record gives an empty key, which then never matches an answer's "key".
    return record ? record->string(mediator.keyFieldName()).value_or("") : std::string();
}

} // namespace

// The cookie file is handed to the HTTP client so its session persists between runs.
SyncManager::SyncManager(OperationQueueManager& queue, const std::string& cookieFile) : queue_(queue), http_(cookieFile) {}

namespace {
// Holds the single shared manager; releaseShared() resets it, and that runs the destructor.
std::unique_ptr<SyncManager>& sharedInstance()
{
    static std::unique_ptr<SyncManager> instance;
    return instance;
}
} // namespace

// Only the first call with a non-null queue creates the manager. Later calls return it whatever
// they pass, and calls before that with a null queue return nullptr.
SyncManager* SyncManager::sharedSyncManager(OperationQueueManager* queue, const std::string& cookieFile)
{
    auto& shared = sharedInstance();
    if (!shared && queue) {
        shared = std::make_unique<SyncManager>(*queue, cookieFile);
        // Makes this manager the sink that receives the operations mediators queue.
        shared->install();
        // Made at start-up: an operation cut off by the end of the last run is sent again.
        shared->cleanupInProgressOperation();
    }
    // The raw pointer stays valid until releaseShared() is called.
    return shared.get();
}

// The destructor then unhooks the sink and cancels the running pulls.
void SyncManager::releaseShared() { sharedInstance().reset(); }

SyncManager::~SyncManager()
{
    // The sink is cleared only if it is still this manager, so a newer sink is left in place.
    uninstall();
    // Only requests held in pulls_ are cancelled here.
    cancelAllNetworkRequests();
}

void SyncManager::install() { MediatorFactory::instance().setOperationSink(this); }

void SyncManager::uninstall()
{
    auto& factory = MediatorFactory::instance();
    if (factory.operationSink() == this)
        factory.setOperationSink(nullptr);
}

// ---- Operation sink

void SyncManager::queueOperation(int operationType, const std::optional<Json>& parameters,
                                 const std::optional<Json>& undoParameters, const RecordPtr& record)
{
    // Passes straight to the queue; the push is started separately, by sync().
    queue_.queueOperation(operationType, parameters, undoParameters, record);
}

size_t SyncManager::countQueuedOperationsForEntity(const RecordPtr& record)
{
    // Counts through the queue, not through requests in flight.
    return queue_.countQueuedOperationsForEntity(record);
}

// ---- State

bool SyncManager::needsSync()
{
    // True only in sync mode, with no push running, and with at least one pending or in-progress
    // operation.
    return MediatorFactory::instance().isSyncMode() && !syncInProgress_ &&
           queue_.countQueuedOperationsForStatus(OperationPending) + queue_.countQueuedOperationsForStatus(OperationInProgress) > 0;
}

bool SyncManager::queueHasNoPendingOperations()
{
    // Operations that failed with either response type also count as unfinished, so
    // reloadIfNoPendingOperations() holds back the pull while they remain.
    return !needsSync() && queue_.countQueuedOperationsForServerResponseType(ServerResponseInvalidOperation) == 0 &&
           queue_.countQueuedOperationsForServerResponseType(ServerResponseCommunicationError) == 0;
}

std::vector<RecordPtr> SyncManager::syncOperationErrors()
{
    // The operations that wait for a retry or a revert by the user.
    return queue_.getOperationsByServerResponseType(ServerResponseInvalidOperation);
}

// Pending operations only; failed ones are returned by syncOperationErrors().
std::vector<RecordPtr> SyncManager::pendingSyncOperations() { return queue_.getOperationsByStatus(OperationPending); }

void SyncManager::cleanupInProgressOperation()
{
    // The queue is locked for the whole read and update, so another thread cannot change the head
    // in between.
    std::lock_guard lock(queue_);
    // Only the head is checked, because the push starts from the head and an accepted operation is
    // dequeued before the next is sent.
    std::int64_t first = queue_.getFirstOperationSequenceNumber();
    // A sequence number of 0 means an empty queue.
    RecordPtr op = first ? queue_.getOperation(first) : nullptr;
    if (op && op->integer("status").value_or(0) == OperationInProgress)
        queue_.setOperationStatus(first, OperationPending);
}

// ---- The push

void SyncManager::sync()
{
    // A push is not started before the first sync queue is built, and it never starts while
    // another is running.
    if (SettingsStore::shared().boolValue("firstSyncQueueNeedsToBeBuilt") || syncInProgress_)
        return;
    // Returns before syncInProgress_ is set, so a later call can still start the push.
    if (!networkAvailable_)
        return;
    // Set before any request goes out, so that needsSync() and requestReload() see the push as
    // running.
    syncInProgress_ = true;
    auto& center = NotificationCenter::defaultCenter();
    // Listeners get SyncStarted before the first operation is sent.
    center.post(notifications::SyncStarted, nullptr);
    // Any failed operation ends the push; the handles kept in pushObservers_ are removed by
    // endSync().
    pushObservers_.emplace_back(center, center.addObserver(notifications::SyncOperationError, this,
                                                           [this](const Notification&) { endSync(); }));
    // A success moves on to the following sequence number, so #7 leads to next(8). If no operation
    // #8 exists, next() ends the push.
    pushObservers_.emplace_back(center, center.addObserver(notifications::SyncOperationSuccess, this, [this](const Notification& n) {
        next(n.userInfo.value("Operation", std::int64_t(0)) + 1);
    }));
    // No number is given, so the push begins at the head of the queue.
    next(std::nullopt);
}

void SyncManager::next(std::optional<std::int64_t> sequenceNumber)
{
    // Each skipped or dropped operation clears sequenceNumber, so the loop goes back to the head
    // of the queue.
    for (;;) {
        // When no number is given, the head of the queue is used.
        std::int64_t number = sequenceNumber ? *sequenceNumber : queue_.getFirstOperationSequenceNumber();
        // A number of 0 stands for an empty queue.
        RecordPtr op = number ? queue_.getOperation(number) : nullptr;
        // The end of the queue ends the push.
        if (!op)
            return endSync();
        const auto status = op->integer("status").value_or(0);
        const auto responseType = op->integer("serverResponseType").value_or(0);
        // The push returns without ending, and the answer's notification resumes it.
        if (status == OperationInProgress)
            return; // its outcome is still to come
        // An operation the service refused waits for a retry or a revert and stops the push. One
        // that failed by a communication error is sent again.
        if (status != OperationPending && responseType != ServerResponseCommunicationError)
            return endSync();
        // An operation whose record is gone is dequeued without being sent.
        if (!OperationQueueManager::checkRelatedEntityValidity(op, mainContext())) {
            logLine("Sync: related entity no longer exists. Ignoring operation #" + std::to_string(number) + ".");
            queue_.dequeueOperation(op);
            sequenceNumber.reset();
            continue;
        }
        const std::string entity = op->string("entityClass").value_or("");
        const int type = static_cast<int>(op->integer("operationType").value_or(-1));
        // Tag creations and updates are never sent; only tag deletion has a request.
        if (entity == "Tag" && (type == OperationCreate || type == OperationUpdate)) {
            // Queued by an older version: no request carries a tag, which travels inside its
            // records. A rename goes out as edits of those records instead.
            logLine("Sync: a tag is sent with its records. Replacing operation #" + std::to_string(number) + ".");
            // A rename queues updates of the tagged records, passing them the old name taken from
            // the undo parameters.
            if (type == OperationUpdate) {
                // A missing undo dictionary reads as empty, so no updates are queued.
                const Json undo = OperationQueueManager::undoParameterDictionary(op).value_or(Json::object());
                if (undo.contains("name"))
                    TagMediator::queueUpdatesOfTaggedRecords(OperationQueueManager::relatedEntityInContext(op, mainContext()),
                                                             text(undo.at("name")));
            }
            queue_.dequeueOperation(op);
            sequenceNumber.reset();
            continue;
        }
        // A kind without a mediator cannot be sent, so its operation fails as invalid and waits
        // for the user.
        Mediator* mediator = MediatorFactory::instance().getMediatorForEntityNamed(entity);
        if (!mediator) {
            queue_.updateOperation(number, OperationFailed, "No entity service for " + op->string("entityClass").value_or(""),
                                   ServerResponseInvalidOperation);
            return endSync();
        }
        // Sending is asynchronous, so the push continues from the answer's notification and not
        // from this loop.
        return executeOperation(op, *mediator);
    }
}

void SyncManager::endSync()
{
    // Repeated calls after the push has ended do nothing, so SyncCompleted is posted once per
    // push.
    if (!syncInProgress_)
        return;
    // With the observers gone, a late success or error notification no longer drives next().
    pushObservers_.clear();
    // Cleared before the news goes out, so that those who hear it see the push as over.
    syncInProgress_ = false;
    NotificationCenter::defaultCenter().post(notifications::SyncCompleted, nullptr);
}

// ---- Executing one operation

SyncManager::Json SyncManager::resolveKeys(ObjectContext& context, const Json& parameters)
{
    // Works on a copy; input that is not an object gives an empty object.
    Json out = parameters.is_object() ? parameters : Json::object();
    const std::string prefix = TemporaryKeyPrefix;
    // The loop iterates the original so that erasing from the copy leaves the iteration intact.
    for (const auto& [name, value] : parameters.items()) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        // The URI item is always removed. If its record cannot be found or has no key yet, the
        // field is left out altogether.
        out.erase(name);
        const std::string uri = text(value);
        // An empty URI is skipped without a lookup.
        if (uri.empty())
            continue;
        RecordPtr related = Mediator::getCoreDataEntityWithCoreDataId(uri, context);
        if (!related)
            continue;
        std::string key = related->string("key").value_or("");
        // For example, "x_coredata_id-client_key" naming a record with key "c9" becomes
        // "client_key": "c9".
        if (!key.empty())
            out[name.substr(prefix.size())] = key;
    }
    return out;
}

void SyncManager::setReceivedKeys(ObjectContext& context, const Json& parameters, const Json& answer)
{
    // Both the stored parameters and the answer must be objects; otherwise nothing is set.
    if (!parameters.is_object() || !answer.is_object())
        return;
    // Uses the same prefix as resolveKeys(), so the same parameters are matched here as there.
    const std::string prefix = TemporaryKeyPrefix;
    for (const auto& [name, value] : parameters.items()) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        // The key is read from the answer member with the unprefixed name; for
        // "x_coredata_id-task_key" that member is "task_key".
        const std::string received = memberText(answer, name.substr(prefix.size()).c_str());
        const std::string uri = text(value);
        // An answer without that member, or an empty URI, leaves the record as it is.
        if (received.empty() || uri.empty())
            continue;
        RecordPtr related = Mediator::getCoreDataEntityWithCoreDataId(uri, context);
        if (!related)
            continue;
        ContextLock lock(context);
        // A key is written only where the record has none, so a key that already exists is never
        // overwritten.
        if (related->string("key").value_or("").empty())
            related->setValue("key", received);
    }
}

// Builds and starts the request for one operation, or fails the operation when no request exists
// for its kind and type.
void SyncManager::executeOperation(const RecordPtr& operation, Mediator& mediator)
{
    ObjectContext& main = mainContext();
    const std::int64_t number = sequenceNumberOf(operation);
    const int type = static_cast<int>(operation->integer("operationType").value_or(-1));
    const std::string entity = operation->string("entityClass").value_or("");
    // The unresolved parameters travel in Sent, so setReceivedKeys() can still find the URIs after
    // the answer comes back.
    std::optional<Json> stored = OperationQueueManager::parameterDictionary(operation);
    // URI references are replaced by server keys where known, and missing parameters give an empty
    // object.
    Json resolved = resolveKeys(main, stored.value_or(Json::object()));
    // Marked before sending. A run that ends before the answer comes leaves it in progress, and
    // cleanupInProgressOperation() resets it at the next start.
    queue_.setOperationStatus(number, OperationInProgress);
    RecordPtr record = OperationQueueManager::relatedEntityInContext(operation, main);

    // When the delegate returns true it has taken the operation, and nothing is sent from here.
    if (TransferDelegate* delegate = delegateFor(entity); delegate && delegate->executeOperation(operation, record, resolved))
        return;

    const Requests* codes = requestsFor(entity);
    std::unique_ptr<ServiceRequest> request;
    // Update is the default, and it is also kept for types the switch does not handle; those get
    // no request.
    Handler handler = Handler::Update;
    // For a Tag, the key field is its name.
    const std::string key = keyOf(mediator, record);
    switch (type) {
    case OperationDelete:
        // A code of -1 yields a null request and leaves the operation to the unsupported path
        // below.
        if (codes && (request = NetworkRequestFactory::allocRequest(codes->remove))) {
            if (entity == "Tag") {
                // A tag deletion carries the language item and its name, not the key flag.
                NetworkRequestFactory::setRequestParameters(*request);
                NetworkRequestFactory::setRequestParameters(*request, Json {{"name", key}});
            } else {
                NetworkRequestFactory::setRequestParameters(*request, ParameterKey, key);
            }
        }
        handler = Handler::Delete;
        break;
    case OperationCreate:
        if (codes && (request = NetworkRequestFactory::allocRequest(codes->create))) {
            // Language item first, then the fields; tasks are also assigned to the signed-in user.
            NetworkRequestFactory::setRequestParameters(*request);
            if (entity == "Task")
                NetworkRequestFactory::setRequestParameters(*request, Json {{"assign_to_self", "true"}});
            NetworkRequestFactory::setRequestParameters(*request, resolved);
        }
        handler = Handler::Create;
        break;
    case OperationUpdate:
        if (codes && (request = NetworkRequestFactory::allocRequest(codes->update))) {
            // An update names its target by key and then sends only the changed fields.
            NetworkRequestFactory::setRequestParameters(*request, ParameterKey, key);
            NetworkRequestFactory::setRequestParameters(*request, resolved);
        }
        break;
    case OperationArchive:
    case OperationUnArchive:
        if (entity == "Project") {
            request = NetworkRequestFactory::allocRequest(type == OperationArchive ? RequestProjectArchive : RequestProjectUnarchive);
            NetworkRequestFactory::setRequestParameters(*request, ParameterKey, key);
        }
        // The handler decides which answer checks answered() applies.
        handler = type == OperationArchive ? Handler::Archive : Handler::Unarchive;
        break;
    case OperationStopClock:
        if (entity == "TimeEntry") {
            request = NetworkRequestFactory::allocRequest(RequestTimeEntryStopClock);
            // Stopping a clock names the time entry as "event_key" and sends the stored fields
            // with it.
            NetworkRequestFactory::setRequestParameters(*request, Json {{"event_key", key}});
            NetworkRequestFactory::setRequestParameters(*request, resolved);
        }
        handler = Handler::Clock;
        break;
    // Start-clock, attachment-download and other types get no request here.
    default:
        break;
    }

    // Sent is copied into the answer callback, so it outlives this call.
    Sent sent {number, type, handler, &mediator, stored};
    if (request) {
        // A resend after a lost answer carries the same id, and the service applies it only once.
        // Given when it was queued (the queue is asked only for an operation queued without one).
        std::string id = OperationQueueManager::operationId(operation);
        // Only an operation queued without an id is given one now; the queue stores it, so a
        // resend reuses it.
        if (id.empty())
            id = queue_.ensureOperationId(number);
        // The store id is prefixed, so equal ids from different stores do not collide; for
        // example, store "S1" and id "42" give "S1-42".
        NetworkRequestFactory::setRequestParameters(
            *request, Json {{"operation_id", MediatorFactory::instance().persistantStoreId() + "-" + id}});
    }
    // An operation with no request fails as invalid, so next() stops on it, and the error
    // notification ends the push.
    if (!request) {
        // Attachment transfers and clock starts are not sent by this client yet: the operation
        // waits, failed, for a retry or a revert instead of being dropped.
        ServiceRequest none;
        none.errorMsg = std::string("Operation not supported: ") + OperationQueueManager::logName(type) + " " + entity;
        logLine(none.errorMsg);
        queue_.updateOperation(number, OperationFailed, none.errorMsg, ServerResponseInvalidOperation);
        NotificationCenter::defaultCenter().post(notifications::SyncOperationError, this, Json {{"Operation", number}});
        return;
    }
    // answered() reads the record from the request to check the key and apply the answer.
    request->localStoredObject = record;
    request->operation = operation;
    // Shared ownership lets the HTTP client keep the request alive until the callback has run.
    std::shared_ptr<ServiceRequest> shared(std::move(request));
    http_.start(shared, [this, sent](const std::shared_ptr<ServiceRequest>& r, const HttpAnswer& a) { answered(r, a, sent); });
}

// Checks the answer according to the handler, applies accepted results locally, and leaves the
// queue outcome to processResponse().
void SyncManager::answered(const std::shared_ptr<ServiceRequest>& request, const HttpAnswer& answer, const Sent& sent)
{
    // Queue messages, used where the answer is a server fault or unreadable.
    static const std::map<Handler, const char*> messages {
        {Handler::Delete, "Error deleting local object"},   {Handler::Update, "Error updating local object"},
        {Handler::Create, "Error creating local object"},   {Handler::Archive, "Error archiving a project"},
        {Handler::Unarchive, "Error archiving a project"}, {Handler::Clock, "Error start/stoping clock"},
    };
    // Log prefixes for transport failures and server faults.
    static const std::map<Handler, const char*> failures {
        {Handler::Delete, "Server entity delete error: "}, {Handler::Update, "Server entity update ERROR: "},
        {Handler::Create, "Server entity create ERROR: "}, {Handler::Archive, "Request Error: "},
        {Handler::Unarchive, "Request Error: "},           {Handler::Clock, "Request Error: "},
    };
    ServiceRequest& r = *request;
    // A transport failure sets errorMsg, so processResponse() records a communication error and a
    // later push resends the operation.
    if (answer.failed()) {
        logLine(std::string(failures.at(sent.handler)) + answer.transportError + " fetching: " + r.url);
        r.errorMsg = "Connection failure";
    } else if (answer.status == 401 || answer.status == 403) {
        if (sent.handler == Handler::Create && r.localStoredObject) {
            ContextLock lock(mainContext());
            mainContext().refresh(r.localStoredObject, false);
        }
        if (signInLost_)
            signInLost_();
        r.errorMsg = "Authentication error";
    } else if (answer.status >= 500) {
        // A fault of the service (a busy database, a proxy without its backend), not a judgement
        // of the operation: it is sent again by the next push instead of waiting for the user.
        logLine(std::string(failures.at(sent.handler)) + "HTTP " + std::to_string(answer.status) + " fetching: " + r.url);
        r.errorMsg = messages.at(sent.handler);
    } else {
        // Parsed without exceptions. An empty or malformed body becomes null or discarded, and
        // neither is an object.
        Json body = answer.body.empty() ? Json() : Json::parse(answer.body, nullptr, false);
        if (!body.is_object()) {
            logLine(sent.handler == Handler::Delete ? "Got a nil or empty response deleting an entity."
                                                     : "Server entity response is NIL OR EMPTY fetching: " + r.url);
            r.errorMsg = messages.at(sent.handler);
        } else {
            RecordPtr record = r.localStoredObject;
            const std::string key = keyOf(*sent.mediator, record);
            bool accepted = false;
            // Every handler needs status OK, and most also need the answer's "key" to match the
            // record's key.
            switch (sent.handler) {
            case Handler::Delete:
                // A tag deletion needs only the OK status; the other kinds must report "deleted"
                // for the same key.
                accepted = isOK(body) && (sent.mediator->modelObjectName() == "Tag" ||
                                          (isTrue(body, "deleted") && memberText(body, "key") == key));
                break;
            case Handler::Create:
                accepted = isOK(body);
                break;
            case Handler::Update:
            case Handler::Clock:
                accepted = isOK(body) && memberText(body, "key") == key;
                break;
            case Handler::Archive:
                // Archiving must come back with "complete" true.
                accepted = isOK(body) && isTrue(body, "complete") && memberText(body, "key") == key;
                break;
            case Handler::Unarchive:
                // Unarchiving is confirmed by the absence of "complete" in the answer.
                accepted = isOK(body) && !body.contains("complete") && memberText(body, "key") == key;
                break;
            }
            // Nothing is applied without a local record. A failure to apply is only logged; the
            // queue outcome is still decided below.
            if (accepted && record && !applyAccepted(sent, record, body))
                logLine("Got an error updating an entity:" + std::string(OperationQueueManager::logName(sent.operationType)));
            // The log keeps at most the first 500 characters of the body.
            if (!accepted)
                logLine("Server entity response NOT OK: " + answer.body.substr(0, 500) + " fetching: " + r.url);
        }
    }
    // The queue outcome comes from errorMsg and the body's status, not from whether the answer was
    // accepted.
    processResponse(r, answer.body, sent.sequenceNumber);
}

// Returns false when applying the answer failed. The caller only logs that.
bool SyncManager::applyAccepted(const Sent& sent, const RecordPtr& record, const Json& answer)
{
    Mediator& mediator = *sent.mediator;
    ObjectContext& main = mainContext();
    TransferDelegate* delegate = delegateFor(mediator.modelObjectName());
    // The delegate hears of the deletion before the record is deleted and saved.
    if (sent.handler == Handler::Delete) {
        if (delegate)
            delegate->willDelete(record);
        {
            ContextLock lock(main);
            main.deleteObject(record);
        }
        // saveContext() reports an error with a true value, which is why success is its negation
        // here.
        return !mediator.saveContext(main);
    }
    // Creates and updates both store received keys before the answer is imported.
    if (sent.handler == Handler::Create || sent.handler == Handler::Update) {
        // Keys first: the import then finds the record, and the records the service created by
        // name, by the keys the answer gives them instead of making second copies.
        const std::string key = memberText(answer, mediator.keyFieldName().c_str());
        {
            ContextLock lock(main);
            // The answer's key is stored only on a created record that has none yet.
            if (sent.handler == Handler::Create && !key.empty() && keyOf(mediator, record).empty())
                record->setValue(mediator.keyFieldName(), key);
        }
        // Records that the service created by name get their keys from the same answer.
        setReceivedKeys(main, sent.storedParameters.value_or(Json::object()), answer);
        if (mediator.saveContext(main))
            return false;
    }
    // Tags have nothing to import.
    if (mediator.modelObjectName() == "Tag")
        return true;
    Json list = Json::object();
    // The status member is removed, so only the object's own fields are imported.
    Json one = answer;
    one.erase("status");
    // The false flag marks a single answer; pull() passes true for a list.
    if (delegate)
        return delegate->importAnswer(one, false);
    // The one object is wrapped as a one-element list under the import name, the same shape a list
    // answer has.
    list[mediator.importObjectName()] = Json::array({one});
    // One worker context for all answers: a context of its own each would open the store anew.
    auto& factory = MediatorFactory::instance();
    // A new worker context is made when there is none yet or when the main context's store has
    // changed.
    if (!answerContext_ || answerContext_->store() != factory.context().store())
        answerContext_ = factory.newManagedObjectContext();
    ImportResult result = processObjects(mediator, list, true, true, answerContext_.get());
    // Reset after each import, so the context holds no objects between answers.
    answerContext_->reset();
    return result.ok;
}

// Decides the queue outcome and posts the notification that moves or ends the push.
void SyncManager::processResponse(const ServiceRequest& request, const std::string& body, std::int64_t number)
{
    auto& center = NotificationCenter::defaultCenter();
    // A set errorMsg records a communication error, which next() sends again on a later push.
    if (!request.errorMsg.empty()) {
        queue_.updateOperation(number, OperationFailed, request.errorMsg, ServerResponseCommunicationError);
        center.post(notifications::SyncOperationError, this, Json {{"Operation", number}});
        return;
    }
    // An OK body dequeues the operation. The success notification then sends the following one.
    if (isOK(Json::parse(body, nullptr, false))) {
        if (RecordPtr op = queue_.getOperation(number))
            queue_.dequeueOperation(op);
        center.post(notifications::SyncOperationSuccess, this, Json {{"Operation", number}});
        return;
    }
    // Any other body is stored as the failure message, marked invalid, and waits for a retry or a
    // revert.
    queue_.updateOperation(number, OperationFailed, body, ServerResponseInvalidOperation);
    center.post(notifications::SyncOperationError, this, Json {{"Operation", number}});
}

// ---- Retry and revert

void SyncManager::retryOperation(std::int64_t number)
{
    // The response type is cleared so that next() sends the operation again instead of stopping on
    // it.
    queue_.updateOperation(number, OperationPending, "", ServerResponseNone);
    sync();
}

// Deletes a record and its dependants in the record's own context. Nothing is saved here; the
// caller saves.
void SyncManager::revertEntityCreation(const RecordPtr& record)
{
    if (!record)
        return;
    ObjectContext& ctx = *record->context();
    ContextLock lock(ctx);
    const std::string entity = record->entityName();
    std::vector<const char*> dependants;
    // A task's dependants are its time entries, expenses, events and incomes; a project also has
    // tasks.
    if (entity == "Task")
        dependants = {"relatedTimeEntries", "relatedExpenses", "relatedLogEvents", "relatedFixedIncomes", "relatedVariableIncomes"};
    else if (entity == "Project")
        dependants = {"relatedTimeEntries", "relatedExpenses", "relatedLogEvents", "relatedTasks", "relatedFixedIncomes",
                      "relatedVariableIncomes"};
    else if (entity == "Client") {
        // Its courses stay, without a client.
        for (const auto& course : record->linked("relatedProjects"))
            course->setLink("relatedClient", nullptr);
        // A client's incomes are deleted, while its projects were only unlinked above.
        dependants = {"relatedFixedIncomes", "relatedVariableIncomes"};
    }
    for (const char* link : dependants)
        for (const auto& dependant : record->linked(link))
            ctx.deleteObject(dependant);
    // The record itself is deleted after its dependants.
    ctx.deleteObject(record);
}

// Undoes records that the service would have created by name, for example a task named in a time
// entry's parameters.
void SyncManager::revertCreatedChilds(const RecordPtr& record, const Json& parameters)
{
    if (!record || !parameters.is_object())
        return;
    // Relations are undone in the order createdChildRelations() gives for the kind.
    for (const Relation& relation : createdChildRelations(record->entityName())) {
        auto uri = parameters.find(std::string(TemporaryKeyPrefix) + relation.keyField);
        // Both items are needed. The name shows the record would be created by name, and the URI
        // finds it locally.
        if (!parameters.contains(relation.nameField) || uri == parameters.end())
            continue;
        RecordPtr related = Mediator::getCoreDataEntityWithCoreDataId(text(*uri), *record->context());
        if (!related)
            continue;
        {
            ContextLock lock(*record->context());
            // The link is cleared under the context lock before the related record is deleted.
            record->setLink(relation.link, nullptr);
        }
        revertEntityCreation(related);
    }
}

// Returns true when the operation has left the queue, and false when nothing was reverted.
bool SyncManager::revertOperation(std::int64_t number)
{
    RecordPtr op = queue_.getOperation(number);
    if (!op)
        return false;
    ObjectContext& main = mainContext();
    const int type = static_cast<int>(op->integer("operationType").value_or(-1));
    const std::string entity = op->string("entityClass").value_or("");
    Mediator* mediator = MediatorFactory::instance().getMediatorForEntityNamed(entity);
    RecordPtr record = OperationQueueManager::relatedEntityInContext(op, main);
    const Json parameters = OperationQueueManager::parameterDictionary(op).value_or(Json::object());
    const std::optional<Json> undo = OperationQueueManager::undoParameterDictionary(op);
    // These kinds can carry records that the service creates by name, both on create and on
    // update.
    const bool dated = entity == "TimeEntry" || entity == "Expense" || entity == "LogEvent" || entity == "FixedIncome" ||
                       entity == "VariableIncome";
    // Only these kinds have local creates and updates that can be undone here.
    const bool editable = dated || entity == "Task" || entity == "Project" || entity == "Client" || entity == "PersonCost" ||
                          entity == "TaxRate";

    TransferDelegate* delegate = delegateFor(entity);
    // An operation that no request could carry is dropped and its local change kept. A sendable
    // one with no mediator, or an attachment without a delegate, is left alone and returns false.
    if (!mediator || (entity == "AttachmentInfo" && !delegate) || !isSendable(entity, type)) {
        // Nothing could ever send it, so there is nothing on the service to undo: it is dropped,
        // the local change kept.
        if (isSendable(entity, type))
            return false;
        logLine("Sync: operation #" + std::to_string(number) + " can never be sent; dropped.");
        queue_.dequeueOperation(op);
        sync();
        return true;
    }
    // With the record gone, dropping the operation is the whole revert.
    if (!record) {
        // Nothing left to undo locally.
        queue_.dequeueOperation(op);
        sync();
        return true;
    }
    // A delegate reverts its own kind, after the by-name records are undone for creates and
    // updates.
    if (delegate) {
        if (type == OperationCreate || type == OperationUpdate)
            revertCreatedChilds(record, parameters);
        bool changed;
        {
            ContextLock lock(main);
            changed = delegate->revertLocalChanges(type, record, undo);
        }
        // Only a change the delegate reports is saved and dequeued.
        return changed && saveContextAndDequeueOperation(main, number, mediator);
    }
    switch (type) {
    case OperationCreate:
        if (!editable)
            return false;
        // Clients and the income-like kinds skip the by-name check here, and so do person costs
        // and tax rates.
        if (entity == "Task" || entity == "Project" || dated)
            revertCreatedChilds(record, parameters);
        // Tasks, projects and clients take their dependants with them; other kinds delete only the
        // record.
        if (entity == "Task" || entity == "Project" || entity == "Client") {
            revertEntityCreation(record);
        } else {
            ContextLock lock(main);
            main.deleteObject(record);
        }
        break;
    case OperationDelete: {
        ContextLock lock(main);
        // A deletion is undone by clearing the record's deleted flag.
        record->setValue("entityDeleted", false);
        break;
    }
    case OperationUpdate:
        if (!editable)
            return false;
        if (entity == "Project" || dated)
            revertCreatedChilds(record, parameters);
        if (undo) {
            ContextLock lock(main);
            // The undo dictionary holds the values from before the update; with none, only the
            // by-name records are undone.
            mediator->conditionalUpdateLocalStoredObject(record, *undo);
        }
        break;
    case OperationArchive:
    case OperationUnArchive: {
        if (entity != "Project")
            return false;
        ContextLock lock(main);
        // Reverting an archive sets "complete" back to false, and reverting an unarchive sets it
        // to true.
        record->setValue("complete", type == OperationUnArchive);
        break;
    }
    case OperationStartClock:
    case OperationStopClock:
        if (entity != "TimeEntry")
            return false;
        // Clock operations are dropped without any local change.
        queue_.dequeueOperation(op);
        sync();
        return true;
    default:
        return false;
    }
    // The local change is saved before the operation leaves the queue.
    return saveContextAndDequeueOperation(main, number, mediator);
}

bool SyncManager::saveContextAndDequeueOperation(ObjectContext& context, std::int64_t number, Mediator* mediator)
{
    // Decided before saving, since only main-context changes are announced.
    const bool isMain = &context == &mainContext();
    std::optional<SaveError> error;
    {
        ContextLock lock(context);
        error = context.save();
    }
    // On a save error the operation stays queued and false is returned.
    if (error) {
        logLine("Error saving context: " + error->message);
        return false;
    }
    if (RecordPtr op = queue_.getOperation(number))
        queue_.dequeueOperation(op);
    // The push continues with what remains in the queue.
    sync();
    if (isMain)
        NotificationCenter::defaultCenter().post(notifications::DataHasBeenUpdated, mediator);
    return true;
}

// ---- Pulls

void SyncManager::requestReload()
{
    // Nothing is pulled outside sync mode or after the user signed out.
    if (!MediatorFactory::instance().isSyncMode() || SettingsStore::shared().boolValue("user_loged_out"))
        return;
    // With no push running, the reload happens now.
    if (!syncInProgress_)
        return reloadIfNoPendingOperations();
    auto& center = NotificationCenter::defaultCenter();
    // During a push, the reload waits for SyncCompleted. A new waiter replaces any earlier one, so
    // one reload follows.
    reloadWaiter_ = ObserverHandle(center, center.addObserver(notifications::SyncCompleted, nullptr, [this](const Notification&) {
        reloadIfNoPendingOperations();
    }));
}

void SyncManager::reloadIfNoPendingOperations()
{
    // The waiter is dropped first, so a later SyncCompleted does not reload again.
    reloadWaiter_.reset();
    // Pulls are skipped while any operation is pending, in progress or failed.
    if (queueHasNoPendingOperations())
        reload();
}

void SyncManager::reload()
{
    // The reload time is recorded before any pull is started.
    SettingsStore::shared().set("last_reload_date", SettingsDate {ModelFormatters::now()});
    auto& f = MediatorFactory::instance();
    // Each kind is handed to pull(), which skips kinds with no list request.
    for (Mediator* m : {static_cast<Mediator*>(&f.clientMediator()), static_cast<Mediator*>(&f.projectMediator()),
                        static_cast<Mediator*>(&f.taskMediator()), static_cast<Mediator*>(&f.timeEntryMediator()),
                        static_cast<Mediator*>(&f.expenseMediator()), static_cast<Mediator*>(&f.logEventMediator()),
                        static_cast<Mediator*>(&f.personCostsMediator()), static_cast<Mediator*>(&f.taxRateMediator()),
                        static_cast<Mediator*>(&f.derivedIncomeMediator()), static_cast<Mediator*>(&f.fixedIncomeMediator()),
                        static_cast<Mediator*>(&f.attachmentInfoMediator())})
        pull(*m);
}

// Requests one kind's list, changed since its last sync date, and merges the answer into the
// store.
void SyncManager::pull(Mediator& mediator)
{
    const std::string entity = mediator.modelObjectName();
    // A kind whose pull is still running is not asked again.
    if (auto it = pulls_.find(entity); it != pulls_.end() && http_.isRunning(it->second))
        return;
    const Requests* codes = requestsFor(entity);
    std::unique_ptr<ServiceRequest> request = codes ? NetworkRequestFactory::allocRequest(codes->list) : nullptr;
    if (!request)
        return;
    // The last sync date is stored in the settings under the kind's name; an empty date asks for
    // the whole list.
    const std::string syncDate = SettingsStore::shared().string(entity).value_or("");
    const std::string name = entity + "Mediator";
    NetworkRequestFactory::setRequestParameters(*request);
    // Person costs are asked for the signed-in user only.
    if (entity == "PersonCost")
        NetworkRequestFactory::setRequestParameters(
            *request, Json {{"person_key", SettingsStore::shared().string("username").value_or("")}});
    if (!syncDate.empty())
        NetworkRequestFactory::setRequestParameters(*request, ParameterModifiedSince, syncDate);
    // Deleted records are included, so their deletions reach the store.
    NetworkRequestFactory::setRequestParameters(*request, ParameterIncludeDeleted);
    logLine(name + ": remote list (sync date " + (syncDate.empty() ? std::string("none") : syncDate) + ")");

    // A long list is read from disk as it is merged: held in memory it would grow with the list.
    const std::string storePath = MediatorFactory::instance().context().store()->path();
    const auto slash = storePath.find_last_of('/');
    // The temporary file goes in the store's folder, or in the system temporary folder when the
    // store path has no "/".
    request->bodyFolder = slash == std::string::npos ? QDir::tempPath().toStdString() : storePath.substr(0, slash);
    std::shared_ptr<ServiceRequest> shared(std::move(request));
    // Recorded so that a second pull is refused and cancelAllNetworkRequests() can stop this one.
    pulls_[entity] = shared;
    // The mediator is captured by reference, so it must outlive the request.
    http_.start(shared, [this, &mediator, entity, name](const std::shared_ptr<ServiceRequest>& r, const HttpAnswer& a) {
        // The entry is removed only if it still holds this request, so a newer pull of the kind is
        // kept.
        if (auto it = pulls_.find(entity); it != pulls_.end() && it->second == r)
            pulls_.erase(it);
        if (a.failed()) {
            logLine("Request Error: " + a.transportError + " fetching:" + r->url);
            return;
        }
        logLine(name + ": response received (" + std::to_string(a.status) + ")");
        // A refused sign-in is reported to the owner, and nothing is merged.
        if (a.status == 401 || a.status == 403) {
            if (signInLost_)
                signInLost_();
            return;
        }
        // Any status outside 2xx is logged and ignored.
        if (a.status < 200 || a.status >= 300) {
            logLine("Request Error: HTTP " + std::to_string(a.status) + " fetching:" + r->url);
            return;
        }
        // A delegate gets the whole answer parsed, and only if it is an object.
        if (TransferDelegate* delegate = delegateFor(entity)) {
            Json parsed = Json::parse(a.text(), nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) {
                logLine("Got null response from server: " + name);
                return;
            }
            delegate->importAnswer(parsed, true);
            return;
        }
        // Merged as it is read: a parsed copy of a long list would take many times its text.
        ImportResult result;
        // When the answer went to a file, the file is read as a stream.
        if (a.bodyFile) {
            std::ifstream body(a.bodyFile->fileName().toStdString(), std::ios::binary);
            result = importListAnswer(mediator.modelObjectName(), body);
        } else {
            std::istringstream body(a.body);
            result = importListAnswer(mediator.modelObjectName(), body);
        }
        // An unreadable answer is only logged; the sync date is left to the importer.
        if (result.badAnswer)
            logLine("Got null response from server: " + name);
    });
}

void SyncManager::cancelAllNetworkRequests()
{
    // A copy is iterated: a completion callback erases its own entry from pulls_, and that would
    // break the loop if cancel runs it at once.
    auto pulls = pulls_;
    for (const auto& [entity, request] : pulls)
        http_.cancel(request);
    pulls_.clear();
}

// ---- Kinds with transfers of their own

void SyncManager::setTransferDelegate(const std::string& entity, TransferDelegate* delegate)
{
    // Passing nullptr removes the kind's delegate.
    if (delegate)
        delegates_[entity] = delegate;
    else
        delegates_.erase(entity);
}

TransferDelegate* SyncManager::delegateFor(const std::string& entity) const
{
    auto it = delegates_.find(entity);
    // Kinds without a delegate give nullptr and use the shared request path.
    return it == delegates_.end() ? nullptr : it->second;
}

// Ends an operation through the same path as a sent request. An error message marks a
// communication error, and otherwise the body's status decides.
void SyncManager::finishOperation(std::int64_t number, const std::string& errorMsg, const std::string& body)
{
    ServiceRequest request;
    request.errorMsg = errorMsg;
    processResponse(request, body, number);
}

// Sends a request built by the caller and handles its answer as a create, with the operation's
// stored parameters.
void SyncManager::sendCreateRequest(const std::shared_ptr<ServiceRequest>& request, const RecordPtr& operation)
{
    const std::string entity = operation->string("entityClass").value_or("");
    Mediator* mediator = MediatorFactory::instance().getMediatorForEntityNamed(entity);
    const std::int64_t number = sequenceNumberOf(operation);
    // A kind without a mediator fails as a communication error, not as invalid.
    if (!mediator)
        return finishOperation(number, "No entity service for " + entity, "");
    Sent sent {number, OperationCreate, Handler::Create, mediator, OperationQueueManager::parameterDictionary(operation)};
    request->operation = operation;
    // The answer goes through answered(), as executeOperation()'s do.
    http_.start(request, [this, sent](const std::shared_ptr<ServiceRequest>& r, const HttpAnswer& a) { answered(r, a, sent); });
}

} // namespace zorv
