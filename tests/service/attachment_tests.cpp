/*
 * Tests attachments end to end: a test fetches an upload address, posts a multipart form to it,
 * and then lists, downloads, renames and deletes the file through the service's routes.
 * AttachmentTest gives alice a project and a time entry in SetUp, and its form ties each file to
 * that entry's key. FailingRecordCommits makes commits that change the records table fail, so
 * tests can check that the stored file and its record stay in step. Other tests cover refused
 * uploads, the start-up sweep of the files folder, type detection from content, file-name
 * cleaning, resends and range requests.
 */
#include "service_test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace zorv::service::test {
namespace {

// The four leading bytes are content the service stores as image/jpeg, as the type rows below
// show; with the padding it is 1004 bytes.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'j');

// While alive, every commit that changed a record fails, as it would on a full disk: through
// SQLite's commit hook, or on PostgreSQL through a deferred trigger that refuses at commit.
class FailingRecordCommits {
public:
    // dynamic_cast tells a SQLite store from any other; for any other store the trigger is
    // installed through the second connection other_, which also reads the count later.
    FailingRecordCommits(Db& db, std::unique_ptr<Db> other)
        : sqlite_(dynamic_cast<SqliteDb*>(&db))
        , other_(std::move(other))
    {
        if (!sqlite_) {
            // The trigger waits until commit and advances a sequence before it raises, so the
            // count survives the rollback the error causes.
            other_->exec(R"sql(
CREATE SEQUENCE failed_commits;
CREATE FUNCTION fail_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM nextval('failed_commits'); RAISE EXCEPTION 'commit refused'; END $$;
CREATE CONSTRAINT TRIGGER fail_commit AFTER INSERT OR UPDATE OR DELETE ON records
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_commit();
)sql");
            return;
        }
        // The hooks are changed under the database's own mutex so they are not swapped while
        // another thread is using the handle.
        std::lock_guard lock(sqlite_->mutex());
        // The update hook marks a transaction that touched records, the commit hook refuses such a
        // commit, and the rollback hook clears the mark.
        sqlite3_update_hook(sqlite_->handle(), &FailingRecordCommits::changed, this);
        sqlite3_commit_hook(sqlite_->handle(), &FailingRecordCommits::committing, this);
        sqlite3_rollback_hook(sqlite_->handle(), &FailingRecordCommits::rolledBack, this);
    }
    ~FailingRecordCommits()
    {
        if (!sqlite_) {
            // The trigger is dropped before the function it calls.
            other_->exec("DROP TRIGGER fail_commit ON records; DROP FUNCTION fail_commit(); DROP SEQUENCE failed_commits");
            return;
        }
        std::lock_guard lock(sqlite_->mutex());
        sqlite3_update_hook(sqlite_->handle(), nullptr, nullptr);
        sqlite3_commit_hook(sqlite_->handle(), nullptr, nullptr);
        sqlite3_rollback_hook(sqlite_->handle(), nullptr, nullptr);
    }
    int failures() const
    {
        if (sqlite_)
            return failures_;
        // A sequence is not rolled back with the transaction that advanced it.
        Stmt q(*other_, "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM failed_commits");
        // is_called is false until the first nextval, when last_value still holds the start value,
        // so that case counts as 0; an unreadable sequence gives -1.
        return q.step() ? static_cast<int>(q.integer(0)) : -1;
    }

private:
    static void changed(void* self, int, const char*, const char* table, sqlite3_int64)
    {
        if (std::string_view(table) == "records")
            static_cast<FailingRecordCommits*>(self)->touched_ = true;
    }
    static int committing(void* self)
    {
        auto* f = static_cast<FailingRecordCommits*>(self);
        // exchange clears the mark as it reads it, so a commit that touched records fails once and
        // the next untouched commit goes through; a nonzero return turns the commit into a
        // rollback.
        if (!f->touched_.exchange(false))
            return 0;
        ++f->failures_;
        return 1;
    }
    // A transaction rolled back for any other reason must not leave its mark for the following
    // commit.
    static void rolledBack(void* self) { static_cast<FailingRecordCommits*>(self)->touched_ = false; }

    SqliteDb* sqlite_;
    std::unique_ptr<Db> other_;
    // Atomic because the hooks run on the server's threads while the test reads failures().
    std::atomic<bool> touched_ {false};
    std::atomic<int> failures_ {0};
};

std::vector<std::string> fileNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        names.push_back(f.path().filename().string());
    // Sorted so lists compare equal whatever order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

class AttachmentTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // When the base SetUp skipped the test, no records are created.
        if (IsSkipped())
            return;
        projectKey_ = create("projects", {{"name", "Course"}}, alice_)["key"];
        // The entry's key is what the form's event_key member refers to.
        entryKey_ = create("time_cells", {{"project_key", projectKey_}, {"date", "2026-03-02"}, {"hours", "1"}}, alice_)["key"];
    }

    // Each call asks for a fresh upload address; the absolute URL must point at this server, and
    // the path after the host is what upload() posts to.
    std::string uploadUrlPath(const std::string& cookie)
    {
        auto a = get("/attachment_info/get_upload_url", cookie);
        EXPECT_EQ(a.body.value("status", ""), "OK") << a.raw;
        std::string url = a.body.value("url", "");
        std::string prefix = "http://127.0.0.1:" + std::to_string(server_->port());
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return url.substr(prefix.size());
    }

    Answer upload(const std::string& path, const std::string& cookie, const httplib::MultipartFormDataItems& items)
    {
        auto c = client();
        httplib::Headers h;
        if (!cookie.empty())
            h.emplace("Cookie", cookie);
        return toAnswer(c.Post(path.c_str(), h, items));
    }

    // Members follow a fixed order that tests edit by index: 1 is class_name, 2 event_key and 8
    // the file part; appending members keeps those positions.
    httplib::MultipartFormDataItems form(const std::string& content, const std::string& type = "image/jpeg",
                                         const std::string& filename = "TimeEntry-1.jpeg")
    {
        return {{"lang", "en", "", ""},
                {"class_name", "TimeEntry", "", ""},
                {"event_key", entryKey_, "", ""},
                {"filename", filename, "", ""},
                {"content_type", type, "", ""},
                {"url", "", "", ""},
                {"data_key", "", "", ""},
                {"size", "", "", ""},
                {"file", content, filename, type}};
    }

    std::string projectKey_, entryKey_;
};

TEST_P(AttachmentTest, UploadedFileIsListedAndDownloadedByItsOwnerOnly)
{
    // The given name tries to leave the folder; only its last part is kept as the file name.
    auto a = upload(uploadUrlPath(alice_), alice_, form(kJpeg, "image/jpeg", "../../etc/passwd"));
    ASSERT_EQ(a.body.value("status", ""), "OK") << a.raw;
    std::string key = a.body["key"];
    EXPECT_EQ(a.body["class_name"], "TimeEntry");
    EXPECT_EQ(a.body["event_key"], entryKey_);
    EXPECT_EQ(a.body["content_type"], "image/jpeg");
    EXPECT_EQ(a.body["size"], kJpeg.size());
    EXPECT_EQ(a.body["filename"], "passwd");
    EXPECT_FALSE(a.body.value("data_key", "").empty());
    // Stored under a name of the service's own making.
    for (const auto& f : std::filesystem::directory_iterator(dir_ / "files"))
        EXPECT_EQ(f.path().filename().string().size(), 32u);

    auto listed = list("attachment_info", alice_);
    ASSERT_EQ(listed["attachment_info"].size(), 1u);
    std::string url = listed["attachment_info"][0]["url"];
    std::string path = url.substr(url.find("/attachment_info/"));

    auto mine = get(path, alice_);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.raw, kJpeg);
    // Another account gets the same 404 as for a missing file; no cookie at all gets 401.
    EXPECT_EQ(get(path, bob_).status, 404);
    EXPECT_EQ(get(path, "").status, 401);
    EXPECT_TRUE(list("attachment_info", bob_)["attachment_info"].empty());

    // The name changes, but the declared type is ignored and the stored type stays the detected
    // image/jpeg.
    auto renamed = post("/attachment_info/update", {{"key", key}, {"filename", "Receipt.jpeg"}, {"content_type", "text/html"}}, alice_);
    EXPECT_EQ(renamed.body["filename"], "Receipt.jpeg");
    EXPECT_EQ(renamed.body["content_type"], "image/jpeg");

    EXPECT_EQ(post("/attachment_info/delete", {{"key", key}}, alice_).body["deleted"], true);
    EXPECT_EQ(get(path, alice_).status, 404);
    // Deleting removes the stored file as well as the record.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "files"));
}

TEST_P(AttachmentTest, UploadsAreRefusedUnlessAddressFileTypeSizeAndOwnerAreRight)
{
    std::string path = uploadUrlPath(alice_);
    struct Row {
        std::string what;
        std::string path;
        std::string cookie;
        httplib::MultipartFormDataItems items;
        int status;
    };
    auto foreignOwner = form(kJpeg);
    // Bob's entry supplies an event_key that alice's upload may not attach to.
    foreignOwner[2].content = create("time_cells", {{"project_name", "B"}, {"date", "2026-03-02"}, {"hours", "1"}}, bob_)["key"];
    auto noFile = form(kJpeg);
    // Dropping the last member removes the file part.
    noFile.pop_back();
    auto extraField = form(kJpeg);
    extraField.push_back({"storage_path", "/tmp/x", "", ""});
    // The too-large row is 70 * 1024 + 3 = 71683 bytes, while the 60 KiB file in the range test is
    // accepted, so the limit lies between the two.
    const std::vector<Row> rows = {
        {"not signed in", path, "", form(kJpeg), 401},
        {"someone else's address", path, bob_, form(kJpeg), 404},
        {"unknown address", "/attachment_info/upload/" + std::string(64, 'a'), alice_, form(kJpeg), 404},
        {"html posing as a picture", path, alice_, form("<html><script>x</script></html>"), 415},
        {"too large", path, alice_, form(std::string("\xFF\xD8\xFF", 3) + std::string(70 * 1024, 'x')), 413},
        {"another account's entry", path, alice_, foreignOwner, 404},
        {"no file", path, alice_, noFile, 400},
        {"unknown member", path, alice_, extraField, 400},
    };
    for (const auto& row : rows) {
        auto a = upload(row.path, row.cookie, row.items);
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.raw.substr(0, 200);
        // Each refusal still answers with the JSON error status.
        EXPECT_EQ(a.body.value("status", ""), "ERROR") << row.what;
    }
    EXPECT_TRUE(list("attachment_info", alice_)["attachment_info"].empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "files"));
    // The address is still good for one upload after the refusals, and for one only.
    EXPECT_EQ(upload(path, alice_, form(kJpeg)).body.value("status", ""), "OK");
    // A stored upload uses up its address, so a second post to the same path gets 404.
    EXPECT_EQ(upload(path, alice_, form(kJpeg)).status, 404);
}

TEST_P(AttachmentTest, FileAndRecordStayTogetherWhenTheCommitFails)
{
    std::string path = uploadUrlPath(alice_);
    {
        // While failing lives, only commits that change records fail; the server answers 500 and
        // exactly one commit was refused.
        FailingRecordCommits failing(server_->db(), openStore());
        auto a = upload(path, alice_, form(kJpeg));
        EXPECT_EQ(a.status, 500) << a.raw;
        EXPECT_EQ(failing.failures(), 1);
    }
    EXPECT_TRUE(list("attachment_info", alice_)["attachment_info"].empty());
    // The written file is removed along with the rolled-back record.
    EXPECT_TRUE(fileNames(dir_ / "files").empty());

    // Nothing was used up by the failed upload: the same address still takes the file.
    auto stored = upload(path, alice_, form(kJpeg));
    ASSERT_EQ(stored.body.value("status", ""), "OK") << stored.raw;
    std::string key = stored.body["key"];
    std::string url = stored.body["url"];
    std::string download = url.substr(url.find("/attachment_info/"));
    ASSERT_EQ(fileNames(dir_ / "files").size(), 1u);
    EXPECT_EQ(fileNames(dir_ / "files")[0].size(), 32u);

    {
        FailingRecordCommits failing(server_->db(), openStore());
        // A delete whose commit fails keeps the file, so it still downloads afterwards.
        EXPECT_EQ(post("/attachment_info/delete", {{"key", key}}, alice_).status, 500);
        EXPECT_EQ(failing.failures(), 1);
    }
    EXPECT_EQ(get(download, alice_).raw, kJpeg);
    EXPECT_EQ(post("/attachment_info/delete", {{"key", key}}, alice_).body.value("status", ""), "OK");
    EXPECT_TRUE(fileNames(dir_ / "files").empty());
}

TEST_P(AttachmentTest, StartUpSweepRemovesFilesNoRecordNamesAndPlacesCommittedUploads)
{
    auto kept = upload(uploadUrlPath(alice_), alice_, form(kJpeg));
    auto cut = upload(uploadUrlPath(alice_), alice_, form(kJpeg + "cut"));
    ASSERT_EQ(kept.body.value("status", ""), "OK") << kept.raw;
    ASSERT_EQ(cut.body.value("status", ""), "OK") << cut.raw;
    auto files = dir_ / "files";
    std::vector<std::string> before = fileNames(files);
    ASSERT_EQ(before.size(), 2u);

    restartServer([&] {
        // The lambda leaves the folder as failures and crashes would: a stray file no record
        // names, an unfinished .part file and a committed upload still under its .part name.
        std::ofstream(files / std::string(32, 'a')) << "left by a removal that failed";
        std::ofstream(files / (std::string(32, 'b') + ".part")) << "an upload cut short";
        // A process stopped between a commit and the rename of its file.
        std::filesystem::path cutFile;
        // The cut upload is found by size: kJpeg plus three characters is 1004 + 3 = 1007 bytes.
        for (const auto& name : before)
            if (std::filesystem::file_size(files / name) == kJpeg.size() + 3)
                cutFile = files / name;
        ASSERT_FALSE(cutFile.empty());
        // Its record was committed, so the sweep must rename the file back into place rather than
        // delete it.
        std::filesystem::rename(cutFile, cutFile.string() + ".part");
        if (GetParam() == Store::Postgres) {
            // Instances sharing the folder sweep only what is an hour old: younger files may
            // be another instance's upload whose record is being committed.
            for (const auto& f : std::filesystem::directory_iterator(files))
                std::filesystem::last_write_time(f.path(), std::filesystem::file_time_type::clock::now()
                                                               - std::chrono::hours(2));
            // Files written after the aging loop are young, so the sweep must leave them for the
            // instance that owns them.
            std::ofstream(files / std::string(32, 'c')) << "another instance's upload in flight";
            std::ofstream(files / (std::string(32, 'd') + ".part")) << "another instance's upload in flight";
        }
    });

    // On SQLite the folder ends up as before the restart: stray files gone and the .part file
    // renamed back.
    std::vector<std::string> expected = before;
    if (GetParam() == Store::Postgres) {
        expected.push_back(std::string(32, 'c'));
        expected.push_back(std::string(32, 'd') + ".part");
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(fileNames(files), expected);
    for (const auto& [answer, content] : {std::pair {kept, kJpeg}, std::pair {cut, kJpeg + "cut"}}) {
        std::string url = answer.body["url"];
        EXPECT_EQ(get(url.substr(url.find("/attachment_info/")), alice_).raw, content);
    }
}

TEST_P(AttachmentTest, PathsOutsideTheFilesAreNotServed)
{
    // Encoded and plain dot segments, a name of 32 dots, and paths outside the attachment route;
    // none may return the database file, whose content starts with SQLite's header text.
    for (const std::string& path : std::vector<std::string> {"/attachment_info/file/..%2F..%2Fzorv-service.sqlite", "/attachment_info/file/../../zorv-service.sqlite",
                                   "/attachment_info/file/" + std::string(32, '.'), "/files/x", "/zorv-service.sqlite"}) {
        auto a = get(path, alice_);
        EXPECT_TRUE(a.status >= 400 && a.status < 500) << path << " " << a.status;
        EXPECT_EQ(a.raw.find("SQLite format"), std::string::npos);
    }
}

TEST_P(AttachmentTest, DeletingAnOwnerDeletesItsAttachmentsAndTheirFiles)
{
    auto onEntry = upload(uploadUrlPath(alice_), alice_, form(kJpeg));
    auto courseForm = form(kJpeg);
    // Index 1 becomes the owner class and index 2 becomes a project_key member for alice's
    // project.
    courseForm[1].content = "Project";
    courseForm[2] = {"project_key", projectKey_, "", ""};
    auto onCourse = upload(uploadUrlPath(alice_), alice_, courseForm);
    ASSERT_EQ(onEntry.body.value("status", ""), "OK") << onEntry.raw;
    ASSERT_EQ(onCourse.body.value("status", ""), "OK") << onCourse.raw;
    ASSERT_EQ(fileNames(dir_ / "files").size(), 2u);

    // The list's modification_date is the point after which changes are asked for below.
    std::string since = list("attachment_info", alice_)["modification_date"];
    EXPECT_EQ(post("/time_cells/delete", {{"key", entryKey_}}, alice_).body.value("status", ""), "OK");
    EXPECT_EQ(post("/projects/delete", {{"key", projectKey_}}, alice_).body.value("status", ""), "OK");

    // Each deleted owner yields one attachment row, marked deleted and with an empty url.
    json changed = list("attachment_info", alice_, {{"modified_since", since}, {"include_deleted", "true"}});
    ASSERT_EQ(changed["attachment_info"].size(), 2u) << changed.dump();
    for (const auto& a : changed["attachment_info"]) {
        EXPECT_EQ(a.value("deleted", false), true) << a.dump();
        EXPECT_EQ(a["url"], "");
    }
    EXPECT_TRUE(list("attachment_info", alice_, {})["attachment_info"].empty());
    // The files of both attachments are removed as well.
    EXPECT_TRUE(fileNames(dir_ / "files").empty());
    std::string url = onEntry.body["url"];
    EXPECT_EQ(get(url.substr(url.find("/attachment_info/")), alice_).status, 404);
}

TEST_P(AttachmentTest, TheFileTypeIsJudgedByContentWhateverTypeIsDeclared)
{
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
    struct Row {
        std::string declared, content, stored;
    };
    // The stored and served type follows the content: kJpeg declared as application/octet-stream
    // is stored as image/jpeg, and PNG content declared as image/jpeg is stored as image/png.
    const std::vector<Row> rows = {
        {"image/jpg", kJpeg, "image/jpeg"},
        {"image/pjpeg", kJpeg, "image/jpeg"},
        {"image/jpeg", kJpeg, "image/jpeg"},
        {"application/octet-stream", kJpeg, "image/jpeg"},
        {"image/jpeg", png, "image/png"},
        {"", "%PDF-1.4\n", "application/pdf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.declared);
        auto a = upload(uploadUrlPath(alice_), alice_, form(row.content, row.declared));
        ASSERT_EQ(a.body.value("status", ""), "OK") << a.raw;
        EXPECT_EQ(a.body["content_type"], row.stored);
        std::string url = a.body["url"];
        auto file = get(url.substr(url.find("/attachment_info/")), alice_);
        EXPECT_EQ(file.raw, row.content);
        // The download's Content-Type header carries the stored type, not the declared one.
        EXPECT_EQ(file.headers.find("Content-Type")->second, row.stored);
    }
    // Markup declared as a picture matches no accepted content and is refused with 415.
    EXPECT_EQ(upload(uploadUrlPath(alice_), alice_, form("<svg onload=x>", "image/jpeg")).status, 415);
}

TEST_P(AttachmentTest, AnUploadCarryingItsRecordsKeyReplacesThatRecordsFile)
{
    auto first = upload(uploadUrlPath(alice_), alice_, form(kJpeg));
    ASSERT_EQ(first.body.value("status", ""), "OK") << first.raw;
    std::string key = first.body["key"];

    auto again = form(kJpeg + "second");
    // An extra key member names an existing attachment, so the upload replaces its file and keeps
    // its key; one record and one file remain.
    again.push_back({"key", key, "", ""});
    auto second = upload(uploadUrlPath(alice_), alice_, again);
    ASSERT_EQ(second.body.value("status", ""), "OK") << second.raw;
    EXPECT_EQ(second.body["key"], key);
    EXPECT_EQ(list("attachment_info", alice_)["attachment_info"].size(), 1u);
    ASSERT_EQ(fileNames(dir_ / "files").size(), 1u);
    std::string url = second.body["url"];
    EXPECT_EQ(get(url.substr(url.find("/attachment_info/")), alice_).raw, kJpeg + "second");

    // A key the account does not hold stores nothing, and leaves the address unused.
    std::string path = uploadUrlPath(alice_);
    auto unknown = form(kJpeg);
    // A 32-character key under which this account holds no attachment.
    unknown.push_back({"key", std::string(32, 'd'), "", ""});
    EXPECT_EQ(upload(path, alice_, unknown).status, 404);
    EXPECT_EQ(fileNames(dir_ / "files").size(), 1u);
    EXPECT_EQ(upload(path, alice_, form(kJpeg)).body.value("status", ""), "OK");
}

TEST_P(AttachmentTest, UploadedFileNamesAreCleaned)
{
    struct Row {
        std::string given, stored;
    };
    const std::vector<Row> rows = {
        {"../../etc/passwd", "passwd"}, {"x\r\ny.png", "xy.png"}, {"C:\\Users\\me\\scan.pdf", "scan.pdf"},
        {"..", "attachment"}, {"dir/", "attachment"}, {"Quittung März.jpeg", "Quittung März.jpeg"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        // Given as the form's member, as the application sends it; the part's own name is empty.
        auto items = form(kJpeg, "image/jpeg", row.given);
        items.back().filename = "";
        auto a = upload(uploadUrlPath(alice_), alice_, items);
        ASSERT_EQ(a.body.value("status", ""), "OK") << a.raw;
        EXPECT_EQ(a.body["filename"], row.stored);
    }
}

// No moment exists at which a committed upload's record names a file not yet in place (a
// process killed there left it "NAME.part" for good); should the file be missing all the same,
// the same upload sent again writes it.
TEST_P(AttachmentTest, ACommittedUploadsFileIsInPlaceOrWrittenByItsResend)
{
    auto items = form(kJpeg);
    // operation_id lets a resend of this upload be matched to the record it committed.
    items.push_back({"operation_id", "upload-1", "", ""});
    std::vector<std::vector<std::string>> atCommit;
    auto* sqlite = dynamic_cast<SqliteDb*>(&server_->db());
    // A lambda without captures converts to the plain function pointer sqlite3_commit_hook
    // expects; it records the folder's names at each commit and returns 0 so the commit goes
    // ahead.
    auto onCommit = [](void* seen) {
        auto* self = static_cast<std::pair<std::vector<std::vector<std::string>>*, std::filesystem::path>*>(seen);
        self->first->push_back(fileNames(self->second));
        return 0;
    };
    std::pair<std::vector<std::vector<std::string>>*, std::filesystem::path> seen {&atCommit, dir_ / "files"};
    if (sqlite) {
        std::lock_guard lock(sqlite->mutex());
        sqlite3_commit_hook(sqlite->handle(), onCommit, &seen);
    }
    auto first = upload(uploadUrlPath(alice_), alice_, items);
    if (sqlite) {
        std::lock_guard lock(sqlite->mutex());
        sqlite3_commit_hook(sqlite->handle(), nullptr, nullptr);
        ASSERT_FALSE(atCommit.empty());
        // At the last commit the folder already holds exactly one file under its final
        // 32-character name, so nothing is left to rename afterwards.
        ASSERT_EQ(atCommit.back().size(), 1u);
        EXPECT_EQ(atCommit.back()[0].size(), 32u) << atCommit.back()[0];
    }
    ASSERT_EQ(first.body.value("status", ""), "OK") << first.raw;
    const std::string url = first.body["url"];
    const std::string download = url.substr(url.find("/attachment_info/"));

    auto names = fileNames(dir_ / "files");
    ASSERT_EQ(names.size(), 1u);
    // Deleting the file by hand stands for a lost file behind a committed record.
    std::filesystem::remove(dir_ / "files" / names[0]);
    EXPECT_EQ(get(download, alice_).status, 404);

    // A resend of other content under the same id does not pass for the lost file.
    auto other = items;
    // Index 8 is the file part; the same id with other content returns the first key but does not
    // restore the download.
    other[8].content = kJpeg + "other";
    EXPECT_EQ(upload(uploadUrlPath(alice_), alice_, other).body["key"], first.body["key"]);
    EXPECT_EQ(get(download, alice_).status, 404);

    // Sending the identical upload again writes the missing file, still under the first key.
    auto again = upload(uploadUrlPath(alice_), alice_, items);
    EXPECT_EQ(again.body["key"], first.body["key"]) << again.raw;
    EXPECT_EQ(get(download, alice_).raw, kJpeg);
    EXPECT_EQ(list("attachment_info", alice_)["attachment_info"].size(), 1u);
}

// One range of a file is served; a list of ranges (each part built in memory with its own
// headers) is answered with the whole file, and no other answer is cut into ranges.
TEST_P(AttachmentTest, OneRangeOfAFileIsServedAndListsOfRangesAreNot)
{
    std::string content = std::string("\xFF\xD8\xFF\xE0", 4);
    // Comma-separated counters after the four leading bytes, until the content reaches 60 KiB, so
    // each range can be checked with substr.
    for (int i = 0; content.size() < 60 * 1024; ++i)
        content += std::to_string(i) + ",";
    auto stored = upload(uploadUrlPath(alice_), alice_, form(content));
    ASSERT_EQ(stored.body.value("status", ""), "OK") << stored.raw;
    const std::string url = stored.body["url"];
    const std::string download = url.substr(url.find("/attachment_info/"));
    std::string manyRanges = "bytes=0-0";
    // Adds 2-2 up to 1798-1798 after 0-0, so the header lists 900 single-byte ranges.
    for (int i = 1; i < 900; ++i)
        manyRanges += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
    const std::string size = std::to_string(content.size());
    struct Row {
        std::string path, range;
        int status;
        std::string body, contentRange;
    };
    const std::vector<Row> rows = {
        {download, "bytes=4-9", 206, content.substr(4, 6), "bytes 4-9/" + size},
        {download, "bytes=-3", 206, content.substr(content.size() - 3), "bytes " + std::to_string(content.size() - 3) + "-"
                                                                             + std::to_string(content.size() - 1) + "/" + size},
        {download, "bytes=100-999999999", 206, content.substr(100), "bytes 100-" + std::to_string(content.size() - 1) + "/" + size},
        {download, "bytes=999999999-", 416, "", "bytes */" + size},
        {download, manyRanges, 200, content, ""},
        {download, "bytes=0-1,5-6", 200, content, ""},
        {download, "", 200, content, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.range.substr(0, 40));
        auto c = client();
        httplib::Headers h {{"Cookie", alice_}};
        if (!row.range.empty())
            h.emplace("Range", row.range);
        auto r = c.Get(row.path.c_str(), h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        // The body of a 416 answer is not compared.
        if (row.status != 416)
            EXPECT_EQ(r->body, row.body);
        EXPECT_EQ(r->get_header_value("Content-Range"), row.contentRange);
    }
    // Pages and lists are answered whole.
    for (const std::string& path : {std::string("/mobile"), std::string("/projects/list")}) {
        auto c = client();
        // The 900-range header must not turn a page or a list into a multipart answer; 8000 bytes
        // bounds the body, which 900 parts with their own headers would exceed.
        auto r = c.Get(path.c_str(), {{"Cookie", alice_}, {"Range", manyRanges}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("Content-Type").find("multipart/byteranges"), std::string::npos);
        EXPECT_LT(r->body.size(), 8000u) << path;
    }
}

// Runs each AttachmentTest once for every store serviceStores() returns, named by storeName.
INSTANTIATE_TEST_SUITE_P(Service, AttachmentTest, ::testing::ValuesIn(serviceStores()), storeName);

} // namespace
} // namespace zorv::service::test
