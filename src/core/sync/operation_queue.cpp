/*
 * Keeps the queue of operations waiting for the service as records in the store, reached through
 * one private object context and guarded by a re-entrant lock that each instance member touching
 * the store takes. Queueing offers a number from the in-memory counter, stamps a random id into
 * the parameters, and encodes parameters and undo parameters as binary property lists through
 * toNode. It then saves and reads back the number the connection's trigger settled on. Lookups and
 * counts go through fetchOperations, countOperations and fetchOrDie, which sort by number. A
 * failed fetch, count or save logs a line and stops the process.
 */
#include "sync/operation_queue.h"

#include "store/schema.h"
#include "util/log.h"

#include <plist/plist.h>

#include <QRandomGenerator>

#include <cstdlib>
#include <mutex>

namespace zorv {

namespace {

// The store entity that holds queued operations; every fetch, count and insert here names it.
constexpr const char* Entity = "QueuedOperation";
constexpr size_t BatchSize = 100;
// The parameters member that carries the operation's id. parameterDictionary hides it from
// callers, and operationId reads it.
constexpr const char* OperationIdKey = "operation_id";

// Returns 32 lowercase hex digits from four 32-bit words taken from the system random generator.
std::string newOperationId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Writes each word's nibbles from the most significant down, so the word 0x1A2B3C4D becomes
    // "1a2b3c4d".
    for (quint32 w : words)
        for (int shift = 28; shift >= 0; shift -= 4)
            out += hex[(w >> shift) & 0xF];
    return out;
}

// Used wherever losing the queue is not acceptable: the line is logged first, then the process
// aborts without unwinding.
[[noreturn]] void die(const std::string& line)
{
    logLine(line);
    std::abort();
}

// Lets a unique_ptr free a whole property-list tree with plist_free when it leaves scope.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Builds a new property-list tree from JSON, recursing through objects and arrays; the caller owns
// the returned node.
plist_t toNode(const nlohmann::json& j)
{
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::object: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, value] : j.items())
            plist_dict_set_item(dict, key.c_str(), toNode(value));
        return dict;
    }
    case T::array: {
        plist_t array = plist_new_array();
        for (const auto& value : j)
            plist_array_append_item(array, toNode(value));
        return array;
    }
    case T::string: return plist_new_string(j.get_ref<const std::string&>().c_str());
    case T::boolean: return plist_new_bool(j.get<bool>() ? 1 : 0);
    // Eight-byte integers of the format are signed: the unsigned carrier holds the same bits.
    case T::number_integer: return plist_new_uint(static_cast<std::uint64_t>(j.get<std::int64_t>()));
    case T::number_unsigned: return plist_new_uint(j.get<std::uint64_t>());
    case T::number_float: return plist_new_real(j.get<double>());
    // Null, binary and discarded values have no case of their own and fall through to empty data,
    // which fromNode turns back into null.
    case T::null:
    case T::binary:
    case T::discarded: break;
    }
    return plist_new_data("", 0);
}

// Turns a property-list tree back into JSON, or nullopt as soon as any node has no JSON form, so
// one bad leaf fails the whole dictionary.
std::optional<nlohmann::json> fromNode(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        nlohmann::json out = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        // plist_dict_next_item reports the end by leaving value null; a missing key or an
        // undecodable value clears ok, ends the loop and makes the whole dictionary fail.
        while (ok) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            auto decoded = fromNode(value);
            if (decoded && key)
                out[key] = std::move(*decoded);
            else
                ok = false;
            std::free(key);
        }
        // The iterator and each returned key are allocated by the library and are freed here by
        // the caller.
        std::free(it);
        return ok ? std::optional(std::move(out)) : std::nullopt;
    }
    case PLIST_ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        for (std::uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
            auto decoded = fromNode(plist_array_get_item(node, i));
            if (!decoded)
                return std::nullopt;
            out.push_back(std::move(*decoded));
        }
        return out;
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        nlohmann::json out = s ? std::string(s) : std::string();
        std::free(s);
        return out;
    }
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return nlohmann::json(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Reverses the bit reinterpretation in toNode: a stored -1 comes back as the unsigned
        // maximum and is cast back to -1.
        return nlohmann::json(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return nlohmann::json(d);
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // A date becomes seconds as a double: 10 seconds and 500000 microseconds give 10.5.
        return nlohmann::json(sec + usec / 1e6);
    }
    case PLIST_DATA: {
        char* data = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        std::free(data);
        // Only empty data stands for null; data with any bytes cannot be told apart from real
        // binary content and makes the decode fail.
        if (length == 0)
            return nlohmann::json(nullptr);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// Returns nullopt when the field holds no bytes, meaning the operation has no such dictionary.
// Bytes that do not decode stop the process instead.
std::optional<nlohmann::json> decodeField(const RecordPtr& operation, const char* field, const char* what)
{
    const Value& v = operation->value(field);
    const Bytes* bytes = std::get_if<Bytes>(&v);
    if (!bytes)
        return std::nullopt;
    auto decoded = OperationQueueManager::decodeDictionary(*bytes);
    if (!decoded)
        die(std::string("CRITICAL: Error deserializing ") + what + ": not a property list of " + std::to_string(bytes->size())
            + " bytes");
    return decoded;
}

// Text for the diagnostic dump: the dictionary as compact JSON, or "(null)" when there is none.
std::string describe(const std::optional<nlohmann::json>& j) { return j ? j->dump() : "(null)"; }

// Reads an integer member, giving 0 when it is unset or holds another type.
std::int64_t intField(const RecordPtr& r, const char* field)
{
    const Value& v = r->value(field);
    if (auto i = std::get_if<std::int64_t>(&v))
        return *i;
    return 0;
}

// Holds the process-wide queue; a function-local static is created on first use, so no global
// constructor order matters.
std::unique_ptr<OperationQueueManager>& sharedSlot()
{
    static std::unique_ptr<OperationQueueManager> shared;
    return shared;
}

std::mutex& sharedMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

OperationQueueManager::OperationQueueManager(std::shared_ptr<PersistentStore> store)
    : context_(std::make_unique<ObjectContext>(std::move(store)))
{
    // Another process may queue into the same store: the number a new operation gets is settled
    // inside the write transaction that stores it (which holds the store's write lock), as one
    // past every number already stored, and never below the one this process offered. A trigger
    // of this connection alone: the stored file is not changed.
    const EntityDef& e = *Schema::instance().entity(Entity);
    // The numbering trigger and the index both name the store column behind the sequenceNumber
    // member, which may differ from the member name.
    const std::string& column = e.field("sequenceNumber")->column;
    try {
        context_->connection().exec("CREATE TEMP TRIGGER IF NOT EXISTS zorv_queue_numbering AFTER INSERT ON main." + e.table
                                    + " BEGIN UPDATE " + e.table + " SET " + column + " = max(NEW." + column
                                    + ", (SELECT ifnull(max(" + column + "), 0) FROM " + e.table
                                    + " WHERE Z_PK <> NEW.Z_PK) + 1) WHERE Z_PK = NEW.Z_PK; END");
    } catch (const std::exception& ex) {
        die(std::string("CRITICAL: cannot number queued operations: ") + ex.what());
    }
    // Operations are looked up by number several times each as a push sends them: without an
    // index every lookup read the whole queue, parameters and all. Stores made before it get it
    // here; one that cannot take it now (another program writing) is only slower.
    try {
        context_->connection().exec("CREATE INDEX IF NOT EXISTS " + e.table + "_" + column + "_INDEX ON " + e.table + " ("
                                    + column + ")");
    } catch (const std::exception& ex) {
        // A failed index is only logged; lookups by number still work, they just read the whole
        // table.
        logLine(std::string("Queue: no index of operation numbers yet: ") + ex.what());
    }
    // The counter starts at the highest number already stored (0 for an empty queue), so the first
    // number offered in this process is one past it.
    lastSequenceNumber_.store(endSequenceNumber(false));
}

OperationQueueManager* OperationQueueManager::sharedOperationQueueManager(std::shared_ptr<PersistentStore> store)
{
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    // The first call with a store creates the queue; calls without one, or after creation, only
    // return what the slot holds.
    if (!slot && store)
        slot = std::make_unique<OperationQueueManager>(std::move(store));
    return slot.get();
}

void OperationQueueManager::releaseShared()
{
    std::lock_guard lock(sharedMutex());
    sharedSlot().reset();
}

// Atomic pre-increment: concurrent callers each get a distinct number, one past the last handed
// out.
std::int64_t OperationQueueManager::sequenceNumber() { return ++lastSequenceNumber_; }

// The record is dereferenced and must not be null; its URI is stored so relatedEntityInContext can
// find it again in any context.
std::int64_t OperationQueueManager::queueOperation(int operationType, const std::optional<Json>& parameters,
                                                   const std::optional<Json>& undoParameters, const RecordPtr& record)
{
    std::lock_guard lock(mutex_);
    RecordPtr op = context_->insert(Entity);
    op->setValue("entityClass", record->entity().name);
    op->setValue("operationType", std::int64_t(operationType));
    // Only an offer: if another process stored a higher number, the trigger raises it during the
    // save.
    const std::int64_t number = sequenceNumber();
    op->setValue("sequenceNumber", number);
    op->setValue("status", std::int64_t(OperationPending));
    op->setValue("serverResponseType", std::int64_t(ServerResponseNone)); // the field's default; queries look for it
    auto encode = [&](const std::optional<Json>& dictionary, const char* field) {
        if (!dictionary)
            return;
        auto bytes = encodeDictionary(*dictionary);
        if (bytes.empty())
            die("CRITICAL: Error serializing parameters: cannot encode " + dictionary->dump());
        op->setValue(field, Bytes(bytes.begin(), bytes.end()));
    };
    // Parameters that are absent or not an object are stored as a dictionary holding only the id.
    Json stored = parameters && parameters->is_object() ? *parameters : Json::object();
    stored[OperationIdKey] = newOperationId();
    encode(stored, "parameters");
    encode(undoParameters, "undoParameters");
    op->setValue("relatedEntityId", record->uri());
    // The insert trigger runs inside this save, so the stored number may now differ from the one
    // offered.
    if (auto error = context_->save())
        die("CRITICAL: Unresolved error queueing operation: " + error->message);
    // Re-reads the record from the store so the member holds the number the trigger wrote, not the
    // offered one.
    context_->refresh(op, false);
    const std::int64_t numbered = intField(op, "sequenceNumber");
    if (numbered <= 0)
        die("CRITICAL: a queued operation was stored without its number");
    // Raises the counter to the stored number without ever lowering it; when another thread
    // already moved it higher the loop ends untouched, and a spurious compare_exchange_weak
    // failure just retries.
    std::int64_t last = lastSequenceNumber_.load();
    while (last < numbered && !lastSequenceNumber_.compare_exchange_weak(last, numbered)) {
    }
    return numbered;
}

std::int64_t OperationQueueManager::getFirstOperationSequenceNumber()
{
    std::lock_guard lock(mutex_);
    // Ascending sort with a one-row limit, so an empty queue gives 0.
    return endSequenceNumber(true);
}

RecordPtr OperationQueueManager::getOperation(std::int64_t number)
{
    std::lock_guard lock(mutex_);
    // Sorted by number with the rest of the queue; the first match, or nullptr when no operation
    // has that number.
    auto found = fetchOperations("sequenceNumber=%lld", {number});
    return found.empty() ? nullptr : found.front();
}

std::vector<RecordPtr> OperationQueueManager::getOperations()
{
    std::lock_guard lock(mutex_);
    return fetchOperations("", {});
}

std::vector<RecordPtr> OperationQueueManager::getOperationsByStatus(int status)
{
    std::lock_guard lock(mutex_);
    return fetchOperations("status=%d", {status});
}

std::vector<RecordPtr> OperationQueueManager::getOperationsByServerResponseType(int responseType)
{
    std::lock_guard lock(mutex_);
    return fetchOperations("serverResponseType=%d", {responseType});
}

std::vector<RecordPtr> OperationQueueManager::getOperationsForEntity(const RecordPtr& record)
{
    std::lock_guard lock(mutex_);
    return fetchOperations("relatedEntityId=%@", {record->uri()});
}

size_t OperationQueueManager::countQueuedOperations()
{
    std::lock_guard lock(mutex_);
    return countOperations("", {});
}

size_t OperationQueueManager::countQueuedOperationsForStatus(int status)
{
    std::lock_guard lock(mutex_);
    return countOperations("status=%d", {status});
}

size_t OperationQueueManager::countQueuedOperationsForServerResponseType(int responseType)
{
    std::lock_guard lock(mutex_);
    return countOperations("serverResponseType=%d", {responseType});
}

size_t OperationQueueManager::countQueuedOperationsForEntity(const RecordPtr& record)
{
    std::lock_guard lock(mutex_);
    return countOperations("relatedEntityId=%@", {record->uri()});
}

bool OperationQueueManager::setOperationStatus(std::int64_t number, int status)
{
    std::lock_guard lock(mutex_);
    // Calls getOperation while already holding the lock, which the re-entrant mutex allows.
    RecordPtr op = getOperation(number);
    if (!op)
        return false;
    op->setValue("status", std::int64_t(status));
    saveOrDie();
    return true;
}

bool OperationQueueManager::updateOperation(std::int64_t number, int status, const std::string& serverResponse,
                                            int responseType)
{
    std::lock_guard lock(mutex_);
    RecordPtr op = getOperation(number);
    if (!op)
        return false;
    op->setValue("status", std::int64_t(status));
    op->setValue("serverResponse", serverResponse);
    op->setValue("serverResponseType", std::int64_t(responseType));
    saveOrDie();
    return true;
}

void OperationQueueManager::dequeueOperation(const RecordPtr& operation) { dequeueOperations({operation}); }

// Each record is mapped to the queue's own context by its object ID before deletion, so records
// read elsewhere can be passed; null entries are skipped and one save covers the whole batch.
void OperationQueueManager::dequeueOperations(const std::vector<RecordPtr>& operations)
{
    std::lock_guard lock(mutex_);
    for (const auto& op : operations)
        if (op)
            context_->deleteObject(context_->objectWithID(op->objectID()));
    saveOrDie();
}

void OperationQueueManager::resetQueue()
{
    std::lock_guard lock(mutex_);
    // Drops the context's unsaved changes and cached records before fetching, so the delete works
    // from what is stored.
    context_->reset();
    for (const auto& op : fetchOperations("", {}))
        context_->deleteObject(op);
    saveOrDie();
    context_->reset();
    // With the table empty the next offer is 1, and the trigger also gives 1 because no other row
    // remains.
    lastSequenceNumber_.store(0);
}

std::string OperationQueueManager::operationsDump()
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& op : fetchOperations("", {})) {
        // Each block ends in a blank line; logOperations relies on that to split the dump.
        out += "---------------------------\nOperation #" + std::to_string(intField(op, "sequenceNumber")) + " ["
            + logName(static_cast<int>(intField(op, "operationType"))) + " " + op->string("entityClass").value_or("") + " "
            + op->string("relatedEntityId").value_or("") + " status:" + std::to_string(intField(op, "status"))
            + " serverResponseType:" + std::to_string(intField(op, "serverResponseType")) + "]\nParameters: "
            + describe(parameterDictionary(op)) + "\nUndo parameters: " + describe(undoParameterDictionary(op)) + "\n\n";
    }
    return out;
}

void OperationQueueManager::logOperations()
{
    std::lock_guard lock(mutex_);
    // Takes the re-entrant lock again so the dump and its logging form one run no other thread
    // interleaves.
    std::string dump = operationsDump();
    size_t start = 0;
    // Logs one block per operation, each ending in its blank line: "A\n\nB\n\n" becomes "A\n\n"
    // and "B\n\n"; a tail without a blank line is logged as it stands.
    while (start < dump.size()) {
        size_t end = dump.find("\n\n", start);
        end = end == std::string::npos ? dump.size() : end + 2;
        logLine(std::string_view(dump).substr(start, end - start));
        start = end;
    }
}

std::optional<nlohmann::json> OperationQueueManager::parameterDictionary(const RecordPtr& operation)
{
    auto stored = decodeField(operation, "parameters", "parameters");
    // Values that are not objects, or objects without an id, are returned exactly as decoded.
    if (!stored || !stored->is_object() || !stored->contains(OperationIdKey))
        return stored;
    stored->erase(OperationIdKey);
    // A dictionary that held only the id counts as no parameters, as queueOperation stores for
    // absent ones.
    if (stored->empty())
        return std::nullopt;
    return stored;
}

// Decodes the stored parameters afresh; empty when there are none or the id is missing or not a
// string.
std::string OperationQueueManager::operationId(const RecordPtr& operation)
{
    auto stored = decodeField(operation, "parameters", "parameters");
    if (!stored || !stored->is_object())
        return {};
    auto it = stored->find(OperationIdKey);
    return it != stored->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns an empty string when no operation has that number; an existing id is returned without
// writing anything.
std::string OperationQueueManager::ensureOperationId(std::int64_t number)
{
    std::lock_guard lock(mutex_);
    RecordPtr op = getOperation(number);
    if (!op)
        return {};
    std::string id = operationId(op);
    if (!id.empty())
        return id;
    auto stored = decodeField(op, "parameters", "parameters");
    // Keeps every stored parameter and adds only the id; stored parameters that are not an object
    // are replaced.
    Json dictionary = stored && stored->is_object() ? *stored : Json::object();
    id = newOperationId();
    dictionary[OperationIdKey] = id;
    auto bytes = encodeDictionary(dictionary);
    if (bytes.empty())
        die("CRITICAL: Error serializing parameters: cannot encode " + dictionary.dump());
    op->setValue("parameters", Bytes(bytes.begin(), bytes.end()));
    // Saved before returning, so the id the caller sends is the one on disk.
    saveOrDie();
    return id;
}

std::optional<nlohmann::json> OperationQueueManager::undoParameterDictionary(const RecordPtr& operation)
{
    return decodeField(operation, "undoParameters", "undo parameters");
}

RecordPtr OperationQueueManager::relatedEntityInContext(const RecordPtr& operation, ObjectContext& context)
{
    auto uri = operation->string("relatedEntityId");
    // Without a stored URI there is nothing to look up and the result is nullptr.
    return uri ? context.existingObjectWithURI(*uri) : nullptr;
}

bool OperationQueueManager::checkRelatedEntityValidity(const RecordPtr& operation, ObjectContext& context)
{
    return relatedEntityInContext(operation, context) != nullptr;
}

// Returns an empty vector when the library produces no output; callers treat that as a failure to
// serialize.
std::vector<std::uint8_t> OperationQueueManager::encodeDictionary(const Json& dictionary)
{
    PlistPtr node(toNode(dictionary));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bin, &length);
    std::vector<std::uint8_t> bytes;
    // The output buffer belongs to the library and is copied out before plist_to_bin_free releases
    // it.
    if (bin) {
        bytes.assign(bin, bin + length);
        plist_to_bin_free(bin);
    }
    return bytes;
}

std::optional<nlohmann::json> OperationQueueManager::decodeDictionary(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char Magic[] = "bplist00";
    // Anything shorter than 40 bytes or without the bplist00 header is refused before the parser
    // sees it.
    if (bytes.size() < 40 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != Magic)
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw)
        return std::nullopt;
    // Owns the parsed tree so it is freed after fromNode returns, whether or not the decode
    // succeeded.
    PlistPtr node(raw);
    return fromNode(raw);
}

// Names for the diagnostic dump, indexed by operation type; anything outside 0 to 7 gives "".
const char* OperationQueueManager::logName(int operationType)
{
    static const char* const names[] = {"Delete", "Create", "Update", "Archive", "UnArchive", "Start Clock", "Stop Clock",
                                        "Download Attachment"};
    return operationType >= 0 && operationType < 8 ? names[operationType] : "";
}

const char* OperationQueueManager::displayName(int operationType)
{
    // The names shown to the user: types 5 to 7 have none and give "", like an out-of-range type.
    static const char* const names[] = {"Delete", "Create", "Update", "Archive", "Unarchive", "", "", ""};
    return operationType >= 0 && operationType < 8 ? names[operationType] : "";
}

// Only the invalid-operation and communication-error answers have text; every other type gives "".
const char* OperationQueueManager::responseTypeText(int responseType)
{
    switch (responseType) {
    case ServerResponseInvalidOperation: return "Invalid operation";
    case ServerResponseCommunicationError: return "Communication error";
    default: return "";
    }
}

std::vector<RecordPtr> OperationQueueManager::fetchOperations(const std::string& predicate,
                                                               const std::vector<PredicateArg>& args)
{
    // Results come in ascending number order; getOperations and the dump pass an empty predicate
    // to match every operation.
    FetchRequest request(Entity, Predicate::parse(predicate, args), {{"sequenceNumber", true}});
    request.batchSize = BatchSize;
    return fetchOrDie(request);
}

std::vector<RecordPtr> OperationQueueManager::fetchOrDie(const FetchRequest& request)
{
    try {
        // Any exception from the context stops the process with the error logged.
        return context_->fetchAll(request);
    } catch (const std::exception& e) {
        die(std::string("Unresolved error ") + e.what() + ", fetching queued operations");
    }
}

std::int64_t OperationQueueManager::endSequenceNumber(bool lowest)
{
    // Ascending when lowest is true and descending otherwise, with a one-row limit, so only the
    // end record is read.
    FetchRequest end(Entity, {}, {{"sequenceNumber", lowest}});
    end.limit = 1;
    auto found = fetchOrDie(end);
    return found.empty() ? 0 : intField(found.front(), "sequenceNumber");
}

size_t OperationQueueManager::countOperations(const std::string& predicate, const std::vector<PredicateArg>& args)
{
    try {
        // Counts in the store with the same predicate forms as fetchOperations, without loading
        // records.
        return context_->count(FetchRequest(Entity, Predicate::parse(predicate, args)));
    } catch (const std::exception& e) {
        die(std::string("Unresolved error ") + e.what() + ", counting queued operations");
    }
}

void OperationQueueManager::saveOrDie()
{
    if (auto error = context_->save())
        die("Unresolved error queueing operation: " + error->message);
}

} // namespace zorv
