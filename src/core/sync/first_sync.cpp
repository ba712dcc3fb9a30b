/*
 * Turns every local record into queued service operations on a worker thread, one pass per entry
 * of a fixed table of steps. Each step names an entity, an optional filter, an operation type and
 * a function that builds that operation's parameters from a record. buildQueueForFirstSync claims
 * a process-wide flag, persists a "build due" setting and starts the worker. build() reads the
 * store in pages under the main context's lock, queues operations, clears the setting and then
 * hands the notification and a sync back to the receiver's thread.
 */
#include "sync/first_sync.h"

#include "services/mediator_factory.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "util/log.h"
#include "util/notifications.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <functional>

namespace zorv {

namespace {

using Json = nlohmann::json;

// The persisted setting is true from the start of a build until its very end, so a build cut short
// is still marked as due at the next start.
std::string_view flagKey() { return settings_keys::FirstSyncQueueNeedsToBeBuilt; }

// One pass over one entity; an empty predicate means every record of that entity, deleted ones
// included.
struct Step {
    const char* entity;
    const char* predicate; // besides the records whose deletion was queued
    int operationType;
    // The operation's parameters for one record.
    std::function<std::optional<Json>(Mediator&, const RecordPtr&)> parameters;
};

// The plain serialized record, for entities that are sent as they are.
std::optional<Json> wireRecord(Mediator& m, const RecordPtr& r) { return m.serialize(r); }

// Names of records come before the records that name them; completions and archiving after all.
const std::vector<Step>& steps()
{
    // A function-local static, so the table is built once on first use and its order is the order
    // of the queue.
    static const std::vector<Step> table {
        {"Client", "", OperationCreate, wireRecord},
        {"Project", "", OperationCreate,
         [](Mediator& m, const RecordPtr& r) -> std::optional<Json> {
             Json d = m.serialize(r);
             // A completed project is created without its completion; the archive step at the end
             // of the table carries it.
             if (r->boolValue("complete"))
                 d.erase("complete");
             return d;
         }},
        {"Task", "", OperationCreate,
         [](Mediator& m, const RecordPtr& r) -> std::optional<Json> {
             Json d = m.serialize(r);
             // A task at 100 % or more is created without its percentage; the later Update step
             // sends {"percentage_complete": "100"} for it.
             if (r->real("percentageComplete").value_or(0) >= 100)
                 d.erase("percentage_complete");
             return d;
         }},
        {"TimeEntry", "", OperationCreate,
         [](Mediator& m, const RecordPtr& r) -> std::optional<Json> {
             Json d = m.serialize(r);
             // Only the running time entry is created with its clock started; its reference date
             // is the stored start date, or an empty string when none is stored.
             if (auto running = runningTimeEntryURI(); running && *running == r->uri()) {
                 d["start_clock"] = "true";
                 d["reference_date"] = SettingsStore::shared().string(settings_keys::RunningTimerStartDate).value_or("");
             }
             return d;
         }},
        {"Expense", "", OperationCreate, wireRecord},
        {"LogEvent", "", OperationCreate, wireRecord},
        {"PersonCost", "", OperationCreate, wireRecord},
        {"TaxRate", "", OperationCreate, wireRecord},
        {"VariableIncome", "", OperationCreate, wireRecord},
        {"FixedIncome", "", OperationCreate, wireRecord},
        // Before the archiving: the service takes no new attachment on a record of an archived
        // course. Only files that are here can be uploaded; the others are the service's already.
        {"AttachmentInfo", "storedLocally == 1", OperationCreate, wireRecord},
        {"Task", "percentageComplete >= 100", OperationUpdate,
         [](Mediator&, const RecordPtr&) -> std::optional<Json> { return Json {{"percentage_complete", "100"}}; }},
        {"Project", "complete == 1", OperationArchive, [](Mediator&, const RecordPtr&) { return std::optional<Json>(); }},
    };
    return table;
}

} // namespace

// Shared by every builder in the process; atomic because the worker clears it while other threads
// read it.
std::atomic<bool>& FirstSyncBuilder::building()
{
    static std::atomic<bool> flag {false};
    return flag;
}

// The receiver belongs to the constructing thread, so calls queued on it run in that thread's
// event loop.
FirstSyncBuilder::FirstSyncBuilder(SyncManager& sync) : sync_(sync), receiver_(std::make_unique<QObject>()) {}

FirstSyncBuilder::~FirstSyncBuilder() { waitForWorker(); }

bool FirstSyncBuilder::firstSyncQueueNeedsToBeBuilt() { return SettingsStore::shared().boolValue(flagKey()); }

bool FirstSyncBuilder::buildIfDue()
{
    if (!MediatorFactory::instance().isSyncMode() || !firstSyncQueueNeedsToBeBuilt() || isBuilding())
        return false;
    // What the unfinished build queued is queued again from the start, so nothing is there twice.
    sync_.queue().resetQueue();
    return buildQueueForFirstSync();
}

bool FirstSyncBuilder::buildQueueForFirstSync()
{
    bool expected = false;
    // Only the caller that switches the flag from false to true goes on; a concurrent second call
    // gets false.
    if (!building().compare_exchange_strong(expected, true))
        return false;
    // A finished earlier worker must be joined before the thread object is reassigned, since
    // assigning over a joinable std::thread terminates the program.
    waitForWorker();
    // Written and flushed before any work, so an interrupted build is found by buildIfDue at the
    // next start.
    SettingsStore::shared().set(flagKey(), true);
    SettingsStore::shared().flush();
    worker_ = std::thread([this] { build(); });
    return true;
}

void FirstSyncBuilder::waitForWorker()
{
    if (worker_.joinable())
        worker_.join();
}

void FirstSyncBuilder::build()
{
    auto& factory = MediatorFactory::instance();
    OperationQueueManager& queue = sync_.queue();
    size_t queued = 0;
    {
        // No screen, import or outcome changes the store while it is read.
        ContextLock mainLock(factory.context());
        auto worker = factory.newManagedObjectContext();
        for (const Step& step : steps()) {
            Mediator* mediator = factory.getMediatorForEntityNamed(step.entity);
            if (!mediator)
                continue;
            const std::string own = *step.predicate ? std::string(step.predicate) : std::string();
            FetchRequest countRequest(step.entity, own.empty() ? Predicate() : Predicate::parse(own));
            // Counted once and then read in pages: a count of 250 gives offsets 0, 100 and 200,
            // the last page holding 50 records.
            const size_t count = worker->count(countRequest);
            for (size_t offset = 0; offset < count; offset += PageSize) {
                FetchRequest page = countRequest;
                page.offset = offset;
                page.limit = PageSize;
                for (const RecordPtr& record : worker->fetchAll(page)) {
                    const bool deleted = record->boolValue("entityDeleted");
                    // Update and Archive steps leave deleted records out entirely.
                    if (deleted && step.operationType != OperationCreate)
                        continue;
                    if (deleted) {
                        // Its deletion was queued and went with the old queue: the service has it
                        // only when it has a key, and then it is to be deleted there, not created.
                        if (!record->string(mediator->keyFieldName()).value_or("").empty()) {
                            queue.queueOperation(OperationDelete, std::nullopt, std::nullopt, record);
                            ++queued;
                        }
                        continue;
                    }
                    // The Archive step's parameters are none; the others are the serialized,
                    // adjusted record.
                    queue.queueOperation(step.operationType, step.parameters(*mediator, record), std::nullopt, record);
                    ++queued;
                }
                // Saved once per page; a failed save ends the process.
                if (auto error = worker->save()) {
                    logLine("Unresolved error queueing operation: " + error->message);
                    std::abort();
                }
                // Forgetting the page's records keeps memory bounded by one page.
                worker->reset();
            }
        }
    }
    logLine("First sync: " + std::to_string(queued) + " operations queued");
    SettingsStore::shared().set(flagKey(), false);
    SettingsStore::shared().flush();
    // Cleared before the hand-back runs, so a new build can be claimed before the notification has
    // been posted.
    building().store(false);
    // Queued onto the receiver, so the notification and the sync happen on the event-loop thread
    // and not on the worker.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [this] {
            NotificationCenter::defaultCenter().post(notifications::FirstSyncQueueHasBeenBuilt, nullptr);
            sync_.sync();
        },
        Qt::QueuedConnection);
}

} // namespace zorv
