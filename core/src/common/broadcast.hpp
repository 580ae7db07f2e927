#pragma once
// Broadcast: every receiver sees every message sent after it subscribed, up
// to a fixed capacity of messages held for it.
//
// `send` may be called from any thread. A message sent while no receiver
// exists is not kept. A receiver that falls more than the capacity behind
// loses the oldest messages: its next `recv` yields `Lagged{n}` with the
// number it missed, and the one after that the oldest message still held.
// Once the `Broadcast` is destroyed, receivers take what is left for them and
// then get `Closed`.
//
// A receiver is used by one task at a time. `recv` may be cancelled (asio
// per-operation cancellation, as `||` does); a cancelled wait throws
// asio::error::operation_aborted into the waiting coroutine, takes no message
// and leaves the receiver usable.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel_wait.hpp"

namespace qorvex {

// The receiver fell behind and `missed` messages were dropped for it.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};

// The sending side is gone and nothing is left for this receiver.
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

template <typename T>
class BroadcastReceiver;

namespace channel_detail {

template <typename T>
struct BroadcastState final : WakeAllState {
    explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    std::uint64_t tail() const { return head + held.size(); }

    const std::size_t capacity;
    std::deque<T> held;      // the newest messages, at most `capacity`
    std::uint64_t head = 0;  // sequence number of held.front()
};

}  // namespace channel_detail

template <typename T>
class Broadcast : public channel_detail::OwningSender<channel_detail::BroadcastState<T>> {
    using Base = channel_detail::OwningSender<channel_detail::BroadcastState<T>>;
    using Base::state_;

public:
    explicit Broadcast(std::size_t capacity) : Base(std::make_shared<channel_detail::BroadcastState<T>>(capacity)) {}

    // Returns the number of receivers that will see the message; 0 means it
    // was dropped because nobody listens.
    std::size_t send(T value) {
        std::unique_lock lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->held.push_back(std::move(value));
        if (state_->held.size() > state_->capacity) {
            state_->held.pop_front();
            ++state_->head;
        }
        const std::size_t receivers = state_->receivers;
        state_->wake_all(lock);
        return receivers;
    }

    std::size_t capacity() const { return state_->capacity; }

    using Base::receiver_count;

    // A new receiver; it sees the messages sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
};

template <typename T>
class BroadcastReceiver {
public:
    ~BroadcastReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers == 0) {
            // Nobody can read the held messages any more: free them.
            state_->head = state_->tail();
            state_->held.clear();
        }
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // The next message, a lag notice, or Closed; nullopt when nothing is
    // there yet.
    std::optional<BroadcastResult<T>> try_recv() {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (next_ < s.head) {
            const std::uint64_t missed = s.head - next_;
            next_ = s.head;
            return BroadcastResult<T>(Lagged{missed});
        }
        if (next_ < s.tail()) {
            BroadcastResult<T> result(std::in_place_index<0>, s.held[next_ - s.head]);
            ++next_;
            return result;
        }
        if (s.closed) return BroadcastResult<T>(Closed{});
        return std::nullopt;
    }

    // Waits for the next message, a lag notice, or Closed.
    asio::awaitable<BroadcastResult<T>> recv() {
        for (;;) {
            co_await channel_detail::throw_if_cancelled();
            if (auto result = try_recv()) co_return std::move(*result);
            // Built apart from the co_await: g++ 12 destroys a capturing lambda
            // that is a temporary of a co_await expression twice.
            auto wait = channel_detail::async_wait<bool>(
                state_,
                [state = state_, next = next_](channel_detail::WaitPtr<bool>& wait) -> std::optional<bool> {
                    std::lock_guard lock(state->mutex);
                    if (next != state->tail() || state->closed) return true;
                    state->waits.push_back(std::move(wait));
                    return std::nullopt;
                },
                asio::use_awaitable);
            co_await std::move(wait);
        }
    }

private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<channel_detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->tail();
    }

    std::shared_ptr<channel_detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;  // sequence number of the next message for this receiver
};

}  // namespace qorvex
