#pragma once
// An unbounded first-in first-out queue from any number of threads to one
// receiving thread. Senders are copied freely; the channel closes for the
// receiver once every sender is gone and the queue has been drained. Sending
// fails once the receiver is gone. Waits follow the channel's Clock, so a
// receiver under a FakeClock passes its deadlines in fake time.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.hpp"

namespace qorvex {

enum class RecvError { TimedOut, Closed };

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(Clock& c) : clock(c) {}

    Clock& clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

// A new channel with one sender; its waits follow clock, which must outlive it.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(Clock& clock = real_clock());

template <typename T>
class Sender {
public:
    Sender() = default;  // sends nothing; for members filled in later
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (or this sender is empty); the value is
    // then dropped.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return true;
    }

    // Gives up this sender now instead of at destruction.
    void reset() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->cv.notify_all();
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(Clock&);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
    }

    // The next value, waiting at most until deadline. Values still queued are
    // handed out before the channel reports itself closed.
    std::expected<T, RecvError> receive_until(Instant deadline) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (!state_->queue.empty()) {
                T value = std::move(state_->queue.front());
                state_->queue.pop_front();
                return value;
            }
            if (state_->senders == 0) return std::unexpected(RecvError::Closed);
            if (deadline != Instant::max() && state_->clock.now() >= deadline) {
                return std::unexpected(RecvError::TimedOut);
            }
            state_->clock.wait_until(lock, state_->cv, deadline);
        }
    }

    // The next value, waiting as long as it takes; none once closed.
    std::optional<T> receive() {
        auto r = receive_until(Instant::max());
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // The next value if one is queued, without waiting: TimedOut when the
    // channel is empty but still open.
    std::expected<T, RecvError> try_receive() { return receive_until(Instant::min()); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(Clock&);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(Clock& clock) {
    auto state = std::make_shared<detail::ChannelState<T>>(clock);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qorvex
