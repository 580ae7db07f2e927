#include "platform/recording_platform.hpp"

#include <utility>

namespace qorvex::platform {

RecordingPlatform::RecordingPlatform(Clock& clock) : clock_(clock) {}

void RecordingPlatform::send_input(const keys::InputKey& key, bool down) {
    auto at = clock_.now();
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{key, down, at});
}

std::optional<GameProcess> RecordingPlatform::game_process() {
    std::lock_guard lock(mutex_);
    if (!game_) return std::nullopt;
    return GameProcess{*game_, focused_};
}

bool RecordingPlatform::game_focused() {
    std::lock_guard lock(mutex_);
    ++focus_checks_;
    return focused_;
}

bool RecordingPlatform::watch_keys(std::shared_ptr<WatchedKeys> watched, Sender<KeyEvent> events) {
    Sender<KeyEvent> previous;
    std::lock_guard lock(mutex_);
    ++watch_calls_;
    if (fail_watch_) return false;
    watched_ = std::move(watched);
    previous = std::exchange(events_, std::move(events));
    return true;
}

std::vector<RecordingPlatform::Sent> RecordingPlatform::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void RecordingPlatform::clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

void RecordingPlatform::set_game(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    game_ = std::move(path);
}

void RecordingPlatform::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

std::size_t RecordingPlatform::focus_checks() const {
    std::lock_guard lock(mutex_);
    return focus_checks_;
}

void RecordingPlatform::fail_watch(bool fail) {
    std::lock_guard lock(mutex_);
    fail_watch_ = fail;
}

std::size_t RecordingPlatform::watch_calls() const {
    std::lock_guard lock(mutex_);
    return watch_calls_;
}

std::shared_ptr<WatchedKeys> RecordingPlatform::watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

bool RecordingPlatform::press_key(const keys::InputKey& key, bool down) {
    if (!key.is_key()) return false;
    std::shared_ptr<WatchedKeys> watched;
    Sender<KeyEvent> events;
    {
        std::lock_guard lock(mutex_);
        if (!watched_ || !events_) return false;
        watched = watched_;
        events = events_;
    }
    if (watched->try_contains(key) != std::optional<bool>(true)) return false;
    return events.send(KeyEvent{key, down, clock_.now()});
}

void RecordingPlatform::stop_watch() {
    Sender<KeyEvent> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::exchange(events_, Sender<KeyEvent>{});
}

}  // namespace qorvex::platform
