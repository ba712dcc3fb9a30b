#pragma once

#include "store/context.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

enum OperationStatus { OperationPending = 0, OperationInProgress = 1, OperationFailed = 2 };

enum ServerResponseType { ServerResponseNone = 0, ServerResponseInvalidOperation = 1, ServerResponseCommunicationError = 30 };

// The persistent, strictly ordered queue of changes waiting for the cloud service. Operations
// are "QueuedOperation" records in the data store, kept through a context of their own so that
// queueing never saves (or waits for) unsaved edits of the data contexts. Every member takes the
// queue's re-entrant lock for its whole run, so the queue may be used from the main thread and a
// background builder at once.
//
// The queue is the only record of work the service has not accepted: when it cannot be written
// or read back, the process stops rather than go on without it.
class OperationQueueManager {
public:
    using Json = nlohmann::json;

    explicit OperationQueueManager(std::shared_ptr<PersistentStore> store);

    // The process's queue, made on the first call that offers a store; later calls return the
    // same queue whatever they offer. Without a store before that, nullptr.
    static OperationQueueManager* sharedOperationQueueManager(std::shared_ptr<PersistentStore> store = nullptr);
    // Forgets the shared queue (tests, the store reset).
    static void releaseShared();

    // Stores a new Pending operation about the record, which must be saved, and returns its number.
    std::int64_t queueOperation(int operationType, const std::optional<Json>& parameters,
                                const std::optional<Json>& undoParameters, const RecordPtr& record);

    std::int64_t sequenceNumber(); // the next number
    std::int64_t getLastSequenceNumber() const { return lastSequenceNumber_.load(); }
    std::int64_t getFirstOperationSequenceNumber(); // 0 when the queue is empty

    // The records returned belong to the queue's context: read them under the queue's lock
    // (lock()/unlock()) when other threads use the queue too.
    RecordPtr getOperation(std::int64_t sequenceNumber);
    std::vector<RecordPtr> getOperations();
    std::vector<RecordPtr> getOperationsByStatus(int status);
    std::vector<RecordPtr> getOperationsByServerResponseType(int responseType);
    std::vector<RecordPtr> getOperationsForEntity(const RecordPtr& record);

    size_t countQueuedOperations();
    size_t countQueuedOperationsForStatus(int status);
    size_t countQueuedOperationsForServerResponseType(int responseType);
    size_t countQueuedOperationsForEntity(const RecordPtr& record);

    bool setOperationStatus(std::int64_t sequenceNumber, int status);
    bool updateOperation(std::int64_t sequenceNumber, int status, const std::string& serverResponse, int responseType);
    void dequeueOperation(const RecordPtr& operation);
    void dequeueOperations(const std::vector<RecordPtr>& operations);
    void resetQueue();

    // Every operation, in order, as the diagnostic dump writes it; logOperations logs it.
    std::string operationsDump();
    void logOperations();

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // Every operation carries its own random id, kept in its stored parameters under
    // "operation_id" (the table has no column for it); the service answers a repeated id once.
    // Operations queued before ids existed get one here, saved before it is first sent.
    std::string ensureOperationId(std::int64_t sequenceNumber);
    static std::string operationId(const RecordPtr& operation);

    // The decoded dictionaries of an operation: fresh copies, none when the field is absent. The
    // operation's id is not part of them; parameters that hold nothing else are none.
    static std::optional<Json> parameterDictionary(const RecordPtr& operation);
    static std::optional<Json> undoParameterDictionary(const RecordPtr& operation);
    // The record the operation is about, through the given context; nullptr when it is gone.
    static RecordPtr relatedEntityInContext(const RecordPtr& operation, ObjectContext& context);
    static bool checkRelatedEntityValidity(const RecordPtr& operation, ObjectContext& context);

    // A dictionary as a binary property list (bplist00) and back. JSON's null has no property-list
    // form of its own and travels as empty data, which JSON never produces otherwise.
    static std::vector<std::uint8_t> encodeDictionary(const Json& dictionary);
    static std::optional<Json> decodeDictionary(const std::vector<std::uint8_t>& bytes);

    static const char* logName(int operationType);
    static const char* displayName(int operationType);
    static const char* responseTypeText(int responseType);

private:
    std::vector<RecordPtr> fetchOperations(const std::string& predicate, const std::vector<PredicateArg>& args);
    std::vector<RecordPtr> fetchOrDie(const FetchRequest& request);
    // The lowest or highest stored number; 0 for an empty queue.
    std::int64_t endSequenceNumber(bool lowest);
    size_t countOperations(const std::string& predicate, const std::vector<PredicateArg>& args);
    void saveOrDie();

    std::unique_ptr<ObjectContext> context_;
    std::recursive_mutex mutex_;
    std::atomic<std::int64_t> lastSequenceNumber_ {0};
};

} // namespace zorv
