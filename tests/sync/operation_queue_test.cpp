/*
 * Tests OperationQueueManager over the scratch store from StoreFixture. They cover how it numbers
 * queued operations, how a second manager reads the same stored queue, and lookups and updates by
 * status, response type and record. They also cover the encoding of parameter dictionaries,
 * related-record checks, the dump text, queueing from several threads and the shared instance.
 * Each test builds its own manager over `store`. A second manager over that store shows when state
 * lives in the store and not in one manager's memory.
 */
#include "../store/store_fixture.h"

#include "sync/operation_queue.h"

#include <algorithm>
#include <thread>

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class OperationQueueTest : public StoreFixture {
protected:
    // Saves at once so that queued operations name a record already in the store; throughout these
    // tests a false answer from save() is the passing case.
    RecordPtr saved(const char* entity, const char* name)
    {
        auto r = make(*main, entity, {{"name", std::string(name)}});
        EXPECT_FALSE(main->save());
        return r;
    }

    // Reads each record's sequenceNumber with std::get, which throws std::bad_variant_access if
    // the field holds another type, so each test compares plain vectors of numbers.
    std::vector<std::int64_t> numbers(const std::vector<RecordPtr>& ops)
    {
        std::vector<std::int64_t> out;
        for (const auto& op : ops)
            out.push_back(std::get<std::int64_t>(op->value("sequenceNumber")));
        return out;
    }
};

} // namespace

TEST_F(OperationQueueTest, NumbersOperationsAndCarriesOnAfterARestart)
{
    auto project = saved("Project", "Maths");
    {
        OperationQueueManager queue(store);
        // An empty queue answers 0 as its first number and has no record for 0, so 0 never names
        // an operation.
        EXPECT_EQ(queue.getFirstOperationSequenceNumber(), 0);
        EXPECT_EQ(queue.getOperation(0), nullptr);
        // queueOperation returns the number it gave, 1, 2 and 3 in call order; the parameters or
        // undo parameters may be absent.
        EXPECT_EQ(queue.queueOperation(OperationCreate, Json{{"name", "Maths"}}, std::nullopt, project), 1);
        EXPECT_EQ(queue.queueOperation(OperationUpdate, Json{{"name", "Physics"}}, Json{{"name", "Maths"}}, project), 2);
        EXPECT_EQ(queue.queueOperation(OperationDelete, std::nullopt, std::nullopt, project), 3);
        // Removing the lowest operation moves the first number to the next stored one, 2; the
        // remaining numbers are neither shifted nor reused.
        queue.dequeueOperation(queue.getOperation(1));
        EXPECT_EQ(queue.getFirstOperationSequenceNumber(), 2);
    }
    // A new queue over the same store numbers on from the highest stored operation.
    OperationQueueManager reopened(store);
    EXPECT_EQ(reopened.getLastSequenceNumber(), 3);
    EXPECT_EQ(reopened.queueOperation(OperationArchive, std::nullopt, std::nullopt, project), 4);
    // Operations are listed in ascending order, and the gap left by 1 stays empty.
    EXPECT_EQ(numbers(reopened.getOperations()), (std::vector<std::int64_t>{2, 3, 4}));

    // Operation 2 is the update, which stores the class name, the record's URI, a pending status
    // and both dictionaries separately.
    auto op = reopened.getOperation(2);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->string("entityClass"), "Project");
    EXPECT_EQ(op->string("relatedEntityId"), project->uri());
    EXPECT_EQ(std::get<std::int64_t>(op->value("status")), OperationPending);
    EXPECT_EQ(OperationQueueManager::parameterDictionary(op), (Json{{"name", "Physics"}}));
    EXPECT_EQ(OperationQueueManager::undoParameterDictionary(op), (Json{{"name", "Maths"}}));
    // No parameters is none, not an empty dictionary.
    EXPECT_EQ(OperationQueueManager::parameterDictionary(reopened.getOperation(3)), std::nullopt);

    // Unlike dequeuing, resetQueue drops every stored operation and restarts the count, so the
    // next number is 1 again.
    reopened.resetQueue();
    EXPECT_EQ(reopened.countQueuedOperations(), 0u);
    EXPECT_EQ(reopened.queueOperation(OperationCreate, Json::object(), std::nullopt, project), 1);
}

TEST_F(OperationQueueTest, FindsCountsAndUpdatesByStatusTypeAndRecord)
{
    auto project = saved("Project", "Maths");
    auto tag = saved("Tag", "exam");
    auto quiet = saved("Tag", "quiet");
    OperationQueueManager queue(store);
    // Operations 1, 3 and 4 belong to the project and 2 to the first tag; the second tag gets
    // none.
    queue.queueOperation(OperationCreate, Json{{"name", "Maths"}}, std::nullopt, project);
    queue.queueOperation(OperationCreate, Json{{"name", "exam"}}, std::nullopt, tag);
    queue.queueOperation(OperationUpdate, Json{{"name", "x"}}, Json{{"name", "Maths"}}, project);
    queue.queueOperation(OperationUpdate, Json{{"name", "y"}}, Json{{"name", "x"}}, project);

    EXPECT_EQ(queue.countQueuedOperationsForEntity(project), 3u);
    EXPECT_EQ(queue.countQueuedOperationsForEntity(quiet), 0u);
    EXPECT_EQ(numbers(queue.getOperationsForEntity(project)), (std::vector<std::int64_t>{1, 3, 4}));

    // Both calls answer true for a stored number and false for an unknown one such as 99.
    EXPECT_TRUE(queue.setOperationStatus(1, OperationInProgress));
    // updateOperation sets the status, the stored response text and the response type in one call.
    EXPECT_TRUE(queue.updateOperation(3, OperationFailed, "{\"status\":\"error\"}", ServerResponseInvalidOperation));
    EXPECT_FALSE(queue.setOperationStatus(99, OperationFailed));
    EXPECT_FALSE(queue.updateOperation(99, OperationFailed, "", ServerResponseCommunicationError));

    // With 1 in progress and 3 failed, only 2 and 4 are still pending.
    EXPECT_EQ(numbers(queue.getOperationsByStatus(OperationPending)), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(queue.countQueuedOperationsForStatus(OperationInProgress), 1u);
    EXPECT_EQ(numbers(queue.getOperationsByServerResponseType(ServerResponseInvalidOperation)), (std::vector<std::int64_t>{3}));
    // Operations that were never answered keep ServerResponseNone; here that is 1, 2 and 4.
    EXPECT_EQ(queue.countQueuedOperationsForServerResponseType(ServerResponseNone), 3u);
    EXPECT_EQ(queue.getOperation(3)->string("serverResponse"), "{\"status\":\"error\"}");

    // Stored, not only cached: a second queue over the store sees the same.
    OperationQueueManager other(store);
    EXPECT_EQ(other.countQueuedOperationsForStatus(OperationFailed), 1u);

    // Removes 1, 3 and 4 in one call, which leaves only the tag's operation 2.
    queue.dequeueOperations(queue.getOperationsForEntity(project));
    EXPECT_EQ(numbers(queue.getOperations()), (std::vector<std::int64_t>{2}));
}

TEST_F(OperationQueueTest, DictionariesReadBackAsWrittenAndAsFreshCopies)
{
    // Each case must compare equal after a round trip. The set covers non-ASCII text, the 64-bit
    // limits, a float, booleans, null members, arrays and nesting, so integer, float and null
    // types must all survive.
    const Json cases[] = {
        Json::object(),
        Json{{"desc", "Lab — \u00fcbung"}, {"hours", "1.500000"}, {"tags", "a, b"}},
        Json{{"n", -42}, {"big", INT64_MAX}, {"small", INT64_MIN}, {"x", 0.1}, {"yes", true}, {"no", false}},
        Json{{"previous", nullptr}, {"list", Json::array({1, "two", nullptr, Json::object()})}, {"nested", {{"a", {{"b", "c"}}}}}},
    };
    for (const auto& dict : cases) {
        auto bytes = OperationQueueManager::encodeDictionary(dict);
        // Every encoding starts with the same eight-byte header.
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
        EXPECT_EQ(OperationQueueManager::decodeDictionary(bytes), dict);
    }
    // Empty input and bytes without the header decode to none rather than throwing.
    EXPECT_EQ(OperationQueueManager::decodeDictionary({}), std::nullopt);
    EXPECT_EQ(OperationQueueManager::decodeDictionary(std::vector<std::uint8_t>(64, 'x')), std::nullopt);

    auto project = saved("Project", "Maths");
    OperationQueueManager queue(store);
    queue.queueOperation(OperationCreate, Json{{"name", "Maths"}}, std::nullopt, project);
    // The dictionary returned is a value: editing it leaves the stored bytes alone, so a second
    // read still gives "Maths".
    auto params = OperationQueueManager::parameterDictionary(queue.getOperation(1));
    (*params)["name"] = "changed";
    EXPECT_EQ(OperationQueueManager::parameterDictionary(queue.getOperation(1)), (Json{{"name", "Maths"}}));
}

TEST_F(OperationQueueTest, RelatedRecordAndDump)
{
    auto project = saved("Project", "Maths");
    auto tag = saved("Tag", "exam");
    OperationQueueManager queue(store);
    queue.queueOperation(OperationStopClock, Json{{"reference_date", "2024-03-01 10:00:00"}}, std::nullopt, project);
    queue.queueOperation(OperationDelete, std::nullopt, std::nullopt, tag);
    // The lookup goes by the stored URI and yields the same object that main already holds.
    EXPECT_EQ(OperationQueueManager::relatedEntityInContext(queue.getOperation(1), *main), project);
    EXPECT_TRUE(OperationQueueManager::checkRelatedEntityValidity(queue.getOperation(2), *main));

    // Removed from the store (not only marked deleted): the operation's record is gone.
    main->deleteObject(tag);
    ASSERT_FALSE(main->save());
    ObjectContext fresh(store);
    // A fresh context reads the store, where the tag's row no longer exists, so the check fails.
    EXPECT_FALSE(OperationQueueManager::checkRelatedEntityValidity(queue.getOperation(2), fresh));

    // Each entry holds a separator line, then the number, the readable type name, the class, the
    // URI, and the status and response type as numbers. Both dictionaries follow as compact JSON,
    // or "(null)" when absent, and a blank line ends the entry.
    EXPECT_EQ(queue.operationsDump(),
              "---------------------------\nOperation #1 [Stop Clock Project " + project->uri()
                  + " status:0 serverResponseType:0]\nParameters: {\"reference_date\":\"2024-03-01 10:00:00\"}\n"
                    "Undo parameters: (null)\n\n"
                    "---------------------------\nOperation #2 [Delete Tag "
                  + tag->uri() + " status:0 serverResponseType:0]\nParameters: (null)\nUndo parameters: (null)\n\n");
}

// Four threads queue ten operations each at the same time. The numbers handed out must come out as
// exactly 1 to 40, so a duplicate or a skipped number fails the test.
TEST_F(OperationQueueTest, ThreadsQueueingAtOnceGetDistinctNumbersInOrder)
{
    auto project = saved("Project", "Maths");
    OperationQueueManager queue(store);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                queue.queueOperation(OperationUpdate, Json{{"i", i}}, std::nullopt, project);
        });
    for (auto& t : threads)
        t.join();
    std::vector<std::int64_t> expected(40);
    for (int i = 0; i < 40; ++i)
        expected[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(numbers(queue.getOperations()), expected);
}

TEST_F(OperationQueueTest, SharedQueueIsMadeOnceOnTheFirstStoreOffered)
{
    // Clears any instance left by another test, so that the call without a store finds none and
    // answers null.
    OperationQueueManager::releaseShared();
    EXPECT_EQ(OperationQueueManager::sharedOperationQueueManager(), nullptr);
    auto* first = OperationQueueManager::sharedOperationQueueManager(store);
    ASSERT_TRUE(first);
    // Once the instance exists, a call offering another store returns that same instance and
    // ignores the store; the final release leaves nothing behind for later tests.
    EXPECT_EQ(OperationQueueManager::sharedOperationQueueManager(PersistentStore::open(folder() + "/other.sqlite")), first);
    OperationQueueManager::releaseShared();
}
