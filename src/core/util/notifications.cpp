/*
 * Observers are kept as entries with ever-growing tokens; post snapshots the matching handlers
 * under the lock, then calls each one outside it, after checking that its token is still
 * registered.
 */
#include "util/notifications.h"

#include <algorithm>

namespace zorv {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* sender, Handler handler)
{
    std::lock_guard lock(mutex_);
    Token token = next_++;
    entries_.push_back({token, std::move(name), sender, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(mutex_);
    // Removing an unknown or already removed token does nothing.
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name, const void* sender, nlohmann::json userInfo)
{
    // Handlers may add or remove observers while we deliver: deliver to a copy.
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.name == name && (e.sender == nullptr || e.sender == sender))
                targets.emplace_back(e.token, e.handler);
    }
    Notification n{name, sender, std::move(userInfo)};
    for (auto& [token, handler] : targets) {
        bool stillRegistered;
        {
            std::lock_guard lock(mutex_);
            // An observer removed by an earlier handler during this post is skipped; one added
            // during it is missing from the snapshot and waits for the next post.
            stillRegistered = std::any_of(entries_.begin(), entries_.end(), [t = token](const Entry& e) { return e.token == t; });
        }
        if (stillRegistered)
            (*handler)(n);
    }
}

} // namespace zorv
