/*
 * Tests the texts OperationDescriptions builds for failed operations. The first test covers the
 * field explanations per entity kind, and the second the attachment that names its owner's key.
 * The others cover titles that combine failure, kind and operation type, and revert descriptions
 * that append what a revert does to the explanation. The fixture queues an operation for a record
 * and marks it failed with the given response; saved makes and saves a record.
 */
#include "../store/store_fixture.h"

#include "format/model_formatters.h"
#include "sync/operation_descriptions.h"
#include "sync/operation_queue.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;

namespace {

class OperationDescriptionsTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        queue = std::make_unique<OperationQueueManager>(store);
    }

    // The operation is queued without parameters and then filed as failed. It is read back so the
    // caller sees the stored status and response.
    RecordPtr failed(int type, const RecordPtr& record, int responseType, const std::string& response)
    {
        std::int64_t n = queue->queueOperation(type, std::nullopt, std::nullopt, record);
        queue->updateOperation(n, OperationFailed, response, responseType);
        return queue->getOperation(n);
    }

    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return from a function that yields a
    // value.
    RecordPtr saved(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields)
    {
        auto r = make(*main, entity, fields);
        EXPECT_FALSE(main->save());
        return r;
    }

    std::unique_ptr<OperationQueueManager> queue;
};

} // namespace

TEST_F(OperationDescriptionsTest, ExplanationsReadTheFieldErrorsOfEachKindInOrder)
{
    struct Case {
        const char* entity;
        const char* answer;
        const char* expected;
    } cases[] = {
        // No "errors": the top-level reason alone, whatever the kind.
        {"Task", R"({"status":"ERROR","reason_fmt":"Not allowed"})", "Not allowed"},
        {"TimeEntry", R"({"status":"ERROR"})", ""},
        // Time entries: replaced by course lines, appended for the value lines.
        {"TimeEntry", R"({"errors":{"hours":"must be positive"}})", "Hours: must be positive\n"},
        {"Expense", R"({"reason_fmt":"Bad","errors":{"amount":"too big","date":"missing"}})",
         "BadAmount: too big\nDate: missing\n"},
        {"LogEvent", R"({"reason_fmt":"Bad","errors":{"project_key":"unknown","description":"empty"}})",
         "Course: unknown\nDescription: empty\n"},
        // A task starts from the reason inside "errors"; its code line is appended.
        {"Task", R"({"reason_fmt":"outer","errors":{"reason_fmt":"inner","code":"taken"}})", "innerCode: taken\n"},
        {"Task", R"({"reason_fmt":"outer","errors":{"name":"empty","due_date":"bad"}})", "Due Date: bad\n"},
        {"Project", R"({"reason_fmt":"Refused","errors":{"name":"duplicate","code":"taken"}})",
         "Course: duplicate\nCode: taken\n"},
        // A client's later field replaces the earlier one.
        {"Client", R"({"errors":{"name":"duplicate","email":"invalid"}})", "Email: invalid\n"},
        {"PersonCost", R"({"errors":{"amount_per_hour":"negative"}})", "Amount per hour: negative\n"},
        {"TaxRate", R"({"errors":{"value":"too high"}})", "Value: too high\n"},
        // Incomes ignore the top-level reason and read their relations first.
        {"FixedIncome", R"({"reason_fmt":"ignored","errors":{"client_key":"unknown"}})", "Client: unknown\n"},
        {"FixedIncome", R"({"errors":{"task_name":"unknown","amount":"missing"}})", "Amount: missing\n"},
        {"VariableIncome", R"({"errors":{"amount_per_unit":"missing"}})", "Amount per hour: missing\n"},
        {"AttachmentInfo", R"({"reason_fmt":"Too big","errors":{"file":"too large"}})", "File: too large\n"},
        // Messages that are not texts are shown as written.
        {"Client", R"({"errors":{"phone":["a","b"]}})", "Phone: [\"a\",\"b\"]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperationDescriptions::responseToErrorMessage(c.entity, Json::parse(c.answer)), c.expected)
            << c.entity << " " << c.answer;
    // Not an object at all (a failed parse): nothing to explain.
    EXPECT_EQ(OperationDescriptions::responseToErrorMessage("Task", Json::parse("[1]")), "");
}

TEST_F(OperationDescriptionsTest, AnAttachmentErrorAboutItsOwnerIsReadUnderTheOwnersKeyMember)
{
    auto entry = saved("TimeEntry", {});
    auto attachment = saved("AttachmentInfo", {{"filename", std::string("receipt.jpg")}});
    // Linked to a time entry, the attachment reads event_key as "Attached to". Without the record,
    // the same answer falls back to the file line.
    attachment->setLink("relatedTimeEntry", entry);
    Json answer = Json::parse(R"({"errors":{"file":"too large","event_key":"unknown"}})");
    EXPECT_EQ(OperationDescriptions::responseToErrorMessage("AttachmentInfo", answer, attachment), "Attached to: unknown\n");
    EXPECT_EQ(OperationDescriptions::responseToErrorMessage("AttachmentInfo", answer), "File: too large\n");
}

TEST_F(OperationDescriptionsTest, TitlesNameTheFailureTheKindAndTheType)
{
    auto course = saved("Project", {{"name", std::string("Maths")}});
    auto event = saved("LogEvent", {});
    auto income = saved("VariableIncome", {});
    auto entry = saved("TimeEntry", {});
    struct Case {
        int type;
        RecordPtr record;
        int responseType;
        const char* expected;
    } cases[] = {
        {OperationUpdate, course, ServerResponseCommunicationError, "Communication error: Project (Update)"},
        {OperationArchive, course, ServerResponseInvalidOperation, "Invalid operation: Project (Archive)"},
        {OperationUnArchive, course, ServerResponseInvalidOperation, "Invalid operation: Project (Unarchive)"},
        {OperationCreate, event, ServerResponseInvalidOperation, "Invalid operation: Event (Create)"},
        {OperationDelete, income, ServerResponseInvalidOperation, "Invalid operation: Daily/Hourly Income (Delete)"},
        // Without a display name the type's own name stands in; a waiting operation has no failure.
        {OperationArchive, entry, ServerResponseInvalidOperation, "Invalid operation: Time (Archive)"},
        {OperationStopClock, entry, ServerResponseNone, "Time (Stop Clock)"},
        {OperationCreate, course, ServerResponseNone, "Project (Create)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperationDescriptions::getOperationErrorDescription(failed(c.type, c.record, c.responseType, "{}")),
                  c.expected);
}

TEST_F(OperationDescriptionsTest, RevertDescriptionsTellWhatARevertDoes)
{
    auto client = saved("Client", {{"name", std::string("Acme")}});
    auto course = saved("Project", {{"name", std::string("Maths")}});
    auto task = saved("Task", {{"name", std::string("Homework")}});
    task->setLink("relatedProject", course);
    auto tag = saved("Tag", {{"name", std::string("exam")}});
    auto tax = saved("TaxRate", {{"desc", std::string("Reduced")}, {"value", Decimal::fromString("7").value()}});
    auto attachment = saved("AttachmentInfo", {});
    // The expense has a quantity but no amount. Its summary has two empty fields before the
    // formatted distance.
    auto mileage = saved("Expense", {{"quantity", Decimal::fromString("12.5").value()}, {"expenseType", std::int64_t(1)}});
    ASSERT_FALSE(main->save());
    const std::string refused = R"({"status":"ERROR","reason_fmt":"Refused"})";
    // Each expected revert text starts with the explanation of the refused answer, a blank line
    // and this heading.
    const std::string head = "Refused\n\nIf you revert this operation:\n";
    struct Case {
        int type;
        RecordPtr record;
        std::string expected;
    } cases[] = {
        {OperationCreate, task, head + "The task 'Homework' (project Maths) will be deleted.\n"
                                       "All of the tasks's time, expenses and events will also be deleted."},
        {OperationUpdate, task, head + "The task 'Homework' (project Maths) will be reverted to the previous value."},
        {OperationDelete, course, head + "The project 'Maths' will be undeleted."},
        {OperationCreate, client, head + "The client 'Acme' will be deleted.\nProjects using this client will be kept."},
        {OperationUpdate, client, head + "The client \"Acme\" will be reverted to the previous value."},
        {OperationDelete, tag, head + "The tag 'exam' will be undeleted."},
        {OperationUpdate, tax, head + "The tax rate (Reduced, value 7) will be reverted to the previous value."},
        {OperationDelete, attachment, head + "The attachment (Attachment) will be undeleted."},
        // A mileage claim without an amount is summed up by its distance.
        {OperationDelete, mileage, head + "The expense (, , " + ModelFormatters::mileageQuantityForDisplay(Decimal::fromString("12.5"))
                                       + ") will be undeleted."},
        // A tag's own create never leaves the device; a revert only drops it.
        {OperationCreate, tag, head + "Nothing is sent for the tag 'exam' itself: it is kept here and travels with the "
                                      "records that carry it."},
        // Types without a revert text: the explanation alone.
        {OperationArchive, course, "Refused"},
    };
    // Every case is refused with the same answer, so only the part after the heading differs.
    for (const auto& c : cases)
        EXPECT_EQ(OperationDescriptions::getOperationRevertDescription(
                      failed(c.type, c.record, ServerResponseInvalidOperation, refused), *main),
                  c.expected);

    // A communication error is explained alone, whatever the kind.
    EXPECT_EQ(OperationDescriptions::getOperationRevertDescription(
                  failed(OperationUpdate, course, ServerResponseCommunicationError, "Connection failure"), *main),
              "Error communicating with server - check your network connection and retry");
}

TEST_F(OperationDescriptionsTest, ARefusedTimeEntryCreateExplainsTheFieldAndTheDeletion)
{
    auto course = saved("Project", {{"name", std::string("Maths")}});
    auto entry = saved("TimeEntry", {{"hours", 0.0}, {"dateUTC", day(2026, 3, 2)}});
    entry->setLink("relatedProject", course);
    ASSERT_FALSE(main->save());
    auto op = failed(OperationCreate, entry, ServerResponseInvalidOperation,
                     R"({"status":"ERROR","errors":{"hours":"must be positive"}})");
    std::string text = OperationDescriptions::getOperationRevertDescription(op, *main);
    // The field line ends with its own newline and the heading adds two more, hence three in a
    // row.
    const std::string head = "Hours: must be positive\n\n\nIf you revert this operation:\nThe time entry (";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("Maths"), std::string::npos) << text;
    const std::string tail = ") will be deleted.";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // A refused StopClock is explained by its reason_fmt, followed by a fixed revert text.
    auto stop = failed(OperationStopClock, entry, ServerResponseInvalidOperation, R"({"reason_fmt":"Stopped"})");
    EXPECT_EQ(OperationDescriptions::getOperationRevertDescription(stop, *main),
              "Stopped\n\nIf you revert this operation:\nThe clock had already been stoped. Press revert to dismiss.");
}
