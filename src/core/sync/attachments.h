#pragma once

#include "services/mediator.h"
#include "sync/sync_manager.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv {

// The attachment files: the folder they live in and the names they are stored under. Names that
// come from elsewhere (the service) are reduced to a plain file name first, so that no name can
// reach outside the folder.
class AttachmentManager {
public:
    // The application's choice; without one, "Attachments" beside the main store.
    static void setAttachmentsFolder(std::filesystem::path folder);
    // The folder, made (without intermediate folders) on first use.
    static std::filesystem::path attachmentsStorePath();

    // The last component of a name given as a path ("/" or "\" separated); none when that is
    // empty, "." or "..", holds a control character or is too long for a file name.
    static std::optional<std::string> safeFileName(std::string_view name);
    // Attachments folder + the safe form of the name; none for a refused name.
    static std::optional<std::filesystem::path> fullPathForFile(std::string_view name);
    // Where a file named like `name` is written: the name itself when such a file exists (it is
    // replaced), else the name with "-" and a new UUID before its extension.
    static std::optional<std::filesystem::path> getFullPathUniqueFilename(std::string_view name);
    // Writes the bytes (not atomically) under getFullPathUniqueFilename(name); the path, or none.
    static std::optional<std::filesystem::path> writeNSDataToFile(std::string_view name, std::string_view bytes);
    // A missing or empty name removes nothing.
    static void deleteAttachmentFile(std::string_view name);
    // A picture's size scaled to fit within the box, its aspect ratio kept.
    static std::pair<int, int> scaledSizeToFit(int width, int height, int maxWidth, int maxHeight);
};

// The attachment service's transfers: the two-step upload of a queued Create, downloads (also as
// queued DownloadAttachment operations), the merge of attachment records from the service, the
// revert of attachment operations and the removal of their files. Registers itself with the sync
// manager for "AttachmentInfo", which must outlive it. Main thread only.
class AttachmentTransfer : public TransferDelegate {
public:
    explicit AttachmentTransfer(SyncManager& sync);
    ~AttachmentTransfer() override;
    AttachmentTransfer(const AttachmentTransfer&) = delete;
    AttachmentTransfer& operator=(const AttachmentTransfer&) = delete;

    // A new picture for the owner (a record of its context): the bytes written under
    // "<owner entity>.jpeg" made unique, the record filled and linked, not yet saved.
    static RecordPtr addPicture(const RecordPtr& owner, std::string_view jpegBytes);
    // The attachment service's delete: out of sync mode the local file goes at once; in sync
    // mode when the service has confirmed the deletion.
    void deleteAttachment(const RecordPtr& record, const ResponseProcessor& processor);

    // Downloads the record's file; with an operation (a queued DownloadAttachment) its outcome
    // is recorded on it.
    void downloadAttachmentForInfo(const RecordPtr& record, const RecordPtr& operation = nullptr);
    size_t downloadsRunning() const { return downloads_; }
    // Time-out per attempt and retries after a time-out (60 s and 5 by default).
    void setDownloadLimits(int timeoutSeconds, int retries);

    // ---- TransferDelegate
    bool executeOperation(const RecordPtr& operation, const RecordPtr& record, const Json& resolved) override;
    bool importAnswer(const Json& answer, bool isList) override;
    void willDelete(const RecordPtr& record) override;
    bool revertLocalChanges(int operationType, const RecordPtr& record, const std::optional<Json>& undo) override;

private:
    struct Download;
    void upload(const RecordPtr& operation, const RecordPtr& record, const Json& parameters, const std::string& url);
    void startDownload(const std::shared_ptr<Download>& download);
    void downloaded(const std::shared_ptr<Download>& download, const HttpAnswer& answer);
    void downloadFailed(const std::shared_ptr<Download>& download, const std::string& message);

    SyncManager& sync_;
    int timeoutSeconds_ = 60;
    int retries_ = 5;
    size_t downloads_ = 0;
    std::shared_ptr<bool> alive_;
};

} // namespace zorv
