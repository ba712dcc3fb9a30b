#pragma once

#include "sync/sync_manager.h"

#include <atomic>
#include <memory>
#include <thread>

class QObject;

namespace zorv {

// The first sync: every local record turned into queued operations, so that a store that grew
// without the service reaches it whole. The build runs on a worker thread with its own object
// context and SQLite connection while it holds the main context's lock; its end (the flag
// cleared, "ZorvFirstSyncQueueHasBeenBuilt", a push) is handed back to the thread that started
// it. One build at a time in the process.
class FirstSyncBuilder {
public:
    static constexpr size_t PageSize = 100;

    // Made on the thread that runs the event loop.
    explicit FirstSyncBuilder(SyncManager& sync);
    // Waits for a running build.
    ~FirstSyncBuilder();
    FirstSyncBuilder(const FirstSyncBuilder&) = delete;
    FirstSyncBuilder& operator=(const FirstSyncBuilder&) = delete;

    // A build was begun and did not finish ("firstSyncQueueNeedsToBeBuilt").
    static bool firstSyncQueueNeedsToBeBuilt();
    // Start-up: in sync mode with a build left unfinished, the queue is emptied and built again.
    bool buildIfDue();
    // Starts a build; false when one is running already.
    bool buildQueueForFirstSync();
    static bool isBuilding() { return building().load(); }
    // Blocks until the worker is done (its hand-back still waits for the event loop).
    void waitForWorker();

private:
    static std::atomic<bool>& building();
    void build();

    SyncManager& sync_;
    std::thread worker_;
    std::unique_ptr<QObject> receiver_;
};

} // namespace zorv
