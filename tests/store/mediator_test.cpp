/*
 * Checks the Mediator base and MediatorFactory. It covers diffing field dictionaries, looking up
 * mediators by entity name, the create, update and delete paths with and without sync mode,
 * stopping the running entry's clock on delete, a save that fails under a held write lock, and the
 * identity helpers. SetUp puts a RecordingSink in place of the operation queue and records the
 * sender of every DataHasBeenUpdated notification. respond runs one mediator operation and returns
 * the single response it gives.
 */
#include "store_fixture.h"

#include "services/mediator.h"
#include "util/notifications.h"

using namespace zorv;
using namespace zorv::test;

namespace {

// One queued operation. uri is read from the record at queue time, so it shows which identity the
// record had then.
struct QueuedCall {
    int type;
    std::optional<Json> parameters, undo;
    std::string uri;
};

// Stands in for the operation queue: records what would be queued.
struct RecordingSink : OperationSink {
    std::vector<QueuedCall> calls;
    // Counts calls to sync, expected once per queued operation.
    int syncs = 0;
    void queueOperation(int type, const std::optional<Json>& p, const std::optional<Json>& u, const RecordPtr& r) override
    {
        calls.push_back({type, p, u, r->uri()});
    }
    void sync() override { ++syncs; }
};

class MediatorTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // The sink is installed after the base SetUp, so every operation in the test reports to
        // it.
        MediatorFactory::instance().setOperationSink(&sink);
        token = NotificationCenter::defaultCenter().addObserver(notifications::DataHasBeenUpdated, nullptr,
                                                                  [this](const Notification& n) { senders.push_back(n.sender); });
    }
    void TearDown() override
    {
        // The observer's lambda captures this, so it is removed before the fixture goes away.
        NotificationCenter::defaultCenter().removeObserver(token);
        StoreFixture::TearDown();
    }
    Json respond(std::function<void(ResponseProcessor)> op)
    {
        int calls = 0;
        Json answer;
        // Counts the responses and keeps the last one. The expectation below fails if the
        // operation responds more than once or not at all.
        op([&](const Json& r) {
            ++calls;
            answer = r;
        });
        EXPECT_EQ(calls, 1);
        return answer;
    }

    RecordingSink sink;
    std::vector<const void*> senders;
    NotificationCenter::Token token = 0;
};

} // namespace

TEST_F(MediatorTest, ChangeSetsCompareTexts)
{
    struct Case {
        Json initial, current, previous, changed;
    } cases[] = {
        {{{"name", "A"}, {"notes", ""}}, {{"name", "A"}}, Json::object(), Json::object()},
        {{{"name", "A"}}, {{"name", "B"}, {"code", "X"}}, {{"name", "A"}, {"code", ""}}, {{"name", "B"}, {"code", "X"}}},
        {{{"hours", "1.500000"}}, {{"hours", "1.500000"}}, Json::object(), Json::object()},
        {{{"name", "a"}}, {{"name", "A"}}, {{"name", "a"}}, {{"name", "A"}}},
        {{{"tags", "x, y"}}, Json::object(), {{"tags", "x, y"}}, {{"tags", ""}}},
    };
    for (const auto& c : cases) {
        Json previous, changed;
        // A key missing from one side counts as "". For example, in the first case notes ""
        // against an absent notes is no change. In the last case, tags "x, y" against an absent
        // tags is a change to "". Texts are compared exactly, so "a" and "A" differ.
        Mediator::processDictionaries(c.initial, c.current, previous, changed);
        EXPECT_EQ(previous, c.previous) << c.initial << " -> " << c.current;
        EXPECT_EQ(changed, c.changed) << c.initial << " -> " << c.current;
    }
}

TEST_F(MediatorTest, ServiceRegistry)
{
    auto& f = MediatorFactory::instance();
    EXPECT_EQ(f.getMediatorForEntityNamed("VariableIncome"), &f.derivedIncomeMediator());
    EXPECT_EQ(f.getMediatorForEntityNamed("Tag"), &f.tagMediator());
    // Lookup is by exact entity name: plurals, a different case, an empty name and entities
    // without a mediator all give null.
    for (const char* none : {"Person", "VariableIncomes", "TeamMember", "QueuedOperation", "tag", ""})
        EXPECT_EQ(f.getMediatorForEntityNamed(none), nullptr) << none;
    struct Row {
        Mediator* m;
        const char *list, *entity, *key, *relation;
    } rows[] = {
        {&f.tagMediator(), "tags", "Tag", "name", ""}, {&f.timeEntryMediator(), "time_cells", "TimeEntry", "key", "timeEntries"},
        {&f.derivedIncomeMediator(), "derivate_incomes", "VariableIncome", "key", "derivedIncomes"},
        {&f.attachmentInfoMediator(), "attachment_info", "AttachmentInfo", "key", "attachmentsInfo"},
        {&f.personCostsMediator(), "person_costs", "PersonCost", "key", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.m->importObjectName(), r.list);
        EXPECT_EQ(r.m->modelObjectName(), r.entity);
        EXPECT_EQ(r.m->keyFieldName(), r.key);
        EXPECT_EQ(r.m->entityNameForRelation(), r.relation);
    }
    EXPECT_EQ(f.tagMediator().findPredicate(), "(name IN %@)");
    EXPECT_EQ(f.persistantStoreId(), store->identifier());
}

TEST_F(MediatorTest, OfflineChangesSaveAndNotifyButQueueNothing)
{
    auto& clients = MediatorFactory::instance().clientMediator();
    auto draftContext = MediatorFactory::instance().newManagedObjectContext();
    auto draft = clients.createDraftLocalStoredObjectInContext(*draftContext);
    draft->setValue("name", std::string("Acme"));
    // Creating the entity without sync mode saves the draft and responds OK. The single
    // notification names the client mediator as its sender.
    EXPECT_EQ(respond([&](auto p) { clients.createEntity(draft, p); }), (Json{{"status", "OK"}}));
    EXPECT_EQ(senders, std::vector<const void*>{&clients});
    auto mine = Mediator::getDraftObjectForLocalStoredObject(draft, *main);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->string("name"), "Acme");
    // The record, copied into main, has a permanent ID after the save.
    EXPECT_FALSE(mine->objectID().isTemporary());

    auto edit = Mediator::getDraftObjectForLocalStoredObject(mine, *draftContext);
    edit->setValue("phone", std::string("555"));
    // The arguments are the changed fields and their previous values.
    EXPECT_EQ(respond([&](auto p) { clients.updateEntity(edit, {{"phone", "555"}}, {{"phone", ""}}, p); })["status"], "OK");
    EXPECT_EQ(mine->string("phone"), "555");

    EXPECT_EQ(respond([&](auto p) { clients.deleteEntity(mine, p); })["status"], "OK");
    // Outside sync mode the delete removes the record, and nothing is queued for any operation.
    EXPECT_EQ(main->count(FetchRequest("Client")), 0u);
    EXPECT_TRUE(sink.calls.empty());
    // One notification is sent for each of the three operations.
    EXPECT_EQ(senders.size(), 3u);
}

TEST_F(MediatorTest, SyncModeQueuesAfterTheSaveWithPermanentIdentity)
{
    syncMode = true;
    auto& clients = MediatorFactory::instance().clientMediator();
    auto record = make(*main, "Client", {{"name", std::string("Acme")}});
    ASSERT_FALSE(main->save());
    auto draftContext = MediatorFactory::instance().newManagedObjectContext();
    auto edit = Mediator::getDraftObjectForLocalStoredObject(record, *draftContext);
    edit->setValue("name", std::string("Acme Ltd"));
    EXPECT_EQ(respond([&](auto p) { clients.updateEntity(edit, {{"name", "Acme Ltd"}}, {{"name", "Acme"}}, p); })["status"], "OK");
    EXPECT_EQ(respond([&](auto p) { clients.deleteEntity(record, p); })["status"], "OK");

    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0].type, OperationUpdate);
    // The previous values given to updateEntity are queued as the undo data.
    EXPECT_EQ(sink.calls[0].undo, (Json{{"name", "Acme"}}));
    // The queued URI is the record's permanent one, since queueing follows the earlier save.
    EXPECT_EQ(sink.calls[0].uri, record->uri());
    EXPECT_EQ(sink.calls[1].type, OperationDelete);
    EXPECT_FALSE(sink.calls[1].parameters.has_value());
    EXPECT_EQ(sink.syncs, 2);
    // Kept, marked, until the service confirms; gone from every list at once.
    EXPECT_TRUE(record->boolValue("entityDeleted"));
    EXPECT_EQ(main->count(FetchRequest("Client")), 1u);
    // The record is still stored, but the mediator's list already leaves it out.
    EXPECT_EQ(clients.setupFetchController(nullptr)->count(), 0u);
}

TEST_F(MediatorTest, DeletingTheRunningEntryStopsTheClockFirst)
{
    auto& entries = MediatorFactory::instance().timeEntryMediator();
    auto running = main->insert("TimeEntry");
    auto other = main->insert("TimeEntry");
    ASSERT_FALSE(main->save());
    // Makes running the running entry, started at the given time.
    updateRunningTimeEntry(running->uri(), "2012-03-05 10:00:00");
    std::vector<std::string> order;
    auto t1 = NotificationCenter::defaultCenter().addObserver(notifications::ActiveTimeEntryHasChanged, nullptr, [&](const Notification&) {
        order.push_back(std::string("clock stopped, entry ") + (running->isValid() ? "present" : "gone"));
    });
    respond([&](auto p) { entries.deleteEntity(other, p); });
    // Deleting another entry leaves the clock alone.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(runningTimeEntryURI(), running->uri());
    respond([&](auto p) { entries.deleteEntity(running, p); });
    // The clock-change notification arrives while the entry still exists, so the clock is stopped
    // before the delete.
    EXPECT_EQ(order, std::vector<std::string>{"clock stopped, entry present"});
    EXPECT_EQ(runningTimeEntryURI(), std::nullopt);
    EXPECT_FALSE(SettingsStore::shared().contains("runningTimerStartDate"));
    NotificationCenter::defaultCenter().removeObserver(t1);
}

TEST_F(MediatorTest, AFailedSaveIsReportedAndQueuesNothing)
{
    syncMode = true;
    auto& tags = MediatorFactory::instance().tagMediator();
    auto tag = make(*main, "Tag", {{"name", std::string("t")}});
    ASSERT_FALSE(main->save());
    // Another connection holds the write lock for longer than the busy timeout allows.
    ObjectContext blocker(store);
    // This holds the store's write lock. respond returns only after the mediator has answered, so
    // the lock spans the whole delete.
    blocker.connection().exec("BEGIN IMMEDIATE");
    auto answer = respond([&](auto p) { tags.deleteEntity(tag, p); });
    blocker.connection().exec("ROLLBACK");
    EXPECT_EQ(answer["status"], "error");
    EXPECT_TRUE(sink.calls.empty());
    // The failed save leaves the deletion mark unsaved in main, and nothing is queued.
    EXPECT_TRUE(main->hasChanges()); // the mark waits for the next save
}

TEST_F(MediatorTest, IdentityHelpers)
{
    auto project = make(*main, "Project", {{"key", std::string("K1")}, {"name", std::string("P")}});
    ASSERT_FALSE(main->save());
    // The field name is the given name after the "x_coredata_id-" prefix.
    EXPECT_EQ(Mediator::getCoreDataFieldName("project_key"), "x_coredata_id-project_key");
    EXPECT_EQ(Mediator::getCoreDataID(project), project->uri());
    EXPECT_EQ(Mediator::getObjectByKey("K1", "Project", *main), project);
    // An unknown key gives null.
    EXPECT_EQ(Mediator::getObjectByKey("K2", "Project", *main), nullptr);
    EXPECT_EQ(Mediator::getCoreDataEntityWithCoreDataId(project->uri(), *main), project);
    EXPECT_TRUE(Mediator::entityIsValid(project));
    main->deleteObject(project);
    ASSERT_FALSE(main->save());
    EXPECT_FALSE(Mediator::entityIsValid(project));
    // Once the delete is saved, the record is invalid and its URI no longer resolves.
    EXPECT_EQ(Mediator::getCoreDataEntityWithCoreDataId(project->uri(), *main), nullptr);
    // An entity without wire records or lists: the base operations refuse loudly.
    Mediator bare(*main, {"", "Person"});
    EXPECT_THROW(bare.convertToDictionary(project), std::logic_error);
    EXPECT_THROW(bare.setupFetchController(nullptr), std::logic_error);
    // Unlike the two calls above, asking for a sorted list returns null instead of throwing.
    EXPECT_EQ(bare.fetchControllerForSort(0, nullptr), nullptr);
}
