#pragma once
// Watch: one current value with a version, for the service's shared status.
//
// The owning `Watch` is the sending side: `send`, `send_if_changed` and
// `replace` may be called from any thread, and `get` reads the current value
// from any thread (the status window reads it from the main thread). Readers
// that want to hear of changes hold a `WatchReceiver`, made only by
// `subscribe`; a new receiver counts the value current at that moment as
// seen. `changed()` completes when the version moved past what that receiver
// last saw; changes that happen before the receiver looks again collapse into
// the latest value. When the `Watch` is destroyed, receivers that have seen
// everything learn that it is gone.
//
// A receiver is used by one task at a time. Its awaitables may be cancelled
// (asio per-operation cancellation, as `||` does); a cancelled wait throws
// asio::error::operation_aborted into the waiting coroutine and leaves the
// receiver usable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel_wait.hpp"

namespace qorvex {

template <typename T>
class WatchReceiver;

namespace channel_detail {

template <typename T>
struct WatchState final : WakeAllState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    T value;
    std::uint64_t version = 0;
};

}  // namespace channel_detail

template <typename T>
class Watch : public channel_detail::OwningSender<channel_detail::WatchState<T>> {
    using Base = channel_detail::OwningSender<channel_detail::WatchState<T>>;
    using Base::state_;

public:
    explicit Watch(T initial) : Base(std::make_shared<channel_detail::WatchState<T>>(std::move(initial))) {}

    // Replaces the value, advances the version and wakes every receiver,
    // also when no receiver exists (the value is kept for later readers).
    void send(T value) { (void)replace(std::move(value)); }

    // Like `send`, but returns the value it replaced.
    T replace(T value) {
        std::unique_lock lock(state_->mutex);
        T old = std::exchange(state_->value, std::move(value));
        ++state_->version;
        state_->wake_all(lock);
        return old;
    }

    // Publishes only a value that differs from the current one; an equal
    // value changes nothing and wakes nobody. Returns whether it published.
    bool send_if_changed(T value) {
        std::unique_lock lock(state_->mutex);
        if (state_->value == value) return false;
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all(lock);
        return true;
    }

    // A copy of the current value.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }

    using Base::receiver_count;

    // A new receiver; the current value counts as seen.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
};

template <typename T>
class WatchReceiver {
public:
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&&) = delete;
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;

    // A copy of the current value; what counts as seen stays as it was.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, which from now on counts as seen.
    T get_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until the value is newer than the last one seen and marks the
    // newest as seen: true. False once the Watch is gone and nothing new
    // is left to see.
    asio::awaitable<bool> changed() {
        for (;;) {
            co_await channel_detail::throw_if_cancelled();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) co_return false;
            }
            // Built apart from the co_await: g++ 12 destroys a capturing lambda
            // that is a temporary of a co_await expression twice.
            auto wait = channel_detail::async_wait<bool>(
                state_,
                [state = state_, seen = seen_](channel_detail::WaitPtr<bool>& wait) -> std::optional<bool> {
                    std::lock_guard lock(state->mutex);
                    if (state->version != seen || state->closed) return true;
                    state->waits.push_back(std::move(wait));
                    return std::nullopt;
                },
                asio::use_awaitable);
            co_await std::move(wait);
        }
    }

private:
    friend class Watch<T>;
    explicit WatchReceiver(std::shared_ptr<channel_detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }

    std::shared_ptr<channel_detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

}  // namespace qorvex
