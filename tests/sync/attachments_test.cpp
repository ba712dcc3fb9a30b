/*
 * Tests for picture attachments: how file names are cleaned and kept inside the attachments
 * folder, how uploads, pulls, downloads, deletes and reverts move records and files, and how
 * attachment records are put on the wire. Most tests use the AttachmentsTest fixture, which signs
 * in to the test service and builds a queue, a sync manager and an attachment transfer in that
 * order. After each change, settle() waits until syncing, reloading and downloads have stopped,
 * and only then are the queue, the record flags and the folder's files checked. CannedServer
 * stands in for the service where a test needs answers the real one would not give.
 */
#include "service_fixture.h"

#include "services/wire_records.h"
#include "sync/attachments.h"
#include "sync/sync_manager.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <fstream>

using namespace zorv;
using namespace zorv::test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The first four bytes are taken by explicit count and the rest is plain text. Every test compares
// downloaded or written files byte for byte against this value.
const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture bytes";

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file in binary mode. A missing file gives an empty string instead of
    // failing, so comparisons against Jpeg simply fail.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under the folder, by name relative to it.
std::set<std::string> filesUnder(const fs::path& folder)
{
    // A set gives a sorted list with no duplicates, so tests can compare sizes and look up names
    // before and after a pull.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out.insert(fs::relative(e.path(), folder).string());
    return out;
}

// A stand-in service on 127.0.0.1 that answers every request with one canned answer, or never.
class CannedServer {
public:
    // Port 0 lets the system pick a free port, which url() reads back. Each new connection adds
    // one to requests, so the counter counts connections rather than HTTP requests.
    CannedServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++requests;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Answers only once the data just read holds the blank line that ends the
                    // headers. When hang is set, nothing is ever sent and the client has to time
                    // out.
                    if (hang || !socket->readAll().contains("\r\n\r\n"))
                        return;
                    // Content-Length comes from body.size(), and "Connection: close" plus the
                    // disconnect ends every exchange after one answer. status and body are read
                    // when the answer is sent, so a test can change them between requests.
                    socket->write(QByteArray::fromStdString("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n"
                                                            "Content-Length: " + std::to_string(body.size()) +
                                                            "\r\nConnection: close\r\n\r\n" + body));
                    socket->disconnectFromHost();
                });
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }

    std::string status = "200 OK";
    std::string body;
    bool hang = false;
    int requests = 0;

private:
    QTcpServer server_;
};

class AttachmentsTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        // A skipped base fixture leaves nothing to build on, so setup stops here.
        ServiceFixture::SetUp();
        if (IsSkipped())
            return;
        folderPath = fs::path(folder()) / "Attachments";
        // The folder is set before the manager exists, so every file operation during the test
        // goes to this test's own directory.
        AttachmentManager::setAttachmentsFolder(folderPath);
        syncMode = true;
        queue = std::make_unique<OperationQueueManager>(store);
        // The queue has to exist first because the manager keeps a reference to it. The cookie
        // file sits beside the store path.
        manager = std::make_unique<SyncManager>(*queue, HttpClient::cookieFileBeside(path));
        // Signs in before install() so the sync started by install runs with a session.
        ASSERT_TRUE(signIn(manager->http()));
        manager->install();
        transfer = std::make_unique<AttachmentTransfer>(*manager);
    }

    void TearDown() override
    {
        // Torn down in reverse order of construction, because the transfer holds the manager and
        // the manager holds the queue.
        transfer.reset();
        manager.reset();
        queue.reset();
        ServiceFixture::TearDown();
    }

    MediatorFactory& services() { return MediatorFactory::instance(); }

    void settle()
    {
        // The assertion fails the test if the condition is not met within waitUntil's limit,
        // instead of letting later checks run on a half-finished sync.
        ASSERT_TRUE(waitUntil([this] {
            return !manager->isSyncInProgress() && !manager->isReloading() && transfer->downloadsRunning() == 0;
        }));
    }

    // A time entry known to the service.
    RecordPtr syncedEntry()
    {
        // The project is created through its mediator first so the entry has a linked owner when
        // it is queued.
        auto course = main->insert("Project");
        course->setValue("name", std::string("Maths"));
        services().projectMediator().createEntity(course, {});
        auto entry = main->insert("TimeEntry");
        entry->setLink("relatedProject", course);
        entry->setValue("desc", std::string("Reading"));
        entry->setValue("hours", 1.5);
        entry->setValue("dateUTC", day(2026, 3, 2));
        services().timeEntryMediator().createEntity(entry, {});
        // Waits for the upload so the entry has a service key. Attachments queued afterwards can
        // then name it by event_key.
        settle();
        EXPECT_FALSE(entry->string("key").value_or("").empty()) << queue->operationsDump();
        return entry;
    }

    RecordPtr attach(const RecordPtr& owner)
    {
        // addPicture writes the bytes and returns the record. The create operation is queued only
        // by the mediator call below.
        auto record = AttachmentTransfer::addPicture(owner, Jpeg);
        EXPECT_TRUE(record);
        services().attachmentInfoMediator().createEntity(record, {});
        return record;
    }

    Json serviceList()
    {
        auto request = std::make_shared<ServiceRequest>();
        request->url = base + "/attachment_info/list";
        // include_deleted makes deleted records stay in the list, which lets the delete test read
        // the deleted flag.
        request->body = "&lang=en&include_deleted=true";
        // The body is parsed with exceptions turned off. The result is the attachment_info array,
        // or an empty array when the key is absent.
        return Json::parse(send(manager->http(), request).body, nullptr, false).value("attachment_info", Json::array());
    }

    fs::path local(const RecordPtr& r) { return folderPath / r->string("localFilename").value_or("<none>"); }

    fs::path folderPath;
    std::unique_ptr<OperationQueueManager> queue;
    std::unique_ptr<SyncManager> manager;
    std::unique_ptr<AttachmentTransfer> transfer;
};

} // namespace

TEST(AttachmentFilesTest, NamesStayInsideTheFolder)
{
    QTemporaryDir dir;
    const fs::path folder = fs::path(dir.path().toStdString()) / "Attachments";
    // This test uses no fixture, so it sets a folder of its own in a temporary directory.
    AttachmentManager::setAttachmentsFolder(folder);

    // Each name is paired with the cleaned name expected for it. Paths with either kind of
    // separator keep only their last part. Empty names, ".", "..", names ending in a separator,
    // names with a newline and a 300-character name all give no name.
    const std::pair<std::string, std::optional<std::string>> names[] = {
        {"photo.jpeg", "photo.jpeg"},
        {"../../etc/passwd", "passwd"},
        {"/tmp/abs.jpeg", "abs.jpeg"},
        {"..\\..\\x.jpg", "x.jpg"},
        {"a/b/", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"dir/..", std::nullopt},
        {"", std::nullopt},
        {"x\ny.jpeg", std::nullopt},
        {std::string(300, 'a'), std::nullopt},
    };
    for (const auto& [name, safe] : names) {
        EXPECT_EQ(AttachmentManager::safeFileName(name), safe) << name;
        auto full = AttachmentManager::fullPathForFile(name);
        // fullPathForFile must succeed exactly when safeFileName does, and what it gives must sit
        // directly in the folder.
        EXPECT_EQ(full.has_value(), safe.has_value()) << name;
        if (full)
            EXPECT_EQ(full->parent_path(), folder) << name;
    }

    // New pictures get names of their own; a name already present is replaced.
    auto a = AttachmentManager::writeNSDataToFile("Expense.jpeg", "one");
    // Two writes under the same plain name get different names: a 36-character suffix of hex
    // digits and dashes is added before the extension.
    auto b = AttachmentManager::writeNSDataToFile("Expense.jpeg", "two");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex("Expense-[0-9A-F-]{36}\\.jpeg"))) << *a;
    // A name that already carries the suffix is used as it stands, and its file is overwritten.
    // "three" replaces "one" under the same path.
    auto again = AttachmentManager::writeNSDataToFile(a->filename().string(), "three");
    EXPECT_EQ(again, a);
    EXPECT_EQ(readFile(*a), "three");
    EXPECT_TRUE(std::regex_match(AttachmentManager::getFullPathUniqueFilename("notes")->filename().string(),
                                 std::regex("notes-[0-9A-F-]{36}")));

    // Deleting by a hostile name touches only the folder.
    std::ofstream(folder.parent_path() / "keep.jpeg") << "x";
    std::ofstream(folder / "keep.jpeg") << "x";
    // "../keep.jpeg" is cut down to "keep.jpeg", so only the copy inside the folder goes. The
    // empty name removes nothing.
    AttachmentManager::deleteAttachmentFile("../keep.jpeg");
    AttachmentManager::deleteAttachmentFile("");
    EXPECT_TRUE(fs::exists(folder.parent_path() / "keep.jpeg"));
    EXPECT_FALSE(fs::exists(folder / "keep.jpeg"));

    // The picture is scaled by the smaller of the two ratios. For 3000x4000 into 640x480 the
    // ratios are 0.213 and 0.12, so 0.12 gives 360x480. For 1280x480 the ratios are 0.5 and 1, so
    // 0.5 gives 640x240.
    EXPECT_EQ(AttachmentManager::scaledSizeToFit(3000, 4000, 640, 480), std::make_pair(360, 480));
    EXPECT_EQ(AttachmentManager::scaledSizeToFit(1280, 480, 640, 480), std::make_pair(640, 240));
}

TEST_F(AttachmentsTest, APictureIsUploadedInTwoStepsAndComesBackAsTheServiceStoresIt)
{
    auto entry = syncedEntry();
    auto record = attach(entry);
    const std::string first = record->string("localFilename").value_or("");
    EXPECT_TRUE(std::regex_match(first, std::regex("TimeEntry-[0-9A-F-]{36}\\.jpeg"))) << first;
    // The first queued operation for the record is the create. Its parameters name the owner by
    // class and service key, and the file by its local name.
    auto params = OperationQueueManager::parameterDictionary(queue->getOperationsForEntity(record).at(0)).value_or(Json());
    EXPECT_EQ(params.value("class_name", ""), "TimeEntry");
    EXPECT_EQ(params.value("event_key", ""), entry->string("key").value_or("-"));
    EXPECT_EQ(params.value("filename", ""), first);
    settle();

    // After settling, the queue is empty and the record has both a service key and a download url,
    // with the file held locally and remotely.
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_FALSE(record->string("key").value_or("").empty());
    EXPECT_FALSE(record->string("url").value_or("").empty());
    EXPECT_TRUE(record->boolValue("storedRemotely"));
    EXPECT_TRUE(record->boolValue("storedLocally"));
    EXPECT_EQ(record->link("relatedTimeEntry"), entry);
    EXPECT_EQ(readFile(local(record)), Jpeg);
    EXPECT_EQ(filesUnder(folderPath).size(), 1u); // fetched again over the same name
    Json onService = serviceList();
    ASSERT_EQ(onService.size(), 1u);
    EXPECT_EQ(onService[0].value("key", ""), record->string("key").value_or("-"));
    EXPECT_EQ(onService[0].value("event_key", ""), entry->string("key").value_or("-"));

    // Deleted while signed in: the file goes once the service has confirmed.
    transfer->deleteAttachment(record, {});
    // While signed in, the delete only queues an operation, so the file is still there until the
    // service confirms.
    EXPECT_TRUE(fs::exists(local(record)));
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_TRUE(filesUnder(folderPath).empty());
    // The service keeps the record, marked as deleted.
    EXPECT_TRUE(serviceList()[0].value("deleted", false));
}

TEST_F(AttachmentsTest, PulledAttachmentsAreDownloadedUnderSafeNamesOnly)
{
    auto entry = syncedEntry();
    auto record = attach(entry);
    settle();
    const std::string url = record->string("url").value_or("");
    ASSERT_FALSE(url.empty());
    const std::string entryKey = entry->string("key").value_or("");

    // As on a second device: the record and its file are not here, the pull brings both.
    const std::string key = record->string("key").value_or("");
    {
        const fs::path file = local(record);
        // The record is deleted and saved, and its file removed, all under the context lock. The
        // empty result of save() means no error.
        ContextLock lock(*main);
        main->deleteObject(record);
        ASSERT_FALSE(main->save());
        fs::remove(file);
    }
    // Clears the stored pull date for attachments, so the reload asks for the whole list and
    // brings the record back.
    SettingsStore::shared().remove("AttachmentInfo");
    manager->reload();
    settle();
    {
        ContextLock lock(*main);
        record = Mediator::getObjectByKey(key, "AttachmentInfo", *main);
    }
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->boolValue("storedLocally"));
    EXPECT_EQ(record->link("relatedTimeEntry"), entry);
    EXPECT_EQ(readFile(local(record)), Jpeg);
    // The pull stores a new date under the same setting.
    EXPECT_FALSE(SettingsStore::shared().string("AttachmentInfo").value_or("").empty());

    const fs::path outside = folderPath.parent_path();
    const auto before = filesUnder(outside);

    // Six records with hostile names, all pointing at the real picture url. The list's
    // modification_date must end up stored.
    Json list {{"modification_date", "2026-12-14 01:00:00"}, {"attachment_info", Json::array()}};
    const char* hostile[] = {"../../evil.jpeg", "..", "/tmp/abs.jpeg", "", "sub/../../x.jpeg", "."};
    int n = 0;
    for (const char* name : hostile)
        list["attachment_info"].push_back({{"key", "hostile" + std::to_string(n++)}, {"filename", name}, {"url", url},
                                           {"class_name", "TimeEntry"}, {"event_key", entryKey}, {"size", 17}});
    // The list is imported with true. Single records elsewhere in these tests are imported with
    // false.
    ASSERT_TRUE(transfer->importAnswer(list, true));
    settle();

    std::set<std::string> added;
    for (const auto& f : filesUnder(outside))
        if (!before.count(f))
            added.insert(f);
    // Every hostile name, even those with no usable name, must produce exactly one new file under
    // the parent.
    ASSERT_EQ(added.size(), std::size(hostile)) << ::testing::PrintToString(added);
    for (const auto& f : added) {
        EXPECT_EQ(f.rfind("Attachments/", 0), 0u) << f;
        // "Attachments/" is 12 characters long, so no further slash from there on means the file
        // sits directly in the folder.
        EXPECT_EQ(f.find('/', 12), std::string::npos) << f;
        EXPECT_EQ(readFile(outside / f), Jpeg) << f;
    }
    EXPECT_FALSE(fs::exists("/tmp/abs.jpeg") && readFile("/tmp/abs.jpeg") == Jpeg);
    EXPECT_EQ(SettingsStore::shared().string("AttachmentInfo").value_or(""), "2026-12-14 01:00:00");
    ContextLock lock(*main);
    auto pulled = Mediator::getObjectByKey("hostile0", "AttachmentInfo", *main);
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(pulled->boolValue("storedLocally"));
    EXPECT_EQ(pulled->link("relatedTimeEntry"), entry);
    // "../../evil.jpeg" keeps only "evil.jpeg", then gets the unique suffix like a new picture.
    EXPECT_TRUE(std::regex_match(pulled->string("localFilename").value_or(""), std::regex("evil-[0-9A-F-]{36}\\.jpeg")));

    // Deleted on the service: the record and its file go.
    const fs::path file = folderPath / pulled->string("localFilename").value_or("");
    // A single record marked deleted makes the import remove both the record and its file.
    ASSERT_TRUE(transfer->importAnswer(Json {{"key", "hostile0"}, {"deleted", true}}, false));
    // The refresh drops the stale in-memory object, so the key lookup sees the store.
    main->refresh(pulled, false);
    EXPECT_FALSE(Mediator::getObjectByKey("hostile0", "AttachmentInfo", *main));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AttachmentsTest, FailedDownloadsWriteNothingAndTimeOutsWaitInTheQueue)
{
    auto entry = syncedEntry();
    auto record = attach(entry);
    settle();
    const std::string realUrl = record->string("url").value_or("");
    const fs::path file = local(record);

    // An error page is no picture, nor is a local file: the file stays as it was.
    for (const std::string& url : {base + "/attachment_info/file/0", std::string("file:///etc/hostname")}) {
        // A changed data_key makes the import try the download. Neither an error page from the
        // service nor a file: url may replace the stored file.
        transfer->importAnswer(Json {{"key", record->string("key").value_or("")}, {"url", url},
                                     {"filename", file.filename().string()}, {"data_key", "changed" + url}},
                               false);
        settle();
        EXPECT_EQ(readFile(file), Jpeg) << url;
        EXPECT_EQ(filesUnder(folderPath).size(), 1u) << url;
    }
    // These failures queue nothing.
    EXPECT_EQ(queue->countQueuedOperations(), 0u);

    // A service that never answers: after the retries one DownloadAttachment waits, however often.
    CannedServer silent;
    silent.hang = true;
    // The download limits are made small so that retries run out quickly against the silent
    // server.
    transfer->setDownloadLimits(1, 1);
    for (int i = 0; i < 2; ++i) {
        transfer->importAnswer(Json {{"key", record->string("key").value_or("")}, {"url", silent.url() + "/f"},
                                     {"filename", file.filename().string()}, {"data_key", "again" + std::to_string(i)}},
                               false);
        settle();
    }
    // At least four connections are expected, two tries for each of the two imports.
    EXPECT_GE(silent.requests, 4); // two downloads, each tried twice
    auto waiting = queue->getOperationsForEntity(record);
    // The second import does not add a second download: only one DownloadAttachment operation is
    // waiting, with the latest url.
    ASSERT_EQ(waiting.size(), 1u) << queue->operationsDump();
    EXPECT_EQ(waiting[0]->integer("operationType").value_or(-1), OperationDownloadAttachment);
    EXPECT_EQ(OperationQueueManager::parameterDictionary(waiting[0]).value_or(Json()).value("url", ""), silent.url() + "/f");
    EXPECT_EQ(readFile(file), Jpeg);

    // Sent by the push: a failure is recorded on it (not left in progress), a success removes it.
    manager->sync();
    settle();
    waiting = queue->getOperationsForEntity(record);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->integer("serverResponseType").value_or(-1), ServerResponseCommunicationError);
    {
        ContextLock lock(*main);
        // Pointing the record back at the real url lets the next push's download succeed and leave
        // the queue empty.
        record->setValue("url", realUrl);
        ASSERT_FALSE(main->save());
    }
    manager->sync();
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u) << queue->operationsDump();
    EXPECT_TRUE(record->boolValue("storedLocally"));
    EXPECT_EQ(readFile(local(record)), Jpeg);
}

TEST_F(AttachmentsTest, UploadAddressAnswersThatUploadNothingKeepTheCreate)
{
    auto entry = syncedEntry();
    CannedServer fake;
    // "URI" is pointed at the fake server, and the cached base address is forgotten so that
    // requests go there.
    SettingsStore::shared().set("URI", fake.url());
    NetworkRequestFactory::forgetBaseAddress();
    auto record = attach(entry);
    struct Case {
        const char* status;
        std::string body;
        int responseType;
        const char* message;
    } cases[] = {
        {"200 OK", R"({"status": "OK"})", ServerResponseCommunicationError, "Error getting an Attachment Upload URL"},
        {"200 OK", R"({"status": "OK", "url": ""})", ServerResponseCommunicationError, "Error getting an Attachment Upload URL"},
        {"200 OK", R"({"status": "OK", "url": "file:///tmp/x"})", ServerResponseCommunicationError,
         "Error getting an Attachment Upload URL"},
        {"200 OK", "", ServerResponseCommunicationError, "Error getting an Attachment Upload URL"},
        {"200 OK", "<html>", ServerResponseCommunicationError, "Error getting an Attachment Upload URL"},
        {"401 Unauthorized", R"({"status": "ERROR"})", ServerResponseCommunicationError, "Authentication error"},
        {"200 OK", R"({"status": "ERROR", "reason_fmt": "No"})", ServerResponseInvalidOperation, nullptr},
    };
    for (const auto& c : cases) {
        fake.status = c.status;
        fake.body = c.body;
        // The first case is processed by the settle after attach. Each later case retries the same
        // create by its sequence number.
        if (auto op = queue->getOperationsForEntity(record); !op.empty())
            manager->retryOperation(op[0]->integer("sequenceNumber").value_or(0));
        settle();
        auto ops = queue->getOperationsForEntity(record);
        ASSERT_EQ(ops.size(), 1u) << c.body;
        EXPECT_EQ(ops[0]->integer("serverResponseType").value_or(-1), c.responseType) << c.body;
        EXPECT_EQ(ops[0]->string("serverResponse").value_or(""), c.message ? c.message : c.body) << c.body;
    }
    // The create stays queued, the record gets no key, and the file is kept.
    EXPECT_TRUE(record->string("key").value_or("").empty());
    EXPECT_TRUE(fs::exists(local(record)));
    // Restores the real service address for the rest of the fixture.
    SettingsStore::shared().set("URI", base);
    NetworkRequestFactory::forgetBaseAddress();
}

TEST_F(AttachmentsTest, ARefusedUploadBlocksTheQueueAndARevertRemovesRecordAndFile)
{
    auto entry = syncedEntry();
    // The entry is gone on the service: the upload for it is refused.
    auto request = std::make_shared<ServiceRequest>();
    // Deletes the owning entry directly on the service, without going through the queue, so the
    // service refuses the attachment upload.
    request->url = base + "/time_cells/delete";
    request->body = "&lang=en&key=" + entry->string("key").value_or("");
    send(manager->http(), request);
    auto record = attach(entry);
    settle();
    auto errors = manager->syncOperationErrors();
    ASSERT_EQ(errors.size(), 1u) << queue->operationsDump();
    const fs::path file = local(record);
    ASSERT_TRUE(fs::exists(file));

    // Reverting the refused create removes the operation, the file, the record and the entry's
    // link to it.
    EXPECT_TRUE(manager->revertOperation(errors[0]->integer("sequenceNumber").value_or(0)));
    settle();
    EXPECT_EQ(queue->countQueuedOperations(), 0u);
    EXPECT_FALSE(fs::exists(file));
    ContextLock lock(*main);
    EXPECT_EQ(main->count(FetchRequest("AttachmentInfo")), 0u);
    EXPECT_TRUE(entry->linked("relatedAttachmentsInfo").empty());
}

TEST_F(AttachmentsTest, DeletingOfflineRemovesTheFileAtOnce)
{
    // syncMode off makes the mediators work offline, so deleting the attachment removes the file
    // at once and queues nothing.
    syncMode = false;
    auto entry = main->insert("Expense");
    ASSERT_FALSE(main->save());
    auto record = AttachmentTransfer::addPicture(entry, Jpeg);
    services().attachmentInfoMediator().createEntity(record, {});
    const fs::path file = local(record);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("Expense-[0-9A-F-]{36}\\.jpeg")));
    transfer->deleteAttachment(record, {});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(queue->countQueuedOperations(), 0u);
}

TEST(AttachmentWireTest, OwnersAreNamedByKindAndKey)
{
    QTemporaryDir dir;
    // This test uses a store and context of its own, with no service, because serializing a record
    // needs no network.
    auto store = PersistentStore::open(dir.path().toStdString() + "/zorv.sqlite");
    auto ctx = std::make_shared<ObjectContext>(store);
    MediatorFactory::instance().configure(ctx);
    const WireRecords* wire = wireRecordsFor("AttachmentInfo");
    ASSERT_TRUE(wire);
    auto course = ctx->insert("Project");
    course->setValue("name", std::string("Maths"));
    course->setValue("key", std::string("P1"));
    auto task = ctx->insert("Task");
    task->setValue("name", std::string("Exam")); // no key yet
    auto expense = ctx->insert("Expense");
    ASSERT_FALSE(ctx->save());
    auto attached = [&](const char* link, const RecordPtr& owner) {
        auto a = ctx->insert("AttachmentInfo");
        a->setValue("filename", std::string("x.jpeg"));
        a->setValue("contentType", std::string("image/jpeg"));
        a->setLink(link, owner);
        return a;
    };
    // An owner that has a key is named by <kind>_key. The empty url, data_key and size are still
    // sent as empty strings.
    EXPECT_EQ(wire->serialize(attached("relatedProject", course)),
              (Json {{"project_key", "P1"}, {"class_name", "Project"}, {"url", ""}, {"filename", "x.jpeg"},
                     {"content_type", "image/jpeg"}, {"data_key", ""}, {"size", ""}}));
    Json forTask = wire->serialize(attached("relatedTask", task));
    EXPECT_EQ(forTask.value("task_name", ""), "Exam");
    // A task without a key is named by its name and by an x_coredata_id-task_key carrying its
    // local uri, and task_key itself is left out.
    EXPECT_EQ(forTask.value("x_coredata_id-task_key", ""), task->uri());
    EXPECT_FALSE(forTask.contains("task_key"));
    auto onExpense = attached("relatedExpense", expense);
    onExpense->setValue("fileSize", std::int64_t(2048));
    Json forExpense = wire->serialize(onExpense);
    EXPECT_EQ(forExpense.value("class_name", ""), "Expense");
    EXPECT_EQ(forExpense.value("x_coredata_id-event_key", ""), expense->uri());
    // An expense is named by event_key, with class_name Expense. The integer fileSize 2048 is sent
    // as the string "2048".
    EXPECT_EQ(forExpense.value("size", ""), "2048");

    // Undo values: the file name goes back to the local file.
    wire->conditionalUpdateLocalStoredObject(onExpense, Json {{"filename", "old.jpeg"}, {"size", "12"}});
    EXPECT_EQ(onExpense->string("localFilename").value_or(""), "old.jpeg");
    EXPECT_EQ(onExpense->integer("fileSize").value_or(0), 12);
}

TEST_F(AttachmentsTest, RevertingAnUpdateOrAWaitingDownloadKeepsThePicture)
{
    auto entry = syncedEntry();
    auto record = attach(entry);
    settle();
    const std::string old = record->string("localFilename").value_or("");
    // Network off, so the updates below stay in the queue where they can be reverted.
    manager->setNetworkAvailable(false);

    // The picture replaced, the change refused: the new file goes, the old name comes back.
    auto replacement = AttachmentManager::writeNSDataToFile("TimeEntry.jpeg", Jpeg + "new");
    ASSERT_TRUE(replacement);
    const std::string fresh = replacement->filename().string();
    {
        auto draftContext = services().newManagedObjectContext();
        // The change is made on a draft copy in a separate context. The main context's record is
        // refreshed afterwards so it shows the change.
        auto draft = Mediator::getDraftObjectForLocalStoredObject(record, *draftContext);
        draft->setValue("localFilename", fresh);
        draft->setValue("filename", fresh);
        services().attachmentInfoMediator().updateEntity(draft, Json {{"filename", fresh}}, Json {{"filename", old}}, {});
        ContextLock lock(*main);
        main->refresh(record, false);
    }
    auto ops = queue->getOperationsForEntity(record);
    ASSERT_EQ(ops.size(), 1u);
    // Reverting the picture change deletes the new file and restores the old name, and the old
    // file is still in place.
    EXPECT_TRUE(manager->revertOperation(ops[0]->integer("sequenceNumber").value_or(0)));
    EXPECT_FALSE(fs::exists(*replacement));
    EXPECT_EQ(record->string("localFilename").value_or(""), old);
    EXPECT_TRUE(record->boolValue("storedLocally"));
    EXPECT_EQ(readFile(local(record)), Jpeg);

    // A change that leaves the picture alone leaves its file when reverted.
    {
        auto draftContext = services().newManagedObjectContext();
        auto draft = Mediator::getDraftObjectForLocalStoredObject(record, *draftContext);
        draft->setValue("contentType", std::string("image/png"));
        // Only the content type changes here. Reverting brings back image/jpeg and leaves the file
        // untouched.
        services().attachmentInfoMediator().updateEntity(draft, Json {{"content_type", "image/png"}},
                                                         Json {{"content_type", "image/jpeg"}}, {});
        ContextLock lock(*main);
        main->refresh(record, false);
    }
    ops = queue->getOperationsForEntity(record);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(manager->revertOperation(ops[0]->integer("sequenceNumber").value_or(0)));
    EXPECT_EQ(record->string("contentType").value_or(""), "image/jpeg");
    EXPECT_EQ(readFile(local(record)), Jpeg);

    // A download waiting in the queue is simply dropped.
    queue->queueOperation(OperationDownloadAttachment, Json {{"url", record->string("url").value_or("")}}, std::nullopt, record);
    ops = queue->getOperationsForEntity(record);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(manager->revertOperation(ops[0]->integer("sequenceNumber").value_or(0)));
    EXPECT_EQ(queue->countQueuedOperations(), 0u);
    EXPECT_TRUE(record->boolValue("storedLocally"));
    EXPECT_EQ(readFile(local(record)), Jpeg);
}
