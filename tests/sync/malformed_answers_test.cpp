/*
 * Runs a sync manager against FakeService to show that no broken or missing answer loses a queued
 * operation. A project create is queued with the network off. Each case then resets that one
 * operation to pending, scripts its answer, pushes, and checks that the operation failed with the
 * expected response type and stored text. The project must stay unkeyed and still exist. Finally,
 * every request must have carried the same operation id, and a sound answer must empty the queue
 * and set the key.
 */
#include "fake_service.h"
#include "service_fixture.h"

#include "services/mediator_factory.h"
#include "sync/operation_descriptions.h"
#include "sync/sync_manager.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class MalformedAnswersTest : public StoreFixture {
protected:
    // The application object must exist before FakeService creates its QTcpServer. The cached base
    // address is forgotten, so requests go to the URI just set. The 1500 ms timeout ends the hang
    // case quickly.
    void SetUp() override
    {
        ensureApplication();
        StoreFixture::SetUp();
        fakeService = std::make_unique<FakeService>(); // after the application object
        SettingsStore::shared().set("URI", fake().base());
        NetworkRequestFactory::forgetBaseAddress();
        syncMode = true;
        queue = std::make_unique<OperationQueueManager>(store);
        manager = std::make_unique<SyncManager>(*queue, "");
        manager->install();
        manager->http().setTimeoutOverride(1500);
    }

    // Forgetting the base address again keeps later tests from reusing the fake's address.
    void TearDown() override
    {
        manager.reset();
        queue.reset();
        NetworkRequestFactory::forgetBaseAddress();
        StoreFixture::TearDown();
    }

    // Starts a sync and waits up to 10000 ms for it to finish.
    void push()
    {
        manager->sync();
        ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress(); }, 10000));
    }

    FakeService& fake() { return *fakeService; }
    std::unique_ptr<FakeService> fakeService;
    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
};

} // namespace

// Whatever comes back, the client does not crash, files the operation as it should and keeps
// it (and its record) until an answer accepts it.
TEST_F(MalformedAnswersTest, NoAnswerLosesTheOperation)
{
    // With the network off, the create is queued but not sent, so each case below can resend it.
    manager->setNetworkAvailable(false);
    auto course = main->insert("Project");
    course->setValue("name", std::string("Maths"));
    MediatorFactory::instance().projectMediator().createEntity(course, {});
    ASSERT_EQ(queue->countQueuedOperations(), 1u);
    const std::int64_t n = queue->getFirstOperationSequenceNumber();
    manager->setNetworkAvailable(true);

    // A communication error files this fixed text, not the answer, as its response.
    const std::string created = "Error creating local object";
    struct Case {
        const char* what;
        FakeService::Answer answer;
        int responseType;
        std::string response;
    } cases[] = {
        {"garbage", FakeService::http(200, "<<<not json"), ServerResponseCommunicationError, created},
        {"empty body", FakeService::http(200, ""), ServerResponseCommunicationError, created},
        {"JSON that is not an object", FakeService::http(200, "[1,2]"), ServerResponseCommunicationError, created},
        {"status of the wrong type", FakeService::http(200, R"({"status":1})"), ServerResponseInvalidOperation,
         R"({"status":1})"},
        {"refusal of the wrong types", FakeService::http(200, R"({"status":"ERROR","errors":"x","reason_fmt":7})"),
         ServerResponseInvalidOperation, R"({"status":"ERROR","errors":"x","reason_fmt":7})"},
        {"server fault with JSON", FakeService::http(500, R"({"status":"ERROR","reason_fmt":"database is locked"})"),
         ServerResponseCommunicationError, created},
        {"proxy without its backend", FakeService::http(502, "<html>Bad gateway</html>", "Content-Type: text/html\r\n"),
         ServerResponseCommunicationError, created},
        {"a refusal with a client error status", FakeService::http(404, R"({"status":"ERROR","reason_fmt":"Unknown key"})"),
         ServerResponseInvalidOperation, R"({"status":"ERROR","reason_fmt":"Unknown key"})"},
        {"connection closed without a word", {"", false, true}, ServerResponseCommunicationError, "Connection failure"},
        {"no answer in time", {"", true, false}, ServerResponseCommunicationError, "Connection failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting status, response and type makes each case start from the same pending
        // operation.
        queue->updateOperation(n, OperationPending, "", ServerResponseNone);
        // Qt itself sends a request again once when the connection closed before any answer.
        fake().clearScript();
        // Three copies cover Qt's own resend; clearScript drops any left over before the next
        // case.
        fake().script(c.answer, 3);
        push();
        auto op = queue->getOperation(n);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->integer("status").value_or(-1), OperationFailed);
        EXPECT_EQ(op->integer("serverResponseType").value_or(-1), c.responseType);
        EXPECT_EQ(op->string("serverResponse").value_or(""), c.response);
        // The texts of the failed operation can be shown.
        EXPECT_FALSE(OperationDescriptions::getOperationRevertDescription(op, *main).empty());
        // A failed create keeps its record and leaves its key empty.
        EXPECT_TRUE(MediatorFactory::instance().context().existingObjectWithURI(course->uri()));
        EXPECT_TRUE(course->string("key").value_or("").empty());
    }
    // Each case sent at least one request, more when Qt resent.
    ASSERT_GE(fake().requests().size(), std::size(cases));
    // Each resend was the same operation under the same id.
    const std::string first = fake().requests().front();
    // The id runs from "operation_id=" to the end of the first request. Every request must
    // therefore also repeat everything after the id.
    const std::string id = first.substr(first.find("operation_id="));
    for (const auto& request : fake().requests())
        EXPECT_NE(request.find(id), std::string::npos);

    // A communication error is sent again by the next push without the user; then accepted.
    queue->updateOperation(n, OperationFailed, created, ServerResponseCommunicationError);
    fake().clearScript();
    fake().script(FakeService::http(200, R"({"status":"OK","key":"k1","name":"Maths"})"));
    push();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_EQ(course->string("key").value_or(""), "k1");
}
