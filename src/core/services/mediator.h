#pragma once

#include "store/context.h"
#include "store/live_list.h"
#include "services/validator.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

using Json = nlohmann::json;
// Receives the local outcome of a change operation: {"status": "OK"}, or on a failed save
// {"status": "error", "reason_fmt": ...}.
using ResponseProcessor = std::function<void(const Json&)>;

// Operation types of the queue.
enum OperationType { OperationDelete = 0, OperationCreate = 1, OperationUpdate = 2, OperationArchive = 3,
                     OperationUnArchive = 4, OperationStartClock = 5, OperationStopClock = 6,
                     OperationDownloadAttachment = 7 };

// Where the entity services hand the operations they record in sync mode.
class OperationSink {
public:
    virtual ~OperationSink() = default;
    virtual void queueOperation(int operationType, const std::optional<Json>& parameters,
                                const std::optional<Json>& undoParameters, const RecordPtr& record) = 0;
    virtual void sync() {}
    // How many queued operations name the record (a reference still waiting for its Create).
    virtual size_t countQueuedOperationsForEntity(const RecordPtr&) { return 0; }
};

// One query of a live list: predicate, order, sections and batch size.
struct LiveListQuery {
    std::string predicate;
    std::vector<PredicateArg> arguments;
    std::vector<SortDescriptor> sort;
    std::string sectionKeyPath;
    size_t batchSize = 20;
    std::string cacheName;
    std::vector<std::string> prefetch;
};

// The entity service of one entity kind: fetching, the three change operations on the local
// side, change sets, drafts, saving and merging.
class Mediator {
public:
    struct Config {
        std::string importObjectName;
        std::string modelObjectName;
        std::string keyFieldName = "key";
        std::string findPredicate = "(key IN %@)";
        std::string entityNameForRelation;
    };

    Mediator(ObjectContext& context, Config config);
    virtual ~Mediator() = default;
    Mediator(const Mediator&) = delete;
    Mediator& operator=(const Mediator&) = delete;

    ObjectContext& managedObjectContext() const { return *context_; }
    void setManagedObjectContext(ObjectContext& context) { context_ = &context; }
    const std::string& importObjectName() const { return config_.importObjectName; }
    const std::string& modelObjectName() const { return config_.modelObjectName; }
    const std::string& keyFieldName() const { return config_.keyFieldName; }
    const std::string& findPredicate() const { return config_.findPredicate; }
    const std::string& entityNameForRelation() const { return config_.entityNameForRelation; }
    Validator& validator() const { return *validator_; }

    // ---- Fetching (on the service's own entity, in its context)
    // The general form: a snapshot grouped into sections by the section key.
    std::unique_ptr<LiveList> performFetch(const Predicate& predicate, const std::vector<std::string>& prefetch,
                                           const std::string& sectionKeyPath, const std::vector<SortDescriptor>& sort,
                                           bool returnsObjectsAsFaults = true);
    FetchResult performFetchWithPredicate(const Predicate& predicate, bool returnsObjectsAsFaults = true);
    FetchResult performFetchWithPredicate(const Predicate& predicate, const std::vector<std::string>& prefetch,
                                          bool returnsObjectsAsFaults);
    FetchResult performFetchWithPredicate(const Predicate& predicate, const std::vector<SortDescriptor>& sort,
                                          bool returnsObjectsAsFaults = true);
    // Ordered by the folded name (case and accents aside), then the name, then the key field.
    FetchResult performFetchByName(const Predicate& predicate, const std::vector<std::string>& prefetch = {});
    static std::string stringToSearchTerm(std::string_view text);
    FetchResult performSearchFetch(std::string_view text, const std::string& originalQuery = {});
    size_t countEntitiesForPredicate(const Predicate& predicate);

    // ---- Live lists
    virtual std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer);
    // The list of getQueryForSortType; none for a sort type without one.
    virtual std::unique_ptr<LiveList> fetchControllerForSort(int sortType, LiveListObserver* observer);
    virtual std::optional<LiveListQuery> getQueryForSortType(int sortType) const;

    // ---- Records and drafts
    RecordPtr createDraftLocalStoredObjectInContext(ObjectContext& context) const;
    static RecordPtr getDraftObjectForLocalStoredObject(const RecordPtr& record, ObjectContext& context);
    static bool entityIsValid(const RecordPtr& record);
    virtual std::string getIDForObject(const RecordPtr& record) const;

    // ---- Identity
    static std::string getCoreDataID(const RecordPtr& record);
    static std::string getCoreDataFieldName(std::string_view name);
    static RecordPtr getCoreDataEntityWithCoreDataId(std::string_view uri, ObjectContext& context);
    static RecordPtr entityInContext(ObjectContext& context, std::string_view uri);
    static RecordPtr getObjectByKey(const std::string& key, const std::string& entityName, ObjectContext& context);

    // ---- Change operations
    void createEntity(const RecordPtr& record, const ResponseProcessor& processor);
    virtual void createEntity(const RecordPtr& record, const std::optional<Json>& extraParameters,
                              const ResponseProcessor& processor);
    virtual void updateEntity(const RecordPtr& record, const Json& values, const Json& previousValues,
                              const ResponseProcessor& processor);
    virtual void deleteEntity(const RecordPtr& record, const ResponseProcessor& processor);
    static void processDictionaries(const Json& initialValues, const Json& currentValues, Json& previousValuesOutput,
                                    Json& changedValuesOutput);

    // ---- Saving and merging
    // Saves the context; on failure logs it, leaves store and context as they were and returns the reason.
    std::optional<std::string> saveContext(ObjectContext& context);
    void managedContextDidSave(const ChangeList& changes);
    void enqueueCommand(int operationType, const std::optional<Json>& parameters, const std::optional<Json>& undoParameters,
                        const RecordPtr& record);
    virtual void refreshRelatedEntities(const RecordPtr& record);

    // ---- Wire records (the entity's WireRecords where it has them)
    virtual Json convertToDictionary(const RecordPtr& record);
    virtual Json serialize(const RecordPtr& record);
    virtual Json addKeysOnUpdate(const RecordPtr& record, const Json& dict);
    virtual void conditionalUpdateLocalStoredObject(const RecordPtr& record, const Json& undo);

protected:
    [[noreturn]] void mustOverride(const char* operation) const;
    // The first step of a create or an update: reload, refresh the linked records, save. On a
    // failed save the caller is answered with the error and false is returned.
    bool saveEdited(const RecordPtr& record, const ResponseProcessor& processor);
    std::unique_ptr<LiveList> makeLiveList(const LiveListQuery& query, LiveListObserver* observer);
    void refreshLinks(const RecordPtr& record, std::initializer_list<const char*> toOneLinks, bool tags);

    ObjectContext* context_;
    Config config_;
    std::unique_ptr<Validator> validator_;
};

class TaggedEntityMediator : public Mediator {
public:
    using Mediator::Mediator;
    size_t countTaggedWith(const RecordPtr& tag);
    void refreshRelatedEntities(const RecordPtr& record) override;
};

class TaskMediator : public TaggedEntityMediator {
public:
    explicit TaskMediator(ObjectContext& context);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
    std::optional<LiveListQuery> getQueryForSortType(int sortType) const override;
    void refreshRelatedEntities(const RecordPtr& record) override;
};

class ProjectMediator : public TaggedEntityMediator {
public:
    explicit ProjectMediator(ObjectContext& context);
    // Sets the course's archived state and saves; in sync mode also queues the change.
    void archiveProject(const RecordPtr& course, const ResponseProcessor& processor);
    void unarchiveProject(const RecordPtr& course, const ResponseProcessor& processor);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
    std::optional<LiveListQuery> getQueryForSortType(int sortType) const override;
    void refreshRelatedEntities(const RecordPtr& record) override;
};

class ClientMediator : public TaggedEntityMediator {
public:
    explicit ClientMediator(ObjectContext& context);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
};

// Entities that belong to a course and a task.
class ProjectTaskRelatedEntityMediator : public TaggedEntityMediator {
public:
    ProjectTaskRelatedEntityMediator(ObjectContext& context, Config config, std::string datedCacheBase,
                                     std::vector<SortDescriptor> datedSort);
    // The dated list: start and end days are optional, each bound inclusive.
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer, std::optional<Date> start, std::optional<Date> end);
    LiveListQuery datedQuery(std::optional<Date> start, std::optional<Date> end) const;
    void refreshRelatedEntities(const RecordPtr& record) override;

private:
    std::string datedCacheBase_;
    std::vector<SortDescriptor> datedSort_;
};

class TimeEntryMediator : public ProjectTaskRelatedEntityMediator {
public:
    explicit TimeEntryMediator(ObjectContext& context);
    void deleteEntity(const RecordPtr& record, const ResponseProcessor& processor) override;
};

class ExpenseMediator : public ProjectTaskRelatedEntityMediator {
public:
    explicit ExpenseMediator(ObjectContext& context);
};

class LogEventMediator : public ProjectTaskRelatedEntityMediator {
public:
    explicit LogEventMediator(ObjectContext& context);
};

// Entities that belong to a course and optionally a task and a client; lists are not dated.
class ProjectTaskClientRelatedEntityMediator : public ProjectTaskRelatedEntityMediator {
public:
    ProjectTaskClientRelatedEntityMediator(ObjectContext& context, Config config, LiveListQuery list);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
    void refreshRelatedEntities(const RecordPtr& record) override;

private:
    LiveListQuery list_;
};

class FixedIncomeMediator : public ProjectTaskClientRelatedEntityMediator {
public:
    explicit FixedIncomeMediator(ObjectContext& context);
};

class DerivedIncomeMediator : public ProjectTaskClientRelatedEntityMediator {
public:
    explicit DerivedIncomeMediator(ObjectContext& context);
};

class AttachmentInfoMediator : public ProjectTaskClientRelatedEntityMediator {
public:
    explicit AttachmentInfoMediator(ObjectContext& context);
    void refreshRelatedEntities(const RecordPtr& record) override;
};

// The service keeps no tag records of its own: a tag travels by name in its records' "tags".
// Making one is therefore local; renaming one is sent as an edit of each record that carries it.
class TagMediator : public Mediator {
public:
    explicit TagMediator(ObjectContext& context);
    std::string getIDForObject(const RecordPtr& record) const override;
    using Mediator::createEntity;
    void createEntity(const RecordPtr& record, const std::optional<Json>& extraParameters,
                      const ResponseProcessor& processor) override;
    void updateEntity(const RecordPtr& record, const Json& values, const Json& previousValues,
                      const ResponseProcessor& processor) override;
    // Queues for every live record carrying the tag an Update of its "tags" (undo: the same with
    // the previous name); answers how many were queued. Starts no push.
    static size_t queueUpdatesOfTaggedRecords(const RecordPtr& tag, const std::string& previousName);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
    void refreshRelatedEntities(const RecordPtr&) override {}
};

class PersonCostsMediator : public Mediator {
public:
    explicit PersonCostsMediator(ObjectContext& context);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
};

class TaxRateMediator : public Mediator {
public:
    explicit TaxRateMediator(ObjectContext& context);
    std::unique_ptr<LiveList> setupFetchController(LiveListObserver* observer) override;
};

} // namespace zorv
