#include "platform/platform.hpp"

#include <mutex>

namespace qorvex::platform {

void WatchedKeys::replace(std::unordered_set<keys::InputKey> next) {
    // The old set ends up in the argument and is freed outside the lock.
    std::unique_lock lock(mutex);
    keys.swap(next);
}

std::optional<bool> WatchedKeys::try_contains(const keys::InputKey& key) const {
    std::shared_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return is_watched(keys, key);
}

bool is_watched(const std::unordered_set<keys::InputKey>& set, const keys::InputKey& key) { return set.contains(key); }

}  // namespace qorvex::platform
