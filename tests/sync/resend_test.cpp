/*
 * Tests that each queued operation keeps a 32-character id stored beside its parameters, that the
 * id survives a restart, and that an operation stored without one gains a lasting id. A create
 * that the service applied, but whose answer was lost, must not produce a second record when it is
 * resent. ResendTest runs against the service from ServiceFixture with sync mode on. start()
 * stands for a new run of the application: a new queue and sync manager over the same store,
 * install, then cleanupInProgressOperation.
 */
#include "service_fixture.h"

#include "services/mediator_factory.h"
#include "sync/operation_queue.h"
#include "sync/sync_manager.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class ResendTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // When ServiceFixture skipped the test, no manager is built.
        if (IsSkipped())
            return;
        syncMode = true;
        start();
    }

    void TearDown() override
    {
        // The manager was built from *queue, so it is destroyed before the queue.
        manager.reset();
        queue.reset();
        ServiceFixture::TearDown();
    }

    // A new run of the application over the same store.
    void start()
    {
        // The old manager goes before the queue it was built from is replaced.
        manager.reset();
        queue = std::make_unique<OperationQueueManager>(store);
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside(path));
        manager->install();
        manager->cleanupInProgressOperation();
    }

    void settle() { ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress(); })); }

    std::vector<Json> serviceCourses()
    {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + "/projects/list";
        request->body = "&lang=en&include_deleted=true";
        // Parsing without exceptions turns a malformed answer into a non-object, which gives an
        // empty list.
        Json body = Json::parse(send(manager->http(), request).body, nullptr, false);
        std::vector<Json> out;
        if (body.is_object() && body.contains("projects"))
            for (const auto& r : body.at("projects"))
                out.push_back(r);
        return out;
    }

    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
};

} // namespace

TEST_F(ResendTest, EveryOperationKeepsItsOwnIdOutsideItsParameters)
{
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    ASSERT_FALSE(main->save());
    auto created = queue->queueOperation(OperationCreate, Json {{"name", "Maths"}}, std::nullopt, course);
    auto deleted = queue->queueOperation(OperationDelete, std::nullopt, std::nullopt, course);
    auto a = queue->getOperation(created), b = queue->getOperation(deleted);
    EXPECT_EQ(OperationQueueManager::parameterDictionary(a), (Json {{"name", "Maths"}}));
    EXPECT_EQ(OperationQueueManager::parameterDictionary(b), std::nullopt);
    const std::string idA = OperationQueueManager::operationId(a), idB = OperationQueueManager::operationId(b);
    // The id is 32 characters long and differs between operations, even for the same record.
    EXPECT_EQ(idA.size(), 32u);
    EXPECT_NE(idA, idB);
    // Kept across restarts: the same id is sent again.
    queue = std::make_unique<OperationQueueManager>(store);
    EXPECT_EQ(queue->ensureOperationId(created), idA);
    // An unknown number gets an empty id, and nothing is stored for it.
    EXPECT_EQ(queue->ensureOperationId(999), "");
}

TEST_F(ResendTest, AnOperationQueuedBeforeIdsExistedGetsOneThatStays)
{
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    ASSERT_FALSE(main->save());
    auto n = queue->queueOperation(OperationCreate, Json {{"name", "Maths"}}, std::nullopt, course);
    {
        // As an older version stored it: the parameters alone.
        auto op = queue->getOperation(n);
        // Overwrites the stored parameters with the dictionary's encoding alone, which drops the
        // id; setOperationStatus is called only because it saves.
        auto bytes = OperationQueueManager::encodeDictionary(Json {{"name", "Maths"}});
        op->setValue("parameters", Bytes(bytes.begin(), bytes.end()));
        queue->setOperationStatus(n, OperationPending); // saves the queue's context
    }
    queue = std::make_unique<OperationQueueManager>(store);
    // A record without an id answers an empty string until ensureOperationId gives it one.
    EXPECT_EQ(OperationQueueManager::operationId(queue->getOperation(n)), "");
    const std::string id = queue->ensureOperationId(n);
    EXPECT_EQ(id.size(), 32u);
    queue = std::make_unique<OperationQueueManager>(store);
    EXPECT_EQ(queue->ensureOperationId(n), id);
    // Adding the id left the parameters readable as before.
    EXPECT_EQ(OperationQueueManager::parameterDictionary(queue->getOperation(n)), (Json {{"name", "Maths"}}));
}

// The service applied a create but its answer was lost with the process: the record has no key
// and its operation is still queued, in progress. The resend must not make a second record.
TEST_F(ResendTest, ACreateResentAfterALostAnswerIsAppliedOnce)
{
    ASSERT_TRUE(signIn(manager->http()));
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    // In sync mode the create queues its operation and starts a push; the stored bytes and the
    // number are captured while the operation is still queued.
    MediatorFactory::instance().projectMediator().createEntity(course, {});
    // What the queue held while the request was in flight.
    auto op = queue->getOperation(queue->getFirstOperationSequenceNumber());
    ASSERT_TRUE(op);
    const Value storedParameters = op->value("parameters");
    const std::int64_t number = op->integer("sequenceNumber").value_or(0);
    settle();
    ASSERT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    const std::string key = course->string("key").value_or("");
    ASSERT_FALSE(key.empty());

    // Put the store back as the crash left it.
    course->setValue("key", std::string());
    ASSERT_FALSE(main->save());
    {
        ObjectContext raw(store);
        auto again = raw.insert("QueuedOperation");
        again->setValue("sequenceNumber", number);
        again->setValue("operationType", std::int64_t(OperationCreate));
        again->setValue("entityClass", std::string("Project"));
        again->setValue("relatedEntityId", course->uri());
        again->setValue("parameters", storedParameters);
        again->setValue("status", std::int64_t(OperationInProgress));
        again->setValue("serverResponseType", std::int64_t(ServerResponseNone));
        ASSERT_FALSE(raw.save());
    }
    // The restart makes the operation pending, and the push resends it with its old id. The
    // service must answer with the record it already made, so there is one course and the key is
    // unchanged.
    start();
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    auto courses = serviceCourses();
    ASSERT_EQ(courses.size(), 1u);
    EXPECT_EQ(courses.front().value("key", ""), key);
    EXPECT_EQ(course->string("key").value_or(""), key);
}
