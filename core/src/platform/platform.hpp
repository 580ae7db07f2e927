#pragma once
// Platform: the only way the game-input and tablet-service code reaches the
// operating system. Everything above it runs against any implementation; the
// Windows one ships, RecordingPlatform stands in for tests and harnesses.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "keys/input_key.hpp"

namespace qorvex::platform {

// The running game: its executable (the bare "StarCitizen.exe" when the full
// path cannot be read) and whether its window was in front at the lookup.
struct GameProcess {
    std::filesystem::path path;
    bool focused = false;

    friend bool operator==(const GameProcess&, const GameProcess&) = default;
};

// One transition of a watched keyboard key. Repeats while a key is held come
// as further down events.
struct KeyEvent {
    keys::InputKey key;
    bool down = false;
    Instant at;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The keys the keyboard watch reports, shared by the key-watch reporter (which
// replaces the set under the write lock) and the watch (which reads it for
// every event). The watch must never wait, so it only tries the read lock and
// drops an event that meets a replacement.
struct WatchedKeys {
    mutable std::shared_mutex mutex;
    std::unordered_set<keys::InputKey> keys;

    void replace(std::unordered_set<keys::InputKey> next);
    // Whether key is watched; none when the set is being replaced right now.
    std::optional<bool> try_contains(const keys::InputKey& key) const;
};

bool is_watched(const std::unordered_set<keys::InputKey>& set, const keys::InputKey& key);

// Every operation may be called from any thread, several at once.
class Platform {
public:
    // Inserts one input event now: key (or mouse button) down or up, or for a
    // Wheel key with down true one wheel step; a Wheel key with down false
    // inserts nothing. Whether the system took it is not reported.
    virtual void send_input(const keys::InputKey& key, bool down) = 0;

    // The game's process, or none when it is not running or the process list
    // cannot be read. May block for a while.
    virtual std::optional<GameProcess> game_process() = 0;

    // Whether game_process may block (it walks the system's process list).
    // One that never does is asked directly rather than through a thread
    // that must be woken for it.
    virtual bool game_process_blocks() const { return true; }

    // Whether the foreground window belongs to the game right now. Cheap.
    virtual bool game_focused() = 0;

    // Starts watching the physical keyboard: from now on every event of a key
    // in watched is sent on events, in order; inserted events never are.
    // False when the watch could not be started.
    virtual bool watch_keys(std::shared_ptr<WatchedKeys> watched, Sender<KeyEvent> events) = 0;

    virtual ~Platform() = default;
};

}  // namespace qorvex::platform
