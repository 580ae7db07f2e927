#pragma once
// A Platform that reaches no system: it records every send_input call with
// the time of its clock, answers the game questions from values set by its
// owner, and lets its owner play the player's keyboard for the key watch.
// Used by tests and by the test harness program; safe from any thread.

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"

namespace qorvex::platform {

class RecordingPlatform final : public Platform {
public:
    struct Sent {
        keys::InputKey key;
        bool down = false;
        Instant at;

        friend bool operator==(const Sent&, const Sent&) = default;
    };

    // clock stamps the recorded calls and the key events; it must outlive this.
    explicit RecordingPlatform(Clock& clock = real_clock());

    // Every call is recorded as made, a wheel key going up included.
    void send_input(const keys::InputKey& key, bool down) override;
    // The game set by set_game, with the focus set by set_focused.
    std::optional<GameProcess> game_process() override;
    bool game_focused() override;
    // Keeps watched and events for press_key; false (keeping nothing) after
    // fail_watch(true). A later call replaces the earlier pair.
    bool watch_keys(std::shared_ptr<WatchedKeys> watched, Sender<KeyEvent> events) override;

    std::vector<Sent> sent() const;
    void clear_sent();

    // The running game's executable, or none for a game that does not run.
    void set_game(std::optional<std::filesystem::path> path);
    void set_focused(bool focused);
    // How often game_focused was asked.
    std::size_t focus_checks() const;

    void fail_watch(bool fail);
    std::size_t watch_calls() const;
    std::shared_ptr<WatchedKeys> watched() const;
    // As if the player pressed (down) or let go of key on the keyboard: sends
    // a KeyEvent stamped now when the watch runs, the key is a keyboard key in
    // the watched set, and the set is not being replaced. True when sent.
    bool press_key(const keys::InputKey& key, bool down);
    // Drops the watch's sender, so that its channel can close.
    void stop_watch();

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::optional<std::filesystem::path> game_;
    bool focused_ = false;
    std::size_t focus_checks_ = 0;
    bool fail_watch_ = false;
    std::size_t watch_calls_ = 0;
    std::shared_ptr<WatchedKeys> watched_;
    Sender<KeyEvent> events_;
};

}  // namespace qorvex::platform
