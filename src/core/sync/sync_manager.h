#pragma once

#include "services/mediator.h"
#include "sync/http_client.h"
#include "sync/operation_queue.h"
#include "util/notifications.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

// An entity kind whose transfer is more than one plain request (attachment files) takes over
// those parts of it; the manager still numbers, judges and records the outcomes.
class TransferDelegate {
public:
    using Json = nlohmann::json;
    virtual ~TransferDelegate() = default;
    // Sends the operation itself, reporting later through finishOperation or sendCreateRequest;
    // false leaves it to the manager.
    virtual bool executeOperation(const RecordPtr& operation, const RecordPtr& record, const Json& resolved) = 0;
    // Merges an accepted record answer, or a pulled list ({list name: [...], "modification_date"}).
    virtual bool importAnswer(const Json& answer, bool isList) = 0;
    // An accepted deletion is about to remove the record from the store.
    virtual void willDelete(const RecordPtr& record) = 0;
    // Undoes the operation's own local effect in the record's context (the manager saves and
    // dequeues); false when the type has nothing to undo and the operation stays.
    virtual bool revertLocalChanges(int operationType, const RecordPtr& record, const std::optional<Json>& undo) = 0;
};

// Drives synchronisation with the cloud service: pushes the operation queue one operation at a
// time in sequence order, stopping at the first operation the service refuses, records each
// outcome, retries and reverts failed operations on request, and pulls every list changed on the
// service since its last pull. It works in the entity services' main context and must be used on
// the thread that runs the event loop (answers arrive there).
class SyncManager : public OperationSink {
public:
    using Json = nlohmann::json;

    SyncManager(OperationQueueManager& queue, const std::string& cookieFile);

    // The process's manager, made by the first call that offers a queue (at start-up), installed as
    // the operation sink, its queue's interrupted head made pending again; nullptr before that.
    static SyncManager* sharedSyncManager(OperationQueueManager* queue = nullptr, const std::string& cookieFile = {});
    static void releaseShared();
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Becomes (or stops being) where the entity services queue their operations in sync mode.
    void install();
    void uninstall();

    // ---- Operation sink
    void queueOperation(int operationType, const std::optional<Json>& parameters,
                        const std::optional<Json>& undoParameters, const RecordPtr& record) override;
    void sync() override;
    size_t countQueuedOperationsForEntity(const RecordPtr& record) override;

    // ---- State
    bool isSyncInProgress() const { return syncInProgress_; }
    bool needsSync();
    bool queueHasNoPendingOperations();
    std::vector<RecordPtr> syncOperationErrors();
    std::vector<RecordPtr> pendingSyncOperations();
    // Start-up repair: an operation left InProgress by an interrupted run is sent again.
    void cleanupInProgressOperation();
    void setNetworkAvailable(bool available) { networkAvailable_ = available; }
    // Called when the service answers 401 or 403: the screens open the sign-in page.
    void setSignInLostHandler(std::function<void()> handler) { signInLost_ = std::move(handler); }

    // ---- Outcomes
    // Makes a failed operation pending again (its stored answer cleared) and starts a push.
    void retryOperation(std::int64_t sequenceNumber);
    // Undoes the operation's local effect and removes it; false when it has nothing to undo or the
    // undone state could not be saved (the operation then stays queued).
    bool revertOperation(std::int64_t sequenceNumber);

    // ---- Pulls
    // Pulls once signed in, no push is running and nothing is queued or failed; a running push is
    // waited for first.
    void requestReload();
    void reload();
    void cancelAllNetworkRequests();
    bool isReloading() const { return !pulls_.empty(); }

    // ---- Keys of records created offline
    // Replaces every temporary key entry by the related record's key (entries without one are dropped).
    static Json resolveKeys(ObjectContext& context, const Json& parameters);
    // Gives records the service created by name the keys its answer returned.
    static void setReceivedKeys(ObjectContext& context, const Json& parameters, const Json& answer);

    // ---- Kinds with transfers of their own
    void setTransferDelegate(const std::string& entity, TransferDelegate* delegate);
    // Records the outcome of an operation a delegate sent: with a message a communication error,
    // else judged by the answer's "status".
    void finishOperation(std::int64_t sequenceNumber, const std::string& errorMsg, const std::string& body);
    // Sends a delegate's request for a queued Create; its answer is judged as a create answer.
    void sendCreateRequest(const std::shared_ptr<ServiceRequest>& request, const RecordPtr& operation);
    // The service answered 401 or 403.
    void signInLost()
    {
        if (signInLost_)
            signInLost_();
    }

    HttpClient& http() { return http_; }
    OperationQueueManager& queue() { return queue_; }

private:
    enum class Handler { Delete, Update, Create, Archive, Unarchive, Clock };
    struct Sent {
        std::int64_t sequenceNumber;
        int operationType;
        Handler handler;
        Mediator* mediator;
        std::optional<Json> storedParameters;
    };

    void next(std::optional<std::int64_t> sequenceNumber);
    void endSync();
    void executeOperation(const RecordPtr& operation, Mediator& mediator);
    void answered(const std::shared_ptr<ServiceRequest>& request, const HttpAnswer& answer, const Sent& sent);
    bool applyAccepted(const Sent& sent, const RecordPtr& record, const Json& answer);
    void processResponse(const ServiceRequest& request, const std::string& body, std::int64_t sequenceNumber);
    bool saveContextAndDequeueOperation(ObjectContext& context, std::int64_t sequenceNumber, Mediator* mediator);
    void revertCreatedChilds(const RecordPtr& record, const Json& parameters);
    static void revertEntityCreation(const RecordPtr& record);
    void pull(Mediator& mediator);
    void reloadIfNoPendingOperations();

    OperationQueueManager& queue_;
    HttpClient http_;
    bool syncInProgress_ = false;
    bool networkAvailable_ = true;
    std::function<void()> signInLost_;
    std::vector<ObserverHandle> pushObservers_;
    ObserverHandle reloadWaiter_;
    std::map<std::string, std::shared_ptr<ServiceRequest>> pulls_;
    std::map<std::string, TransferDelegate*> delegates_;
    std::unique_ptr<ObjectContext> answerContext_; // where accepted answers are imported
    TransferDelegate* delegateFor(const std::string& entity) const;
};

} // namespace zorv
