/*
 * A process-wide, lock-guarded registry of named notifications, a scoped handle that unregisters
 * its observer, and the notification names the program posts. An observer registers a handler for
 * a name and an optional sender and gets back a token. post calls the handler synchronously with a
 * Notification that carries the name, the sender and a JSON payload. ObserverHandle holds that
 * token and calls removeObserver when it is destroyed or reset.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zorv {

struct Notification {
    std::string name;
    const void* sender = nullptr;
    nlohmann::json userInfo;
};

// Named in-process notifications. Observers run synchronously on the posting
// thread, in the order they registered.
class NotificationCenter {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // sender == nullptr observes the name from every sender.
    Token addObserver(std::string name, const void* sender, Handler handler);
    void removeObserver(Token token);
    void post(const std::string& name, const void* sender, nlohmann::json userInfo = nullptr);

private:
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        // Shared so that post can still call a handler whose entry is erased while the post is
        // running.
        std::shared_ptr<Handler> handler;
    };
    std::recursive_mutex mutex_;
    std::vector<Entry> entries_;
    // Tokens start at 1 and only grow, so a removed token is not handed out again and 0 never
    // names an observer.
    Token next_ = 1;
};

// Removes its observer when it goes out of scope.
class ObserverHandle {
public:
    ObserverHandle() = default;
    ObserverHandle(NotificationCenter& center, NotificationCenter::Token token) : center_(&center), token_(token) {}
    ObserverHandle(const ObserverHandle&) = delete;
    ObserverHandle& operator=(const ObserverHandle&) = delete;
    // Moving hands over ownership: the moved-from handle loses its center, so only the target
    // removes the observer.
    ObserverHandle(ObserverHandle&& o) noexcept { *this = std::move(o); }
    ObserverHandle& operator=(ObserverHandle&& o) noexcept
    {
        if (this != &o) {
            // Drops the observer this handle already held before taking over the other's.
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.center_ = nullptr;
        }
        return *this;
    }
    ~ObserverHandle() { reset(); }
    void reset()
    {
        if (center_)
            center_->removeObserver(token_);
        center_ = nullptr;
    }

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

namespace notifications {
inline constexpr const char* DataHasBeenUpdated = "dataHasBeenUpdated";
inline constexpr const char* ActiveTimeEntryHasChanged = "ActiveTimeEntryHasChanged";
inline constexpr const char* SettingsWereChanged = "settingsWereChanged";
inline constexpr const char* NetworkStatusChanged = "networkStatusChanged";
inline constexpr const char* SyncStarted = "ZorvSyncStarted";
inline constexpr const char* SyncCompleted = "ZorvSyncCompleted";
inline constexpr const char* SyncOperationSuccess = "ZorvSyncOperationSuccess";
inline constexpr const char* SyncOperationError = "ZorvSyncOperationError";
inline constexpr const char* FirstSyncQueueHasBeenBuilt = "ZorvFirstSyncQueueHasBeenBuilt";
}

} // namespace zorv
