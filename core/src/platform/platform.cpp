#include "platform/platform.hpp"

#include <mutex>

namespace qorvex::platform {

void WatchedKeys::replace(std::unordered_set<keys::InputKey> keys) {
    // The old set ends up in the argument and is freed outside the lock.
    std::unique_lock lock(mutex_);
    keys_.swap(keys);
}

std::optional<bool> WatchedKeys::try_contains(const keys::InputKey& key) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return is_watched(keys_, key);
}

std::unordered_set<keys::InputKey> WatchedKeys::snapshot() const {
    std::shared_lock lock(mutex_);
    return keys_;
}

bool is_watched(const std::unordered_set<keys::InputKey>& set, const keys::InputKey& key) { return set.contains(key); }

}  // namespace qorvex::platform
