/*
 * Decides which low-level hook events count and routes them through one process-wide slot. store
 * swaps in a watched set and a sender under the lock, while report only tries the lock, so the
 * hook never blocks.
 */
#include "platform/hook_slot.hpp"

#include <utility>

namespace qorvex::platform {

namespace {

std::atomic<HookSlot*> g_slot{nullptr};

}  // namespace

std::optional<HookEvent> hook_event(int code, std::uintptr_t message, std::uint32_t scan_code, std::uint32_t flags) {
    // For example, an event with flags 0x01 (extended) passes, while any event with bit 0x10 set
    // is dropped.
    if (code < 0 || (flags & kLlkhfInjected) != 0) return std::nullopt;
    return HookEvent{
        .key = keys::InputKey::key(static_cast<std::uint16_t>(scan_code & 0xFFFF), (flags & kLlkhfExtended) != 0),
        .down = message == kWmKeyDown || message == kWmSysKeyDown,
    };
}

void HookSlot::store(std::shared_ptr<WatchedKeys> watched, Sender<KeyEvent> events) {
    {
        std::lock_guard lock(mutex);
        std::swap(watched_, watched);
        std::swap(events_, events);
    }
    // The previous pair is released here, outside the slot's lock.
}

bool HookSlot::report(const HookEvent& event, Instant at) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || !watched_) return false;
    auto watched = watched_->try_contains(event.key);
    if (!watched || !*watched) return false;
    // A reporter that has gone makes the send fail; that is ignored.
    return events_.send(KeyEvent{.key = event.key, .down = event.down, .at = at});
}

HookSlot& hook_slot() {
    static std::once_flag once;
    // The slot is created once with new and never freed, so a pointer from existing_hook_slot
    // stays valid for the rest of the process.
    std::call_once(once, [] { g_slot.store(new HookSlot, std::memory_order_release); });
    return *g_slot.load(std::memory_order_acquire);
}

HookSlot* existing_hook_slot() { return g_slot.load(std::memory_order_acquire); }

}  // namespace qorvex::platform
