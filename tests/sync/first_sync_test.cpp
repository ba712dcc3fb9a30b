/*
 * Tests the first-sync build, which turns records saved before sign-in into queued operations. The
 * first test checks the order and contents of a rebuilt queue while the network is off. The second
 * lets a build run through to the service and lists the records back. The third checks that no
 * build starts when none is due or when signed out. The fixture wires store, queue, sync manager,
 * attachment transfer and builder in that order. It counts each FirstSyncQueueHasBeenBuilt
 * notification in builds, which waitForBuild polls before waiting for sync and downloads to
 * settle.
 */
#include "service_fixture.h"

#include "shell/settings_keys.h"
#include "sync/attachments.h"
#include "sync/first_sync.h"
#include "sync/sync_manager.h"

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;
namespace keys = zorv::settings_keys;

namespace {

// A store that grew offline, then an account: the first-sync build turns it into a queue.
class FirstSyncTest : public ServiceFixture {
protected:
    // Each object takes a reference to the one made before it: the queue to the store, the manager
    // to the queue, the transfer and builder to the manager. Because of that, this order must
    // hold. The sign-in happens before install, so the installed manager starts out signed in.
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // When the base fixture skips the test, nothing below is built. TearDown's resets then act
        // on null pointers, which is harmless.
        if (IsSkipped())
            return;
        // Attachment files go under the test's own folder, so every run starts without files from
        // another.
        AttachmentManager::setAttachmentsFolder(std::filesystem::path(folder()) / "Attachments");
        queue = std::make_unique<OperationQueueManager>(store);
        // The cookie file sits beside the store path, so the sign-in below is kept for every
        // request the manager sends.
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside(path));
        ASSERT_TRUE(signIn(manager->http()));
        manager->install();
        transfer = std::make_unique<AttachmentTransfer>(*manager);
        builder = std::make_unique<FirstSyncBuilder>(*manager);
        // The handle keeps the observer registered; resetting it in TearDown stops the lambda,
        // which captures this, from running after the fixture is gone.
        built = ObserverHandle(NotificationCenter::defaultCenter(),
                               NotificationCenter::defaultCenter().addObserver(notifications::FirstSyncQueueHasBeenBuilt,
                                                                               nullptr, [this](const Notification&) { ++builds; }));
    }

    // Teardown runs in reverse order of construction: the observer first, then the builder and
    // transfer that hold the manager, then the manager that holds the queue.
    void TearDown() override
    {
        built.reset();
        builder.reset();
        transfer.reset();
        manager.reset();
        queue.reset();
        ServiceFixture::TearDown();
    }

    // Creates the record in the main context and sets each link. Nothing is written until save()
    // is called.
    RecordPtr add(const std::string& entity, std::initializer_list<std::pair<const char*, Value>> fields,
                  std::initializer_list<std::pair<const char*, RecordPtr>> links = {})
    {
        auto r = make(*main, entity, fields);
        for (const auto& [link, target] : links)
            r->setLink(link, target);
        return r;
    }

    // A false result from save() is what the test takes as a successful save.
    void save() { ASSERT_FALSE(main->save()); }

    // ASSERT inside this void helper only returns from the helper, not the test. The test still
    // records the failure and goes on. The second wait covers sync work and downloads still
    // running after the notification.
    void waitForBuild(int count = 1)
    {
        ASSERT_TRUE(waitUntil([&] { return builds >= count; })) << "no build ended";
        ASSERT_TRUE(waitUntil([this] { return !manager->isSyncInProgress() && transfer->downloadsRunning() == 0; }));
    }

    // "entity/type" of the queued operations, consecutive repeats folded into one.
    std::vector<std::string> runs()
    {
        std::vector<std::string> out;
        // Consecutive operations with the same class and type collapse into one run. For example,
        // 250 TimeEntry creates give the single entry "TimeEntry/1". A missing field shows as ""
        // or -1.
        for (const auto& op : queue->getOperations()) {
            std::string run = op->string("entityClass").value_or("") + "/" +
                              std::to_string(op->integer("operationType").value_or(-1));
            if (out.empty() || out.back() != run)
                out.push_back(run);
        }
        return out;
    }

    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
    std::unique_ptr<AttachmentTransfer> transfer;
    std::unique_ptr<FirstSyncBuilder> builder;
    ObserverHandle built;
    int builds = 0;
};

} // namespace

TEST_F(FirstSyncTest, AnUnfinishedBuildQueuesEveryRecordAgainNamesFirstCompletionsLast)
{
    auto client = add("Client", {{"name", std::string("Acme")}});
    auto open = add("Project", {{"name", std::string("Maths")}}, {{"relatedClient", client}});
    auto done = add("Project", {{"name", std::string("History")}, {"complete", true}});
    auto task = add("Task", {{"name", std::string("Exam")}, {"percentageComplete", 100.0}}, {{"relatedProject", open}});
    std::vector<RecordPtr> entries;
    // The day cycles through 1 to 28: i = 27 gives March 28 and i = 28 gives March 1 again.
    for (int i = 0; i < 250; ++i)
        entries.push_back(add("TimeEntry", {{"hours", 1.0}, {"dateUTC", day(2026, 3, 1 + i % 28)}},
                              {{"relatedProject", open}, {"relatedTask", task}}));
    add("Expense", {{"amount", Decimal(12)}, {"dateUTC", day(2026, 3, 2)}}, {{"relatedProject", open}});
    // Deletions that were queued when the build was cut off: sent again when the service has the record.
    add("Project", {{"name", std::string("Gone")}, {"key", std::string("0123456789abcdef0123456789abcdef")},
                    {"entityDeleted", true}});
    // This deleted project has no key. The operation count below leaves room for only one
    // deletion, so only the keyed "Gone" gets one.
    add("Project", {{"name", std::string("Never sent")}, {"entityDeleted", true}});
    // Pulled, its file never fetched: nothing to upload.
    add("AttachmentInfo", {{"key", std::string("fedcba9876543210fedcba9876543210")}, {"filename", std::string("a.jpeg")}});
    save();
    // Only entries[7] is running. The loop below checks that it alone carries start_clock and this
    // reference_date.
    updateRunningTimeEntry(entries[7]->uri(), std::string("2026-12-14 01:00:00"));

    // Signed in, with a build that was cut off: what it had queued is dropped and queued again.
    syncMode = true;
    // With the network off, nothing is sent, so the built queue stays in place for inspection.
    manager->setNetworkAvailable(false);
    // This stale create must not survive the build. The total below has no room for it.
    queue->queueOperation(OperationCreate, Json {{"name", "Maths"}}, std::nullopt, open);
    SettingsStore::shared().set(keys::FirstSyncQueueNeedsToBeBuilt, true);
    // buildIfDue starts a build because the flag is set and syncMode is on. While that build runs,
    // a direct second start returns false.
    ASSERT_TRUE(builder->buildIfDue());
    EXPECT_FALSE(builder->buildQueueForFirstSync()); // never two at once
    waitForBuild();
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(FirstSyncBuilder::firstSyncQueueNeedsToBeBuilt());

    EXPECT_EQ(runs(), (std::vector<std::string> {"Client/1", "Project/1", "Project/0", "Task/1", "TimeEntry/1", "Expense/1",
                                                  "Task/2", "Project/3"}));
    auto ops = queue->getOperations();
    // The sum follows the runs: 1 client, 2 project creates folded into one run, 1 more project
    // operation, 1 task, 250 entries, 1 expense, the task's update and 1 deletion, which is 258.
    EXPECT_EQ(ops.size(), 1u + 2 + 1 + 1 + 250 + 1 + 1 + 1);
    std::set<std::string> entryUris;
    for (const auto& op : ops) {
        // A missing parameter dictionary becomes an empty object, so the contains and value checks
        // below still run.
        const Json params = OperationQueueManager::parameterDictionary(op).value_or(Json::object());
        const std::string uri = op->string("relatedEntityId").value_or("");
        if (op->string("entityClass") == "TimeEntry") {
            entryUris.insert(uri);
            EXPECT_EQ(params.contains("start_clock"), uri == entries[7]->uri()) << params.dump();
            if (uri == entries[7]->uri())
                EXPECT_EQ(params.value("reference_date", ""), "2026-12-14 01:00:00");
            // The course is named by its queued Create, not by a second name.
            EXPECT_EQ(params.value("x_coredata_id-project_key", ""), open->uri());
            EXPECT_FALSE(params.contains("project_name"));
        }
        // Completion is left out of the creates. It travels in the separate update checked below,
        // where 100.0 is sent as the string "100".
        if (uri == done->uri() && op->integer("operationType") == OperationCreate)
            EXPECT_FALSE(params.contains("complete")) << params.dump();
        if (uri == task->uri() && op->integer("operationType") == OperationCreate)
            EXPECT_FALSE(params.contains("percentage_complete")) << params.dump();
        if (uri == task->uri() && op->integer("operationType") == OperationUpdate)
            EXPECT_EQ(params, (Json {{"percentage_complete", "100"}}));
    }
    EXPECT_EQ(entryUris.size(), 250u); // three pages, no record twice or left out
}

TEST_F(FirstSyncTest, TheBuiltQueueReachesTheService)
{
    auto course = add("Project", {{"name", std::string("Maths")}, {"complete", true}});
    auto task = add("Task", {{"name", std::string("Exam")}, {"percentageComplete", 100.0}}, {{"relatedProject", course}});
    auto entry = add("TimeEntry", {{"hours", 2.0}, {"dateUTC", day(2026, 3, 2)}}, {{"relatedProject", course}, {"relatedTask", task}});
    save();
    // The picture is a short byte string attached to the entry; it is saved so the build can queue
    // its AttachmentInfo.
    auto picture = AttachmentTransfer::addPicture(entry, std::string("\xFF\xD8\xFF\xE0", 4) + "pixels");
    save();

    syncMode = true;
    ASSERT_TRUE(builder->buildQueueForFirstSync());
    waitForBuild();
    // An empty queue after the wait means the service accepted every operation. The key check then
    // shows each record, the picture included, got its service key back.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    for (const auto& r : {course, task, entry, picture})
        EXPECT_FALSE(r->string("key").value_or("").empty()) << r->entityName();

    // Posts a list request with "&lang=en" as its form body. Parsing without exceptions turns a
    // bad body into a discarded value instead of a throw.
    auto list = [&](const std::string& service) {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + "/" + service + "/list";
        request->body = "&lang=en";
        return Json::parse(send(manager->http(), request).body, nullptr, false);
    };
    Json courses = list("projects")["projects"];
    ASSERT_EQ(courses.size(), 1u);
    // The service sees the project as complete even though its create left completion out, so the
    // later update arrived.
    EXPECT_TRUE(courses[0].value("complete", false));
    Json tasks = list("tasks")["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].value("percentage_complete", 0.0), 100.0);
    EXPECT_EQ(list("attachment_info")["attachment_info"].size(), 1u);
}

// A build needs both the FirstSyncQueueNeedsToBeBuilt flag and syncMode. Each half alone leaves
// the queue empty and the counter at zero.
TEST_F(FirstSyncTest, NoBuildWhenNoneIsDue)
{
    add("Project", {{"name", std::string("Maths")}});
    save();
    syncMode = true;
    EXPECT_FALSE(builder->buildIfDue()); // nothing was begun
    syncMode = false;
    SettingsStore::shared().set(keys::FirstSyncQueueNeedsToBeBuilt, true);
    EXPECT_FALSE(builder->buildIfDue()); // signed out
    EXPECT_EQ(queue->countQueuedOperations(), 0u);
    EXPECT_EQ(builds, 0);
}
