#pragma once

#include "store/database.h"
#include "store/predicate.h"
#include "store/record.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv {

struct SortDescriptor {
    std::string keyPath;
    bool ascending = true;
};

struct FetchRequest {
    std::string entity;
    Predicate predicate;
    std::vector<SortDescriptor> sort;
    size_t offset = 0;
    size_t limit = 0; // 0: no limit
    size_t batchSize = 0; // 0: load every record at once
    bool returnsObjectsAsFaults = true;
    std::vector<std::string> prefetch; // to-one links loaded with each batch

    FetchRequest() = default;
    explicit FetchRequest(std::string e, Predicate p = {}, std::vector<SortDescriptor> s = {})
        : entity(std::move(e)), predicate(std::move(p)), sort(std::move(s)) {}
};

// What one save changed, handed to other contexts for merging.
struct ChangeList {
    std::vector<ObjectID> inserted;
    std::vector<ObjectID> updated;
    std::vector<ObjectID> deleted;
    std::string storeIdentifier;
    bool empty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
};

struct SaveError {
    std::string message;
};

// The records of a fetch, in order. Records are loaded batch by batch as they are read, so a
// long result holds little more than its identities.
class FetchResult {
public:
    FetchResult() = default;
    FetchResult(ObjectContext* context, std::vector<ObjectID> ids, size_t batchSize, std::vector<std::string> prefetch);
    FetchResult(ObjectContext* context, std::vector<RecordPtr> records);

    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    RecordPtr at(size_t index);
    RecordPtr operator[](size_t index) { return at(index); }
    const std::vector<ObjectID>& ids() const { return ids_; }
    std::vector<RecordPtr> all();

private:
    friend class ObjectContext;
    ObjectContext* context_ = nullptr;
    std::vector<ObjectID> ids_;
    std::vector<RecordPtr> held_; // fully loaded results
    std::vector<RecordPtr> window_;
    std::vector<RecordPtr> windowLinked_; // prefetched links, held with their batch
    size_t windowStart_ = 0;
    size_t batchSize_ = 0;
    std::vector<std::string> prefetch_;
};

// An in-memory working set over the store with its own SQLite connection. Not thread-safe:
// a context belongs to one thread at a time (lock/unlock for the shared main context).
class ObjectContext {
public:
    explicit ObjectContext(std::shared_ptr<PersistentStore> store);
    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    const std::shared_ptr<PersistentStore>& store() const { return store_; }
    Connection& connection() { return *connection_; }

    RecordPtr insert(std::string_view entity);
    FetchResult fetch(const FetchRequest& request);
    std::vector<RecordPtr> fetchAll(const FetchRequest& request) { return fetch(request).all(); }
    // Identities and the values at the given key paths of every match, in order; nothing loaded.
    std::vector<ObjectID> fetchIDs(const FetchRequest& request);
    size_t count(const FetchRequest& request);
    // Identities of the matches, in order, each with the values at the given key paths.
    std::vector<std::pair<ObjectID, std::vector<Value>>> fetchIDsAndValues(const FetchRequest& request,
                                                                           const std::vector<std::string>& keyPaths);
    // The same, handed over row by row without keeping them. `expect`, when given, may be told
    // the number of rows before the first one.
    void visitIDsAndValues(const FetchRequest& request, const std::vector<std::string>& keyPaths,
                           const std::function<void(const ObjectID&, const std::vector<Value>&)>& visit,
                           const std::function<void(size_t)>& expect = {});

    // The record with that identity, as a fault; no store access.
    RecordPtr objectWithID(const ObjectID& id);
    RecordPtr objectWithURI(std::string_view uri);
    // The record when it exists in the store (or was inserted here), loaded; nullptr otherwise.
    RecordPtr existingObjectWithID(const ObjectID& id);
    RecordPtr existingObjectWithURI(std::string_view uri);

    // Reloads the record's fields from the store. With merge, its unsaved changes are kept.
    void refresh(const RecordPtr& record, bool merge);
    void deleteObject(const RecordPtr& record);

    bool hasChanges() const;
    // Writes every insertion, change and deletion in one transaction. On failure nothing is
    // written, the context keeps its changes, and the error is returned.
    std::optional<SaveError> save();
    void rollback();
    // Brings records changed by another context's save up to date here.
    void mergeChanges(const ChangeList& changes);
    // Whether another connection (another context, another process) committed to the store since
    // the last look. One PRAGMA on this context's connection: cheap enough to ask every second.
    bool storeChangedElsewhere();
    // After commits of other connections that nobody merged here (another process writing the
    // store): every loaded record is read again, unsaved changes kept, and the change observers
    // run with the records whose stored values or links changed as updated and those gone as
    // deleted; the live lists then fetch again and report their real row changes. Does nothing
    // and returns false when nobody else committed since the last look.
    bool mergeChangesFromStore();
    void reset();

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool tryLock() { return mutex_.try_lock(); }
    std::recursive_mutex& mutex() { return mutex_; }

    using Token = std::uint64_t;
    // Called after each successful save of this context, with what it wrote.
    Token addDidSaveObserver(std::function<void(const ChangeList&)> fn);
    // Called after each save or merge that changed records of this context (live lists).
    Token addChangeObserver(std::function<void(const ChangeList&)> fn);
    void removeObserver(Token token);

    // Used by records.
    void loadRecord(Record& record);
    void loadRecords(const std::vector<RecordPtr>& records);
    std::set<ObjectID> loadToMany(Record& record, const LinkDef& link);
    void recordChanged(Record& record);
    void joinChanged(const LinkDef& link, const ObjectID& self, const ObjectID& other, bool added);
    RecordPtr registered(const ObjectID& id) const;

private:
    friend class Record;
    struct Compiled;
    Compiled compile(const EntityDef& entity, const Predicate& predicate, const std::vector<SortDescriptor>& sort,
                     const std::vector<std::string>& extraColumns) const;
    bool pendingChangesAffect(const EntityDef& entity, const Predicate& predicate,
                              const std::vector<SortDescriptor>& sort) const;
    std::vector<ObjectID> fetchIDsMerged(const EntityDef& entity, const FetchRequest& request);
    // Loads the links at the paths of every held record and keeps them with the result.
    FetchResult prefetched(FetchResult result, const std::vector<std::string>& paths);
    RecordPtr registerRecord(const ObjectID& id);
    void forgetRemoved(const ObjectID& id);
    void dropToManyCaches();
    void notify(std::map<Token, std::function<void(const ChangeList&)>>& observers, const ChangeList& changes);

    std::shared_ptr<PersistentStore> store_;
    std::unique_ptr<Connection> connection_;
    mutable std::recursive_mutex mutex_;
    std::unordered_map<ObjectID, std::weak_ptr<Record>, ObjectIDHash> registry_;
    size_t registryCleanAt_ = 1024;
    std::map<ObjectID, RecordPtr> changed_; // inserted, updated or deleted, kept alive until saved
    // Pending join-table rows: (join table, first-entity pk or temp, second) -> added?
    struct JoinKey {
        std::string table;
        ObjectID first;
        ObjectID second;
        auto operator<=>(const JoinKey&) const = default;
    };
    std::map<JoinKey, bool> joinChanges_;
    std::map<Token, std::function<void(const ChangeList&)>> didSaveObservers_;
    std::map<Token, std::function<void(const ChangeList&)>> changeObservers_;
    Token nextToken_ = 1;
    std::int64_t dataVersion_ = 0;
};

// RAII lock of a context.
class ContextLock {
public:
    explicit ContextLock(ObjectContext& c) : lock_(c.mutex()) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

} // namespace zorv
