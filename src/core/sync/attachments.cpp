/*
 * Keeps attachment files in one folder beside the store and moves them to and from the service for
 * AttachmentInfo records. AttachmentManager turns names into paths in that folder, keeping only a
 * name's last component, and writes, deletes and sizes files. AttachmentTransfer acts for the sync
 * manager on AttachmentInfo: a Create asks for an upload address and then sends the file as form
 * data. Downloads fetch a record's url, retry on timeout, and write the file into the folder
 * before recording its name. importAnswer updates records from the service, then downloads files
 * whose content changed.
 */
#include "sync/attachments.h"

#include "format/model_formatters.h"
#include "services/importer.h"
#include "services/mediator_factory.h"
#include "shell/settings_store.h"
#include "sync/request_factory.h"
#include "util/log.h"

#include <QUuid>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace zorv {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

std::mutex& folderMutex()
{
    // The folder is process-wide. This mutex guards folderSlot, which attachmentsStorePath fills
    // lazily and setAttachmentsFolder may replace.
    static std::mutex m;
    return m;
}

std::optional<fs::path>& folderSlot()
{
    static std::optional<fs::path> folder;
    return folder;
}

// The owner kinds of an attachment, in the order they are tested.
struct OwnerKind {
    const char* link;
    const char* entity;
    const char* keyMember;
};
// Order matters: ownerOf returns the first kind whose link is set. The first three kinds share
// event_key as their owner's key member.
constexpr OwnerKind OwnerKinds[] = {
    {"relatedExpense", "Expense", "event_key"},     {"relatedLogEvent", "LogEvent", "event_key"},
    {"relatedTimeEntry", "TimeEntry", "event_key"}, {"relatedProject", "Project", "project_key"},
    {"relatedTask", "Task", "task_key"},            {"relatedClient", "Client", "client_key"},
};

const OwnerKind* ownerOf(const RecordPtr& r)
{
    for (const auto& kind : OwnerKinds)
        if (r->link(kind.link))
            return &kind;
    return nullptr;
}

void clearOwners(const RecordPtr& r)
{
    // Every owner link is cleared, so the caller can set exactly one afterwards.
    for (const auto& kind : OwnerKinds)
        r->setLink(kind.link, nullptr);
}

std::string memberText(const Json& j, const char* name)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return {};
    // Strings come back without quotes, other values as JSON text, and null or absent members as
    // empty.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

ObjectContext& mainContext() { return MediatorFactory::instance().context(); }

// Addresses the service hands out for files: the web only, never a local file or another scheme.
bool isWebAddress(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }
Mediator& attachmentMediator() { return MediatorFactory::instance().attachmentInfoMediator(); }

// The record's own file, when it has one in the folder.
std::optional<fs::path> localFileOf(const RecordPtr& r)
{
    // A path is given only for a record flagged as stored here. The file itself may still be
    // missing, and an unusable name gives no path.
    if (!r->boolValue("storedLocally"))
        return std::nullopt;
    return AttachmentManager::fullPathForFile(r->string("localFilename").value_or(""));
}

void removeLocalFile(const RecordPtr& r)
{
    if (r->boolValue("storedLocally"))
        AttachmentManager::deleteAttachmentFile(r->string("localFilename").value_or(""));
}

// Attachments folder + the name with "-" and a new UUID before its extension.
std::optional<fs::path> uniquePath(std::string_view name)
{
    // fullPathForFile reduces the name first, so only its last component is used.
    auto full = AttachmentManager::fullPathForFile(name);
    if (!full)
        return std::nullopt;
    const std::string file = full->filename().string();
    // The UUID goes before the last dot: "Expense.jpeg" gives "Expense-<UUID>.jpeg" and "a.tar.gz"
    // gives "a.tar-<UUID>.gz". A name without a dot simply gets the suffix.
    const size_t dot = file.find_last_of('.');
    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    if (dot == std::string::npos)
        return full->parent_path() / (file + "-" + uuid);
    return full->parent_path() / (file.substr(0, dot) + "-" + uuid + file.substr(dot));
}

} // namespace

// ---- Files

void AttachmentManager::setAttachmentsFolder(fs::path folder)
{
    std::lock_guard lock(folderMutex());
    folderSlot() = std::move(folder);
}

fs::path AttachmentManager::attachmentsStorePath()
{
    fs::path folder;
    {
        std::lock_guard lock(folderMutex());
        // The default, an Attachments folder beside the main store's file, is set once under the
        // lock and kept.
        if (!folderSlot())
            folderSlot() = fs::path(MediatorFactory::instance().context().store()->path()).parent_path() / "Attachments";
        folder = *folderSlot();
    }
    std::error_code ec;
    // The directory is checked and created outside the lock, and create_directory makes one level
    // only. If it fails and the folder still does not exist (another thread may have made it
    // meanwhile), the process logs and aborts.
    if (!fs::is_directory(folder, ec)) {
        fs::create_directory(folder, ec);
        if (ec && !fs::is_directory(folder)) {
            logLine("Unhandled error creating attachmenst directory in attachmentsStorePath: " + ec.message());
            std::abort();
        }
    }
    return folder;
}

std::optional<std::string> AttachmentManager::safeFileName(std::string_view name)
{
    // Only the text after the last slash or backslash is kept: "a/b\c.txt" gives "c.txt", while
    // "dir/" leaves nothing and is refused.
    const size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Empty, dot and dot-dot names, names over 255 bytes and names with control characters are
    // refused.
    if (last.empty() || last == "." || last == ".." || last.size() > 255)
        return std::nullopt;
    for (unsigned char c : last)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    return std::string(last);
}

std::optional<fs::path> AttachmentManager::fullPathForFile(std::string_view name)
{
    auto safe = safeFileName(name);
    if (!safe)
        return std::nullopt;
    return attachmentsStorePath() / *safe;
}

std::optional<fs::path> AttachmentManager::getFullPathUniqueFilename(std::string_view name)
{
    auto full = fullPathForFile(name);
    if (!full)
        return std::nullopt;
    std::error_code ec;
    // An existing file of this name is removed and its path reused. Otherwise the name gets a UUID
    // suffix, so a new file never takes the plain name.
    if (fs::exists(*full, ec)) {
        fs::remove(*full, ec);
        return full;
    }
    return uniquePath(name);
}

std::optional<fs::path> AttachmentManager::writeNSDataToFile(std::string_view name, std::string_view bytes)
{
    auto path = getFullPathUniqueFilename(name);
    if (!path)
        return std::nullopt;
    // trunc empties any file already there, and a failed write shows only at the flush.
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        logLine("Attachment file could not be written: " + path->filename().string());
        return std::nullopt;
    }
    return path;
}

void AttachmentManager::deleteAttachmentFile(std::string_view name)
{
    if (name.empty())
        return;
    if (auto path = fullPathForFile(name)) {
        std::error_code ec;
        // Failures to remove are ignored.
        fs::remove(*path, ec);
    }
}

std::pair<int, int> AttachmentManager::scaledSizeToFit(int width, int height, int maxWidth, int maxHeight)
{
    // Non-positive sizes give 0 by 0, which also keeps the division away from zero.
    if (width <= 0 || height <= 0)
        return {0, 0};
    // The smaller ratio keeps the aspect: 4000 by 3000 into 1024 by 1024 scales by min(0.256,
    // 0.341) = 0.256, giving 1024 by 768. Smaller pictures are scaled up too, so 100 by 50 into
    // 200 by 200 gives 200 by 100.
    const double scale = std::min(static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height);
    return {static_cast<int>(std::lround(width * scale)), static_cast<int>(std::lround(height * scale))};
}

// ---- Transfers

struct AttachmentTransfer::Download {
    std::string url;
    std::string fileName; // as the service names it
    // The record is found again by this URI on the main context when the file arrives, since it
    // may have been deleted meanwhile.
    std::string recordUri;
    RecordPtr operation;
    // Copied from retries_ when the download starts, and each retried timeout takes one.
    int retriesLeft = 0;
};

AttachmentTransfer::AttachmentTransfer(SyncManager& sync) : sync_(sync), alive_(std::make_shared<bool>(true))
{
    // Registered for AttachmentInfo operations until the destructor removes it.
    sync_.setTransferDelegate("AttachmentInfo", this);
}

AttachmentTransfer::~AttachmentTransfer() { sync_.setTransferDelegate("AttachmentInfo", nullptr); }

void AttachmentTransfer::setDownloadLimits(int timeoutSeconds, int retries)
{
    // Used by downloads started later; a retry reads the timeout again.
    timeoutSeconds_ = timeoutSeconds;
    retries_ = retries;
}

RecordPtr AttachmentTransfer::addPicture(const RecordPtr& owner, std::string_view jpegBytes)
{
    ObjectContext* ctx = owner ? owner->context() : nullptr;
    if (!ctx)
        return nullptr;
    // The owner must be one of the listed entities, and any other owner gets no attachment.
    const OwnerKind* kind = nullptr;
    for (const auto& k : OwnerKinds)
        if (owner->entityName() == k.entity)
            kind = &k;
    if (!kind)
        return nullptr;
    // The file is written before the record is made, so a failed write leaves no record.
    auto path = AttachmentManager::writeNSDataToFile(owner->entityName() + ".jpeg", jpegBytes);
    if (!path)
        return nullptr;
    // The record is inserted under the context's lock and is not saved here.
    ContextLock lock(*ctx);
    RecordPtr record = ctx->insert("AttachmentInfo");
    const std::string name = path->filename().string();
    record->setValue("filename", name);
    record->setValue("localFilename", name);
    record->setValue("storedLocally", true);
    record->setValue("contentType", std::string("image/jpeg"));
    record->setValue("fileSize", static_cast<std::int64_t>(jpegBytes.size()));
    record->setLink(kind->link, owner);
    return record;
}

void AttachmentTransfer::deleteAttachment(const RecordPtr& record, const ResponseProcessor& processor)
{
    // Outside sync mode the file goes at once; in sync mode it is left in place here.
    if (!MediatorFactory::instance().isSyncMode())
        removeLocalFile(record);
    attachmentMediator().deleteEntity(record, processor);
}

bool AttachmentTransfer::executeOperation(const RecordPtr& operation, const RecordPtr& record, const Json& resolved)
{
    // A missing type reads as -1, which matches neither Download nor Create, so false is returned.
    const int type = static_cast<int>(operation->integer("operationType").value_or(-1));
    const std::int64_t number = operation->integer("sequenceNumber").value_or(0);
    if (type == OperationDownloadAttachment) {
        downloadAttachmentForInfo(record, operation);
        return true;
    }
    if (type != OperationCreate)
        return false;

    std::shared_ptr<ServiceRequest> request = NetworkRequestFactory::allocRequest(RequestAttachmentUploadURL);
    // The resolved parameters travel with the request and come back in the callback as the
    // upload's form fields.
    request->userData = resolved;
    request->localStoredObject = record;
    request->operation = operation;
    std::weak_ptr<bool> alive = alive_;
    sync_.http().start(request, [this, alive, number, operation, record](const std::shared_ptr<ServiceRequest>& r,
                                                                        const HttpAnswer& a) {
        if (alive.expired())
            return;
        // Each failure ends the operation, by the sequence number read before the request, with a
        // message and an empty body.
        if (a.failed()) {
            logLine("Request Error: " + a.transportError + " fetching:" + r->url);
            return sync_.finishOperation(number, "Connection failure", "");
        }
        if (a.status == 401 || a.status == 403) {
            // The sync manager is told the sign-in was lost before the operation ends.
            sync_.signInLost();
            return sync_.finishOperation(number, "Authentication error", "");
        }
        // Parsed without exceptions; malformed JSON becomes a discarded value, which is not an
        // object.
        Json body = a.body.empty() ? Json() : Json::parse(a.body, nullptr, false);
        if (!body.is_object())
            return sync_.finishOperation(number, "Error getting an Attachment Upload URL", "");
        const std::string url = memberText(body, "url");
        if (memberText(body, "status") == "OK") {
            if (!isWebAddress(url)) {
                // Accepted without an address: nothing was uploaded, so the Create must stay.
                logLine("Got an upload address answer without an address");
                return sync_.finishOperation(number, "Error getting an Attachment Upload URL", "");
            }
            // The operation then ends with the upload's own answer, through sendCreateRequest.
            return upload(operation, record, r->userData.value_or(Json::object()), url);
        }
        // Any status other than OK ends the operation with an empty message and the raw body.
        sync_.finishOperation(number, "", a.body);
    });
    return true;
}

void AttachmentTransfer::upload(const RecordPtr& operation, const RecordPtr& record, const Json& parameters,
                                const std::string& url)
{
    std::shared_ptr<ServiceRequest> request = NetworkRequestFactory::newRequestFormDataForFullURL(url);
    // Default form fields come first, then the resolved parameters.
    NetworkRequestFactory::setFormDataRequestParameters(*request);
    NetworkRequestFactory::setFormDataRequestParameters(*request, parameters);
    // The file as stored here; a record pulled from elsewhere keeps it under its own local name.
    std::optional<fs::path> file;
    // A record may be null, and then only the filename parameter names the file.
    if (record)
        file = localFileOf(record);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec))
        file = AttachmentManager::fullPathForFile(memberText(parameters, "filename"));
    // With no file found, the request is still sent, only without an upload path.
    if (file && fs::is_regular_file(*file, ec)) {
        request->uploadFilePath = file->string();
        request->uploadContentType = memberText(parameters, "content_type");
    } else {
        // The service refuses an upload without its file; the refusal stops the queue here.
        logLine("Attachment file to upload is missing: " + memberText(parameters, "filename"));
    }
    request->localStoredObject = record;
    sync_.sendCreateRequest(request, operation);
}

// ---- Downloads

void AttachmentTransfer::downloadAttachmentForInfo(const RecordPtr& record, const RecordPtr& operation)
{
    if (!record)
        return;
    // A record not yet saved has no lasting URI, so it could not be found again when the file
    // arrives.
    if (record->isInserted()) {
        logLine("ERROR: AttachmentInfo obtaining permanentID when downloading file");
        return;
    }
    auto download = std::make_shared<Download>();
    download->url = record->string("url").value_or("");
    // A queued download operation carries the address in its parameters, used when the record has
    // none.
    if (download->url.empty() && operation)
        download->url = memberText(OperationQueueManager::parameterDictionary(operation).value_or(Json::object()), "url");
    download->fileName = record->string("filename").value_or("");
    download->recordUri = record->uri();
    download->operation = operation;
    download->retriesLeft = retries_;
    // downloads_ counts running downloads. Each way a download ends takes one off, while a retry
    // does not.
    ++downloads_;
    startDownload(download);
}

void AttachmentTransfer::startDownload(const std::shared_ptr<Download>& download)
{
    // Only http and https addresses are fetched; anything else fails like a lost connection.
    if (!isWebAddress(download->url)) {
        logLine("Attachment address refused: not a web address");
        return downloadFailed(download, "Connection failure");
    }
    // A plain request to the full address, built outside the request factory, with the configured
    // timeout.
    auto request = std::make_shared<ServiceRequest>();
    request->url = download->url;
    request->headers.emplace_back("User-Agent", NetworkRequestFactory::userAgent());
    request->timeoutSeconds = timeoutSeconds_;
    request->operation = download->operation;
    std::weak_ptr<bool> alive = alive_;
    sync_.http().start(request, [this, alive, download](const std::shared_ptr<ServiceRequest>&, const HttpAnswer& a) {
        if (!alive.expired())
            downloaded(download, a);
    });
}

void AttachmentTransfer::downloadFailed(const std::shared_ptr<Download>& download, const std::string& message)
{
    --downloads_;
    // A download started by an import has no operation, and nothing in the queue waits for it.
    if (download->operation)
        sync_.finishOperation(download->operation->integer("sequenceNumber").value_or(0), message, "");
}

void AttachmentTransfer::downloaded(const std::shared_ptr<Download>& download, const HttpAnswer& answer)
{
    if (answer.failed()) {
        // Only timeouts are retried: with 2 retries a file gets at most 3 attempts.
        if (answer.timedOut && download->retriesLeft > 0) {
            --download->retriesLeft;
            return startDownload(download);
        }
        RecordPtr record = Mediator::getCoreDataEntityWithCoreDataId(download->recordUri, mainContext());
        // A timed-out download from an import in sync mode is queued as an operation for the next
        // push.
        if (answer.timedOut && record && MediatorFactory::instance().isSyncMode() && !download->operation) {
            // Left to the queue, sent with the next push; one such operation per record is enough.
            bool queued = false;
            for (const auto& op : sync_.queue().getOperationsForEntity(record))
                queued = queued || op->integer("operationType").value_or(-1) == OperationDownloadAttachment;
            if (!queued)
                sync_.queue().queueOperation(OperationDownloadAttachment, Json {{"url", download->url}}, std::nullopt, record);
        }
        logLine("Request Error: " + answer.transportError + " fetching:" + download->url);
        return downloadFailed(download, "Connection failure");
    }
    if (answer.status == 401 || answer.status == 403) {
        sync_.signInLost();
        return downloadFailed(download, "Authentication error");
    }
    // Any status but 200 fails without writing.
    if (answer.status != 200) {
        // An error page is no attachment: nothing is written.
        const std::string message = "Got an error getting an Attachment Upload URL:HTTP " + std::to_string(answer.status);
        logLine(message);
        return downloadFailed(download, message);
    }
    ObjectContext& main = mainContext();
    RecordPtr record = Mediator::getCoreDataEntityWithCoreDataId(download->recordUri, main);
    if (!record) {
        // Deleted while the file was on its way: its file is not kept.
        --downloads_;
        // The operation still ends as OK, so the queue moves on.
        if (download->operation)
            sync_.finishOperation(download->operation->integer("sequenceNumber").value_or(0), "", R"({"status": "OK"})");
        return;
    }
    // A name the folder cannot hold is replaced by a neutral one; the file still arrives.
    std::string name = AttachmentManager::safeFileName(download->fileName).value_or("attachment");
    // A file of that name is replaced only when it is this record's own (a download again).
    auto same = AttachmentManager::fullPathForFile(name);
    std::error_code ec;
    // own needs three things: a usable name, a file already there, and a localFilename equal to
    // that name. In every other case a UUID-suffixed path keeps the existing file.
    const bool own = same && fs::exists(*same, ec) && record->string("localFilename").value_or("") == name;
    std::optional<fs::path> destination = own ? same : uniquePath(name);
    if (!destination)
        return downloadFailed(download, "Connection failure");
    // Written beside and moved into place whole: a failed write leaves the previous file.
    const fs::path part = destination->string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
        out.flush();
        if (!out) {
            fs::remove(part, ec);
            logLine("Attachment file could not be written: " + destination->filename().string());
            return downloadFailed(download, "Attachment file could not be written");
        }
    }
    // rename replaces an existing destination, which is the case of a repeated download.
    fs::rename(part, *destination, ec);
    if (ec) {
        fs::remove(part, ec);
        return downloadFailed(download, "Attachment file could not be written");
    }
    {
        // The record is updated under the main context's lock, then saved through the attachment
        // mediator.
        ContextLock lock(main);
        record->setValue("storedLocally", true);
        record->setValue("localFilename", destination->filename().string());
    }
    attachmentMediator().saveContext(main);
    // The counter drops and the operation ends as OK only once both the file and the record are in
    // place.
    --downloads_;
    if (download->operation)
        sync_.finishOperation(download->operation->integer("sequenceNumber").value_or(0), "", R"({"status": "OK"})");
}

// ---- Records from the service

bool AttachmentTransfer::importAnswer(const Json& answer, bool isList)
{
    Json records = Json::array();
    // A list answer must hold an attachment_info array, while a single answer is one record
    // object. Anything else imports nothing but still returns true.
    if (isList) {
        auto it = answer.find("attachment_info");
        if (it == answer.end() || !it->is_array()) {
            logLine("Got null response from server: AttachmentInfoMediator");
            return false;
        }
        records = *it;
    } else if (answer.is_object()) {
        records.push_back(answer);
    }
    // Changes go to a separate context that is saved once, and files are fetched only after that
    // save.
    auto worker = MediatorFactory::instance().newManagedObjectContext();
    std::vector<std::string> toDownload;
    size_t skipped = 0;
    for (const auto& j : records) {
        const std::string key = j.is_object() ? memberText(j, "key") : std::string();
        // A record without a key is skipped and counted, which keeps the list's sync date from
        // moving.
        if (key.empty()) {
            ++skipped;
            continue;
        }
        RecordPtr r = Mediator::getObjectByKey(key, "AttachmentInfo", *worker);
        // A deleted record loses its file as well; one not known here is ignored.
        if (isImportedObjectDeleted(j)) {
            if (r) {
                removeLocalFile(r);
                worker->deleteObject(r);
            }
            continue;
        }
        if (!r) {
            r = worker->insert("AttachmentInfo");
            r->setValue("key", key);
        }
        // Kept to tell whether the content changed.
        const std::string previousDataKey = r->string("dataKey").value_or("");
        r->setValue("url", memberText(j, "url"));
        r->setValue("filename", memberText(j, "filename"));
        r->setValue("contentType", memberText(j, "content_type"));
        r->setValue("dataKey", memberText(j, "data_key"));
        auto size = j.find("size");
        std::int64_t bytes = 0;
        // The size may come as an integer or a numeric text; anything else stores 0.
        if (size != j.end() && size->is_number_integer())
            bytes = size->get<std::int64_t>();
        else if (size != j.end() && size->is_string())
            bytes = std::atoll(size->get<std::string>().c_str());
        r->setValue("fileSize", bytes);
        // A date that cannot be parsed leaves the stored one.
        if (auto stamp = ModelFormatters::parseUtcTimestamp(memberText(j, "modification_date")))
            r->setValue("modificationDate", Date {*stamp});

        // Owner links are rebuilt from class_name each time, so a moved attachment loses its old
        // owner.
        clearOwners(r);
        const std::string className = memberText(j, "class_name");
        for (const auto& kind : OwnerKinds) {
            if (className != kind.entity)
                continue;
            const std::string ownerKey = memberText(j, kind.keyMember);
            // A known class without an owner key leaves the record without an owner.
            if (ownerKey.empty())
                break;
            RecordPtr owner = Mediator::getObjectByKey(ownerKey, kind.entity, *worker);
            if (!owner) {
                // Its own list brings the rest of it.
                owner = worker->insert(kind.entity);
                owner->setValue("key", ownerKey);
            }
            r->setLink(kind.link, owner);
            break;
        }

        if (!r->string("url").value_or("").empty()) {
            r->setValue("storedRemotely", true);
            // The same content already here is not fetched again.
            std::error_code ec;
            auto local = localFileOf(r);
            // Example: with the file present and equal data keys, nothing is fetched. An empty
            // previous key, as on a new record, always fetches.
            const bool current = local && fs::is_regular_file(*local, ec) && !previousDataKey.empty() &&
                                 previousDataKey == r->string("dataKey").value_or("");
            if (!current)
                toDownload.push_back(key);
        }
    }
    // A failed save returns false before the sync date moves or any download starts.
    if (auto error = attachmentMediator().saveContext(*worker)) {
        logLine("Error importing AttachmentInfo: " + *error);
        return false;
    }
    if (isList && skipped == 0) {
        const std::string date = memberText(answer, "modification_date");
        // Only a string date is stored, since memberText would also turn a number into text.
        if (!date.empty() && answer.at("modification_date").is_string()) {
            SettingsStore::shared().set("AttachmentInfo", date);
            logLine("AttachmentInfoMediator: update sync date (" + date + ")");
        }
    }
    // The worker context is released first. Each record is then looked up by key in the main
    // context, where the download will find it again by URI.
    worker.reset();
    for (const auto& key : toDownload) {
        RecordPtr record;
        {
            ContextLock lock(mainContext());
            record = Mediator::getObjectByKey(key, "AttachmentInfo", mainContext());
        }
        // Started without an operation, so a timeout here is queued by downloaded for the next
        // push.
        downloadAttachmentForInfo(record);
    }
    return true;
}

void AttachmentTransfer::willDelete(const RecordPtr& record)
{
    // The file goes with the record being deleted.
    if (record)
        removeLocalFile(record);
}

bool AttachmentTransfer::revertLocalChanges(int operationType, const RecordPtr& record, const std::optional<Json>& undo)
{
    switch (operationType) {
    case OperationCreate:
        // Reverting a create removes the file, unlinks the owners and deletes the record.
        removeLocalFile(record);
        clearOwners(record);
        record->context()->deleteObject(record);
        return true;
    case OperationUpdate: {
        // The file goes only when the undo names another one: it belonged to the reverted change.
        const std::string current = record->string("localFilename").value_or("");
        // Example: an undo naming a.jpg while the record holds b.jpg removes b.jpg. An undo with
        // the same name, or none, keeps the file.
        if (undo && undo->contains("filename") && memberText(*undo, "filename") != current)
            removeLocalFile(record);
        if (undo)
            attachmentMediator().conditionalUpdateLocalStoredObject(record, *undo);
        std::error_code ec;
        auto file = AttachmentManager::fullPathForFile(record->string("localFilename").value_or(""));
        // storedLocally then follows whether the file now named exists.
        record->setValue("storedLocally", file && fs::is_regular_file(*file, ec));
        return true;
    }
    case OperationDelete:
        // A reverted delete only clears the deletion mark.
        record->setValue("entityDeleted", false);
        return true;
    case OperationDownloadAttachment:
        // A download has nothing local to revert.
        return true;
    default:
        // Any other type is not reverted and reports false.
        return false;
    }
}

} // namespace zorv
