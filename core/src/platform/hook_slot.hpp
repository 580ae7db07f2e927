#pragma once
// What the low-level keyboard hook does with one event, apart from the
// system: which events it may report at all, and the process-wide slot
// through which it reaches the key-watch reporter's set and channel. The
// system calls the hook with no context of ours, so the slot is global; the
// hook runs inside the system's input path, so it never waits for a lock and
// drops an event instead.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "keys/input_key.hpp"
#include "platform/platform.hpp"

namespace qorvex::platform {

// The values of the system's hook data that the decision reads.
inline constexpr std::uintptr_t kWmKeyDown = 0x0100;
inline constexpr std::uintptr_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kLlkhfExtended = 0x01;
inline constexpr std::uint32_t kLlkhfInjected = 0x10;

struct HookEvent {
    keys::InputKey key;
    bool down = false;

    friend bool operator==(const HookEvent&, const HookEvent&) = default;
};

// The key and direction of one hook call, or none when it must not be
// reported: a negative code, or an event that a program inserted (our own
// SendInput included). Only the low 16 bits of the scan code count; only
// WM_KEYDOWN and WM_SYSKEYDOWN are downs, every other message is an up.
std::optional<HookEvent> hook_event(int code, std::uintptr_t message, std::uint32_t scan_code, std::uint32_t flags);

class HookSlot {
public:
    // Replaces the stored set and channel, waiting for the slot if need be.
    // The previous sender is dropped, so its channel closes once it has no
    // other sender.
    void store(std::shared_ptr<WatchedKeys> watched, Sender<KeyEvent> events);

    // Sends a KeyEvent stamped `at` when a set is stored, its key is in it,
    // and neither the slot nor the set is locked by someone else right now.
    // Never waits. True when the event was sent.
    bool report(const HookEvent& event, Instant at);

    // Held by store(); tests hold it to play a store under way.
    std::mutex mutex;

private:
    std::shared_ptr<WatchedKeys> watched_;
    Sender<KeyEvent> events_;
};

// The process's slot, made on first use and never destroyed.
HookSlot& hook_slot();
// The process's slot if it was made already, else null; never makes it.
HookSlot* existing_hook_slot();

}  // namespace qorvex::platform
