/*
 * End-to-end tests of SyncManager pushing the local operation queue to the project's service and
 * pulling the service's changes back into the store. SyncTest signs in, installs the manager and
 * counts the SyncStarted and SyncCompleted notifications. Its helpers create and edit records
 * through the entity mediators, as the screens do. Other helpers read or change the service's data
 * with direct requests, standing in for another device. Most tests make a change, wait in settle()
 * for the push to end, then compare the queue, the local store and the service's lists.
 */
#include "service_fixture.h"

#include "services/importer.h"
#include "sync/sync_manager.h"

#include <functional>

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

// The entity services in sync mode over a scratch store, their queue pushed to the project's own
// service by a signed-in sync manager.
class SyncTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        if (IsSkipped())
            return;
        syncMode = true;
        queue = std::make_unique<OperationQueueManager>(store);
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside(path));
        // Sign-in goes through the manager's own HTTP client, so its session cookie is the one
        // that pushes send.
        ASSERT_TRUE(signIn(manager->http()));
        manager->install();
        // The handles are kept so TearDown can remove both observers; the callbacks capture this.
        observers.emplace_back(center(), center().addObserver(notifications::SyncStarted, nullptr, [this](const Notification&) { ++started; }));
        observers.emplace_back(center(), center().addObserver(notifications::SyncCompleted, nullptr, [this](const Notification&) { ++completed; }));
    }

    void TearDown() override
    {
        // The observers go first, then the manager before the queue it was built from.
        observers.clear();
        manager.reset();
        queue.reset();
        ServiceFixture::TearDown();
    }

    static NotificationCenter& center() { return NotificationCenter::defaultCenter(); }

    MediatorFactory& services() { return MediatorFactory::instance(); }

    // Waits for the running push, if any, to end.
    void settle() { ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress(); })); }

    RecordPtr create(Mediator& mediator, const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        auto record = make(*main, entity, fields);
        // In sync mode createEntity queues a Create and, when the network is available, starts a
        // push.
        mediator.createEntity(record, {});
        return record;
    }

    void update(Mediator& mediator, const RecordPtr& record, const char* field, const std::string& member,
                const std::string& value)
    {
        // The change is made on a draft in a separate context. The new and old member values
        // become the operation's parameters and undo parameters, and the main context's record is
        // then refreshed so the test reads the saved value.
        auto draftContext = services().newManagedObjectContext();
        auto edit = Mediator::getDraftObjectForLocalStoredObject(record, *draftContext);
        std::string previous = edit->string(field).value_or("");
        edit->setValue(field, value);
        mediator.updateEntity(edit, Json {{member, value}}, Json {{member, previous}}, {});
        ContextLock lock(*main);
        main->refresh(record, false);
    }

    // An edit as the screens make it: the change set of the wire records before and after.
    void edit(Mediator& mediator, const RecordPtr& record, const std::function<void(ObjectContext&, const RecordPtr&)>& change)
    {
        auto draftContext = services().newManagedObjectContext();
        auto draft = Mediator::getDraftObjectForLocalStoredObject(record, *draftContext);
        const Json initial = mediator.convertToDictionary(draft);
        change(*draftContext, draft);
        Json previous, changed;
        // Both snapshots are taken from the draft, before and after the change, so only the
        // members that changed become parameters and undo parameters.
        Mediator::processDictionaries(initial, mediator.convertToDictionary(draft), previous, changed);
        mediator.updateEntity(draft, changed, previous, {});
        ContextLock lock(*main);
        main->refresh(record, false);
    }

    // The service's records of a list, by key.
    std::vector<Json> serviceList(const std::string& service)
    {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + "/" + service + "/list";
        request->body = "&lang=en";
        Json body = Json::parse(send(manager->http(), request).body, nullptr, false);
        // A malformed answer, or one without the list, gives an empty vector.
        return body.is_object() && body.contains(service) ? body.at(service).get<std::vector<Json>>() : std::vector<Json> {};
    }

    // The service's records of a list, deleted ones included, by name.
    std::map<std::string, Json> serviceRecords(const std::string& service, const char* listName)
    {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + "/" + service + "/list";
        request->body = "&lang=en&include_deleted=true";
        HttpAnswer a = send(manager->http(), request);
        Json body = Json::parse(a.body, nullptr, false);
        std::map<std::string, Json> out;
        if (body.is_object() && body.contains(listName))
            for (const auto& r : body.at(listName))
                out[r.value("name", "")] = r;
        return out;
    }

    // A change made on the service by another device.
    Json serviceCall(const std::string& path, const Json& fields)
    {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + path;
        request->body = "&lang=en";
        for (const auto& [k, v] : fields.items())
            request->body += "&" + k + "=" + NetworkRequestFactory::escape(v.get<std::string>());
        HttpAnswer a = send(manager->http(), request);
        return Json::parse(a.body, nullptr, false);
    }

    std::vector<RecordPtr> local(const std::string& entity)
    {
        ContextLock lock(*main);
        return main->fetchAll(FetchRequest(entity));
    }

    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
    std::vector<ObserverHandle> observers;
    int started = 0, completed = 0;
};

} // namespace

TEST_F(SyncTest, LocalChangesReachTheServiceInOrderAndLeaveTheQueue)
{
    auto& clients = services().clientMediator();
    auto& courses = services().projectMediator();
    auto& tasks = services().taskMediator();
    auto client = create(clients, "Client", {{"name", std::string("Acme School")}});
    auto course = create(courses, "Project", {{"name", std::string("Maths")}});
    auto task = make(*main, "Task", {{"name", std::string("Homework")}});
    task->setLink("relatedProject", course);
    tasks.createEntity(task, {});
    // The task names its course, still waiting for its key, by the temporary entry only.
    auto taskOps = queue->getOperationsForEntity(task);
    ASSERT_EQ(taskOps.size(), 1u);
    auto params = OperationQueueManager::parameterDictionary(taskOps.front()).value_or(Json::object());
    // The course has no key yet, so the task's parameters carry the course's URI under the
    // prefixed member; the push turns it into project_key once the course's key arrives.
    EXPECT_EQ(params.value("x_coredata_id-project_key", ""), course->uri()) << params.dump();
    EXPECT_FALSE(params.contains("project_name")) << params.dump();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();

    auto serverCourses = serviceRecords("projects", "projects");
    ASSERT_TRUE(serverCourses.count("Maths"));
    const std::string courseKey = serverCourses["Maths"].value("key", "");
    EXPECT_EQ(course->string("key").value_or(""), courseKey);
    auto serverTasks = serviceRecords("tasks", "tasks");
    ASSERT_TRUE(serverTasks.count("Homework"));
    // The task reached the service with the course's real key.
    EXPECT_EQ(serverTasks["Homework"].value("project_key", ""), courseKey);
    EXPECT_EQ(task->string("key").value_or(""), serverTasks["Homework"].value("key", ""));
    EXPECT_TRUE(serviceRecords("clients", "clients").count("Acme School"));
    EXPECT_EQ(local("Project").size(), 1u); // the answers merged into the records, no copies

    // Each update queues an Update carrying the new and old name; the delete is queued after the
    // first push has ended.
    update(courses, course, "name", "name", "Algebra");
    update(clients, client, "name", "name", "Acme College");
    settle();
    clients.deleteEntity(client, {});
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    serverCourses = serviceRecords("projects", "projects");
    EXPECT_TRUE(serverCourses.count("Algebra"));
    EXPECT_FALSE(serverCourses.count("Maths"));
    auto serverClients = serviceRecords("clients", "clients");
    ASSERT_TRUE(serverClients.count("Acme College"));
    // The service keeps the deleted client as a record marked deleted, which is visible only with
    // include_deleted.
    EXPECT_TRUE(isImportedObjectDeleted(serverClients["Acme College"]));
    EXPECT_TRUE(local("Client").empty()); // removed once the service confirmed
    EXPECT_GE(started, 1);
    // Every push that started also finished.
    EXPECT_EQ(started, completed);
}

TEST_F(SyncTest, ARefusedOperationBlocksTheQueueUntilRetriedOrReverted)
{
    auto& courses = services().projectMediator();
    auto& clients = services().clientMediator();
    // Another device already has a course of that name: the service refuses the duplicate.
    Json other = serviceCall("/projects/create", {{"name", "Maths"}});
    ASSERT_EQ(other.value("status", ""), "OK") << other.dump();
    auto course = create(courses, "Project", {{"name", std::string("Maths")}});
    settle();
    // The refused create is the only error, and the service's answer, which contains ERROR, is
    // stored on the operation.
    auto errors = manager->syncOperationErrors();
    ASSERT_EQ(errors.size(), 1u) << queue->operationsDump();
    const std::int64_t refused = errors.front()->integer("sequenceNumber").value_or(0);
    EXPECT_NE(errors.front()->string("serverResponse").value_or("").find("ERROR"), std::string::npos);
    EXPECT_FALSE(manager->queueHasNoPendingOperations());

    // Later changes wait behind it, push after push.
    create(clients, "Client", {{"name", std::string("Acme")}});
    settle();
    manager->sync();
    settle();
    // The client's create stays behind the refused course, and the second push did not send it
    // either.
    EXPECT_EQ(queue->countQueuedOperations(), 2u);
    EXPECT_FALSE(serviceRecords("clients", "clients").count("Acme"));

    // Once the other course is gone, a retry goes through and the queue drains.
    serviceCall("/projects/delete", {{"key", other.value("key", "")}});
    // Retrying resends the refused operation; once it succeeds, the push goes on with the client.
    manager->retryOperation(refused);
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_FALSE(course->string("key").value_or("").empty());
    EXPECT_TRUE(serviceRecords("clients", "clients").count("Acme"));
}

TEST_F(SyncTest, RevertingUndoesTheLocalChangeAndFreesTheQueue)
{
    auto& courses = services().projectMediator();
    auto& tasks = services().taskMediator();
    serviceCall("/projects/create", {{"name", "Maths"}});
    // A refused course with a task of its own: the revert removes both.
    auto course = create(courses, "Project", {{"name", std::string("Maths")}});
    settle();
    auto task = make(*main, "Task", {{"name", std::string("Homework")}});
    task->setLink("relatedProject", course);
    tasks.createEntity(task, {});
    settle();
    auto errors = manager->syncOperationErrors();
    ASSERT_EQ(errors.size(), 1u);
    // Reverting a refused create removes the course locally, and the task goes with it.
    EXPECT_TRUE(manager->revertOperation(errors.front()->integer("sequenceNumber").value_or(0)));
    settle();
    EXPECT_TRUE(local("Project").empty());
    EXPECT_TRUE(local("Task").empty());
    // The task's operation lost its record and was dropped by the push.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();

    // A refused delete: the revert only clears the mark.
    auto kept = create(courses, "Project", {{"name", std::string("Physics")}});
    settle();
    ASSERT_FALSE(kept->string("key").value_or("").empty());
    // Time reported on the course elsewhere makes the service refuse its deletion.
    serviceCall("/time_cells/create",
                {{"project_key", kept->string("key").value_or("")}, {"date", "2026-03-02"}, {"hours", "1"}});
    courses.deleteEntity(kept, {});
    settle();
    errors = manager->syncOperationErrors();
    // The delete's operation is the only one left for that course.
    auto failed = queue->getOperationsForEntity(kept);
    ASSERT_EQ(failed.size(), 1u) << queue->operationsDump();
    EXPECT_TRUE(manager->revertOperation(failed.front()->integer("sequenceNumber").value_or(0)));
    settle();
    // The deletion mark is cleared, and the course stays in the store.
    EXPECT_FALSE(kept->boolValue("entityDeleted"));
    EXPECT_EQ(queue->countQueuedOperations(), 0u);

    // A refused update: the revert puts the previous values back.
    auto history = create(courses, "Project", {{"name", std::string("History")}});
    settle();
    serviceCall("/projects/create", {{"name", "Geography"}});
    // Renaming to a name the service already has makes it refuse the update.
    update(courses, history, "name", "name", "Geography");
    settle();
    failed = queue->getOperationsForEntity(history);
    ASSERT_EQ(failed.size(), 1u) << queue->operationsDump();
    EXPECT_TRUE(manager->revertOperation(failed.front()->integer("sequenceNumber").value_or(0)));
    settle();
    // The undo parameters put the old name back.
    EXPECT_EQ(history->string("name").value_or(""), "History");
}

TEST_F(SyncTest, LostSignInIsACommunicationErrorSentAgainByTheNextPush)
{
    int signInRequests = 0;
    manager->setSignInLostHandler([&] { ++signInRequests; });
    // Without cookies the service does not accept the request. The answer is stored as a
    // communication error with the text "Authentication error", and the sign-in handler runs once.
    manager->http().clearCookies();
    auto course = create(services().projectMediator(), "Project", {{"name", std::string("Maths")}});
    settle();
    auto ops = queue->getOperationsByServerResponseType(ServerResponseCommunicationError);
    ASSERT_EQ(ops.size(), 1u) << queue->operationsDump();
    EXPECT_EQ(ops.front()->string("serverResponse").value_or(""), "Authentication error");
    EXPECT_EQ(signInRequests, 1);
    // A communication error is not listed among the refused operations, so it does not wait for a
    // retry or a revert.
    EXPECT_TRUE(manager->syncOperationErrors().empty());

    // After signing in again, the next push resends the operation.
    ASSERT_TRUE(signIn(manager->http()));
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_FALSE(course->string("key").value_or("").empty());
}

TEST_F(SyncTest, PushStopsAtAGapAndVanishedRecordsAreDropped)
{
    auto& courses = services().projectMediator();
    manager->setNetworkAvailable(false);
    auto a = create(courses, "Project", {{"name", std::string("A")}});
    auto b = create(courses, "Project", {{"name", std::string("B")}});
    auto c = create(courses, "Project", {{"name", std::string("C")}});
    auto d = create(courses, "Project", {{"name", std::string("D")}});
    // With the network off, the four creates get numbers 1 to 4 and no push starts.
    EXPECT_EQ(queue->countQueuedOperations(), 4u);
    EXPECT_EQ(started, 0); // no network, no push

    queue->dequeueOperation(queue->getOperation(2)); // a gap after the first
    {
        ContextLock lock(*main);
        main->deleteObject(a); // the head's record vanished
        ASSERT_FALSE(main->save());
    }
    // An interrupted run left the head InProgress; start-up makes it pending again.
    queue->setOperationStatus(1, OperationInProgress);
    manager->cleanupInProgressOperation();
    EXPECT_EQ(queue->getOperation(1)->integer("status").value_or(-1), OperationPending);

    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    // 1 dropped without a request; the push restarts at the lowest number, 3, and goes on to 4.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto onService = serviceRecords("projects", "projects");
    // A's operation was dropped because its record is gone, and B's operation 2 had already been
    // removed from the queue.
    EXPECT_FALSE(onService.count("A"));
    EXPECT_FALSE(onService.count("B"));
    EXPECT_TRUE(onService.count("C"));
    EXPECT_TRUE(onService.count("D"));
    (void)b;
}

TEST_F(SyncTest, PullBringsTheServiceChangesIntoTheStore)
{
    Json course = serviceCall("/projects/create", {{"name", "Maths"}});
    Json task = serviceCall("/tasks/create", {{"name", "Homework"}, {"project_key", course.value("key", "")}});
    ASSERT_EQ(task.value("status", ""), "OK") << task.dump();
    // The pull runs apart from pushes, so the test waits on isReloading.
    manager->reload();
    ASSERT_TRUE(waitUntil([this] { return !manager->isReloading(); }));
    auto courses = local("Project");
    ASSERT_EQ(courses.size(), 1u);
    EXPECT_EQ(courses.front()->string("name").value_or(""), "Maths");
    auto tasks = local("Task");
    ASSERT_EQ(tasks.size(), 1u);
    // The task's project key became a link to the local course.
    EXPECT_EQ(tasks.front()->link("relatedProject"), courses.front());
    // The pull stores a sync date under the entity's name and a last_reload_date.
    const std::string syncDate = SettingsStore::shared().string("Project").value_or("");
    EXPECT_FALSE(syncDate.empty());
    EXPECT_TRUE(SettingsStore::shared().contains("last_reload_date"));

    // Changes and deletions since the last pull.
    serviceCall("/projects/update", {{"key", course.value("key", "")}, {"name", "Algebra"}});
    serviceCall("/tasks/delete", {{"key", task.value("key", "")}});
    manager->reload();
    ASSERT_TRUE(waitUntil([this] { return !manager->isReloading(); }));
    courses = local("Project");
    ASSERT_EQ(courses.size(), 1u);
    EXPECT_EQ(courses.front()->string("name").value_or(""), "Algebra");
    // The deletion on the service removed the local task.
    EXPECT_TRUE(local("Task").empty());
}

TEST(SyncKeysTest, TemporaryEntriesResolveAndReceivedKeysLand)
{
    // Runs without the service, on its own temporary store.
    QTemporaryDir dir;
    auto store = PersistentStore::open(dir.path().toStdString() + "/zorv.sqlite");
    ObjectContext ctx(store);
    auto keyed = ctx.insert("Project");
    keyed->setValue("key", std::string("K1"));
    auto unkeyed = ctx.insert("Client");
    auto gone = ctx.insert("Task");
    ASSERT_FALSE(ctx.save());
    // The URI is taken before the delete, while the record still exists.
    const std::string goneUri = gone->uri();
    ctx.deleteObject(gone);
    ASSERT_FALSE(ctx.save());

    Json params {{"name", "x"},
                 {"x_coredata_id-project_key", keyed->uri()},
                 {"x_coredata_id-client_key", unkeyed->uri()},
                 {"x_coredata_id-task_key", goneUri},
                 {"x_coredata_id-other_key", ""}};
    // Each prefixed entry whose record exists and has a key becomes the plain member holding that
    // key. Entries for a record without a key, a removed record or an empty URI are dropped, and
    // other members pass through.
    EXPECT_EQ(SyncManager::resolveKeys(ctx, params), (Json {{"name", "x"}, {"project_key", "K1"}}));

    // Each record named by a prefixed entry takes the key the answer gives under the plain member.
    // A record that already has a key keeps it, and a removed record is skipped.
    SyncManager::setReceivedKeys(ctx, params, Json {{"project_key", "K9"}, {"client_key", "C7"}, {"task_key", "T1"}});
    EXPECT_EQ(keyed->string("key").value_or(""), "K1"); // a key it had is kept
    EXPECT_EQ(unkeyed->string("key").value_or(""), "C7");
}

TEST_F(SyncTest, ArchivingACourseReachesTheServiceAndARevertRestoresIt)
{
    auto& courses = services().projectMediator();
    auto course = create(courses, "Project", {{"name", std::string("Maths")}});
    settle();
    Json reply;
    courses.archiveProject(course, [&](const Json& j) { reply = j; });
    // The test expects the callback to have run before the push is awaited.
    EXPECT_EQ(reply.value("status", ""), "OK");
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_EQ(serviceRecords("projects", "projects")["Maths"].value("complete", false), true);
    EXPECT_TRUE(course->boolValue("complete"));

    courses.unarchiveProject(course, {});
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_FALSE(serviceRecords("projects", "projects")["Maths"].value("complete", false));

    // An archive the service cannot take (the course is gone there) is undone locally on revert.
    serviceCall("/projects/delete", {{"key", course->string("key").value_or("")}});
    courses.archiveProject(course, {});
    settle();
    auto failed = queue->getOperationsForEntity(course);
    ASSERT_EQ(failed.size(), 1u) << queue->operationsDump();
    // Reverting the refused archive clears the complete flag at once, without waiting for a push.
    EXPECT_TRUE(manager->revertOperation(failed.front()->integer("sequenceNumber").value_or(0)));
    EXPECT_FALSE(course->boolValue("complete"));
    EXPECT_EQ(queue->countQueuedOperations(), 0u);
}

TEST_F(SyncTest, ACourseNamedOnlyByNameGetsTheKeyTheServiceMadeForIt)
{
    // A course that never had an operation of its own (made before signing in).
    syncMode = false;
    auto course = make(*main, "Project", {{"name", std::string("Maths")}});
    ASSERT_FALSE(main->save());
    syncMode = true;
    auto task = make(*main, "Task", {{"name", std::string("Homework")}});
    task->setLink("relatedProject", course);
    services().taskMediator().createEntity(task, {});
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto serverTasks = serviceRecords("tasks", "tasks");
    ASSERT_TRUE(serverTasks.count("Homework"));
    // The service made the course while taking the task, and its key was put on the existing local
    // course rather than on a copy.
    const std::string courseKey = serverTasks["Homework"].value("project_key", "");
    ASSERT_FALSE(courseKey.empty());
    EXPECT_EQ(course->string("key").value_or(""), courseKey);
    EXPECT_EQ(local("Project").size(), 1u);
    EXPECT_EQ(task->link("relatedProject"), course);
}

TEST_F(SyncTest, AnUnreachableServiceLeavesTheOperationToBeSentAgain)
{
    auto& courses = services().projectMediator();
    auto first = create(courses, "Project", {{"name", std::string("Maths")}});
    settle();
    // Stopping the server and joining its thread leaves nothing listening at the base address.
    server_->stop();
    thread_.join();
    auto course = create(courses, "Project", {{"name", std::string("Physics")}});
    settle();
    auto ops = queue->getOperationsByServerResponseType(ServerResponseCommunicationError);
    ASSERT_EQ(ops.size(), 1u) << queue->operationsDump();
    // An unreachable service is stored as a communication error with the text "Connection
    // failure".
    EXPECT_EQ(ops.front()->string("serverResponse").value_or(""), "Connection failure");
    // The next push sends it again (and fails again), one push at a time.
    const int before = started;
    manager->sync();
    manager->sync();
    // A second sync while a push runs starts no other push.
    EXPECT_EQ(started, before + 1);
    settle();
    EXPECT_EQ(completed, started);
    EXPECT_EQ(queue->getOperationsByServerResponseType(ServerResponseCommunicationError).size(), 1u);
    // The failed create never got a key.
    EXPECT_TRUE(course->string("key").value_or("").empty());
    (void)first;
}

TEST_F(SyncTest, ARequestedReloadWaitsForThePushAndSkipsWhileChangesAreQueued)
{
    auto& courses = services().projectMediator();
    serviceCall("/projects/create", {{"name", "Physics"}});
    auto settled = [this] { return !manager->isSyncInProgress() && !manager->isReloading(); };

    // Asked for during a push: it pulls once the push has emptied the queue.
    create(courses, "Project", {{"name", std::string("Maths")}});
    // Online, the create starts a push at once.
    ASSERT_TRUE(manager->isSyncInProgress());
    // A reload requested during a push waits and runs only after the push.
    manager->requestReload();
    EXPECT_FALSE(manager->isReloading());
    ASSERT_TRUE(waitUntil(settled));
    // The local Maths plus the pulled Physics.
    EXPECT_EQ(local("Project").size(), 2u);

    // Not while an operation is refused: the pull would overwrite the change waiting to be sent.
    serviceCall("/projects/create", {{"name", "History"}});
    serviceCall("/projects/create", {{"name", "Chemistry"}});
    create(courses, "Project", {{"name", std::string("History")}});
    ASSERT_TRUE(waitUntil(settled));
    ASSERT_EQ(manager->syncOperationErrors().size(), 1u);
    manager->requestReload();
    ASSERT_TRUE(waitUntil(settled));
    EXPECT_EQ(local("Project").size(), 3u); // no Chemistry yet

    // Nor when signed out.
    ASSERT_TRUE(manager->revertOperation(manager->syncOperationErrors().front()->integer("sequenceNumber").value_or(0)));
    syncMode = false;
    // With sync mode off the request starts nothing.
    manager->requestReload();
    EXPECT_FALSE(manager->isReloading());
    syncMode = true;
    manager->requestReload();
    ASSERT_TRUE(waitUntil(settled));
    std::set<std::string> names;
    for (const auto& c : local("Project"))
        names.insert(c->string("name").value_or(""));
    EXPECT_EQ(names, (std::set<std::string> {"Maths", "Physics", "History", "Chemistry"}));
}

TEST_F(SyncTest, AReloadWaitingForAPushThatLeftWorkQueuedDoesNotPull)
{
    auto& courses = services().projectMediator();
    serviceCall("/projects/create", {{"name", "Physics"}});
    manager->setNetworkAvailable(false);
    create(courses, "Project", {{"name", std::string("A")}});
    create(courses, "Project", {{"name", std::string("B")}});
    create(courses, "Project", {{"name", std::string("C")}});
    // Removing operation 2 leaves a gap, so the push sends A and stops with C pending.
    queue->dequeueOperation(queue->getOperation(2));
    manager->setNetworkAvailable(true);
    manager->sync();
    manager->requestReload();
    ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && !manager->isReloading(); }));
    // The push stopped at the gap with C still pending: no pull over it.
    EXPECT_EQ(manager->pendingSyncOperations().size(), 1u);
    // The pull was skipped, so Physics is still absent and only A, B and C are local.
    EXPECT_EQ(local("Project").size(), 3u);
}

TEST_F(SyncTest, DeletingATagClearsItFromTheServiceRecords)
{
    auto tag = make(*main, "Tag", {{"name", std::string("exam")}});
    ASSERT_FALSE(main->save());
    // The course on the service carries the tag by name.
    Json course = serviceCall("/projects/create", {{"name", "Maths"}, {"tags", "exam"}});
    ASSERT_EQ(course.value("status", ""), "OK") << course.dump();
    services().tagMediator().deleteEntity(tag, {});
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_TRUE(local("Tag").empty());
    // The tag is removed locally and from the tags of the service's course.
    EXPECT_EQ(serviceRecords("projects", "projects")["Maths"].value("tags", Json::array()), Json::array());
}

TEST_F(SyncTest, ATimeEntryOnACourseCreatedOfflineArrivesWithTheCourseKey)
{
    manager->setNetworkAvailable(false);
    auto course = create(services().projectMediator(), "Project", {{"name", std::string("Maths")}});
    auto entry = make(*main, "TimeEntry", {{"desc", std::string("Reading")}, {"hours", 1.5}, {"dateUTC", day(2026, 3, 2)}});
    entry->setLink("relatedProject", course);
    services().timeEntryMediator().createEntity(entry, {});
    // at(0) throws if the entry got no operation.
    auto params = OperationQueueManager::parameterDictionary(queue->getOperationsForEntity(entry).at(0)).value_or(Json());
    EXPECT_EQ(params.value("x_coredata_id-project_key", ""), course->uri()) << params.dump();
    // With the course still waiting for its key, the entry names it by URI and not by name.
    EXPECT_FALSE(params.contains("project_name")) << params.dump();

    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto request = std::make_shared<ServiceRequest>();
    request->url = base + "/time_cells/list";
    request->body = "&lang=en";
    Json list = Json::parse(send(manager->http(), request).body, nullptr, false);
    ASSERT_TRUE(list.is_object() && list.contains("time_cells") && list["time_cells"].size() == 1) << list.dump();
    const Json& cell = list["time_cells"][0];
    // The "-" default makes the comparison fail if the local record never got a key.
    EXPECT_EQ(cell.value("project_key", ""), course->string("key").value_or("-"));
    EXPECT_EQ(cell.value("key", ""), entry->string("key").value_or("-"));
    EXPECT_EQ(local("TimeEntry").size(), 1u);
}

TEST_F(SyncTest, AnEditSendsOnlyTheFieldsItChanged)
{
    auto& entries = services().timeEntryMediator();
    auto maths = create(services().projectMediator(), "Project", {{"name", std::string("Maths")}});
    auto entry = make(*main, "TimeEntry", {{"desc", std::string("Reading")}, {"hours", 1.5}, {"dateUTC", day(2026, 3, 2)}});
    entry->setLink("relatedProject", maths);
    entries.createEntity(entry, {});
    settle();
    ASSERT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    const std::string entryKey = entry->string("key").value_or("");

    // Another device moves the entry to another course; this one, not pulled since, changes its hours.
    Json physics = serviceCall("/projects/create", {{"name", "Physics"}});
    Json moved = serviceCall("/time_cells/update", {{"key", entryKey}, {"project_key", physics.value("key", "")}});
    ASSERT_EQ(moved.value("status", ""), "OK") << moved.dump();
    manager->setNetworkAvailable(false);
    edit(entries, entry, [](ObjectContext&, const RecordPtr& draft) { draft->setValue("hours", 2.25); });
    auto ops = queue->getOperationsForEntity(entry);
    ASSERT_EQ(ops.size(), 1u);
    // Only hours is sent, as text with six decimals, so the other device's course change is not
    // overwritten.
    EXPECT_EQ(OperationQueueManager::parameterDictionary(ops.front()).value_or(Json()), (Json {{"hours", "2.250000"}}));
    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto cells = serviceList("time_cells");
    ASSERT_EQ(cells.size(), 1u);
    // The service kept the course set by the other device.
    EXPECT_EQ(cells[0].value("project_key", ""), physics.value("key", "")) << cells[0].dump();
    EXPECT_EQ(cells[0].value("hours", 0.0), 2.25);

    // A move made here goes out by the new course's key; a course still waiting for its Create
    // by its temporary entry.
    manager->setNetworkAvailable(false);
    auto history = create(services().projectMediator(), "Project", {{"name", std::string("History")}});
    edit(entries, entry, [&](ObjectContext& c, const RecordPtr& draft) {
        // The History course is linked as it appears in the draft's context.
        draft->setLink("relatedProject", Mediator::entityInContext(c, history->uri()));
    });
    ops = queue->getOperationsForEntity(entry);
    ASSERT_EQ(ops.size(), 1u);
    Json params = OperationQueueManager::parameterDictionary(ops.front()).value_or(Json());
    // Only the course changed in this edit, so hours is not sent; the course goes by its URI while
    // its Create is queued.
    EXPECT_EQ(params.value("x_coredata_id-project_key", ""), history->uri()) << params.dump();
    EXPECT_FALSE(params.contains("hours")) << params.dump();
    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    cells = serviceList("time_cells");
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].value("project_key", ""), history->string("key").value_or("-"));
    EXPECT_EQ(cells[0].value("hours", 0.0), 2.25);
}

TEST_F(SyncTest, TagsTravelInsideTheirRecordsAndNeverBlockTheQueue)
{
    auto& tags = services().tagMediator();
    auto& courses = services().projectMediator();
    auto exam = create(tags, "Tag", {{"name", std::string("exam")}});
    // Creating a tag queues nothing of its own.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto course = make(*main, "Project", {{"name", std::string("Maths")}});
    course->addLinked("relatedTags", exam);
    courses.createEntity(course, {});
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    // The tag travels as a name inside the course's record.
    EXPECT_EQ(serviceRecords("projects", "projects")["Maths"].value("tags", Json()), Json::array({"exam"}));

    // A rename edits the records that carry the tag, which the revert would give back the old name.
    manager->setNetworkAvailable(false);
    edit(tags, exam, [](ObjectContext&, const RecordPtr& draft) { draft->setValue("name", std::string("final")); });
    auto ops = queue->getOperations();
    ASSERT_EQ(ops.size(), 1u) << queue->operationsDump();
    // The rename queues an update of the course that carries the tag, with the old tag list as its
    // undo.
    EXPECT_EQ(ops[0]->string("entityClass").value_or(""), "Project");
    EXPECT_EQ(OperationQueueManager::parameterDictionary(ops[0]).value_or(Json()), (Json {{"tags", "final"}}));
    EXPECT_EQ(OperationQueueManager::undoParameterDictionary(ops[0]).value_or(Json()), (Json {{"tags", "exam"}}));
    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_EQ(serviceRecords("projects", "projects")["Maths"].value("tags", Json()), Json::array({"final"}));

    // A queue left by an older version: its tag Create is dropped and its rename replaced by
    // edits of the records; what follows is sent.
    manager->setNetworkAvailable(false);
    // Operations on the tag itself are queued directly. The push drops the Create and replaces the
    // Update with edits of the records, and the client's create that follows still goes out.
    queue->queueOperation(OperationCreate, Json {{"name", "final"}}, std::nullopt, exam);
    {
        ContextLock lock(*main);
        exam->setValue("name", std::string("finals"));
        ASSERT_FALSE(main->save());
    }
    queue->queueOperation(OperationUpdate, Json {{"name", "finals"}}, Json {{"name", "final"}}, exam);
    create(services().clientMediator(), "Client", {{"name", std::string("Acme")}});
    manager->setNetworkAvailable(true);
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_EQ(serviceRecords("projects", "projects")["Maths"].value("tags", Json()), Json::array({"finals"}));
    EXPECT_TRUE(serviceRecords("clients", "clients").count("Acme"));

    // Whatever can never be sent can always be reverted: dropped, the local state kept.
    manager->setNetworkAvailable(false);
    // Each of these operation types queued on the tag can be reverted: the revert answers true and
    // drops the operation, while the tag and its current name stay.
    for (int type : {OperationCreate, OperationUpdate, OperationArchive, OperationStartClock}) {
        const std::int64_t n = queue->queueOperation(type, Json {{"name", "finals"}}, std::nullopt, exam);
        EXPECT_TRUE(manager->revertOperation(n)) << type;
    }
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_EQ(exam->string("name").value_or(""), "finals");
    EXPECT_EQ(local("Tag").size(), 1u);
}
