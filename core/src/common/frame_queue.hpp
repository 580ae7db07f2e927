#pragma once
// A bounded first-in-first-out queue between a connection's tasks and its
// writer task (the connection's outgoing frames).
//
// `make_bounded_queue(capacity)` gives one receiving side and one sending
// side; the sending side may be copied, one per producing task. A sender that
// finds the queue full waits for room, and waiting senders get room in the
// order in which they began to wait. Once the receiver is closed or gone,
// every send fails and queued items are dropped. Once every sender is gone
// (or one of them called close) the receiver takes what is left and then
// learns that the queue has ended.
//
// All operations are thread-safe. `send` and `receive` may be cancelled (asio
// per-operation cancellation, as `||` does): a cancelled wait throws
// asio::error::operation_aborted into the waiting coroutine; a cancelled send
// drops its item, a cancelled receive takes none (also one that was handed
// an item at the moment it was cancelled), and the queue stays usable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel_wait.hpp"

namespace qorvex {

enum class TrySend { Sent, Full, Closed };

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

namespace channel_detail {

template <typename T>
struct QueueState final : WaitOwner {
    explicit QueueState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    struct SendWait {
        T item;
        WaitPtr<bool> wait;
    };

    std::unique_ptr<PendingWait> take_wait(std::uint64_t id) override {
        std::lock_guard lock(mutex);
        if (auto w = take_by_id(
                send_waits, id, [](SendWait & s) -> auto& { return s.wait; }))
            return w;
        return take_by_id(
            receive_waits, id, [](auto& w) -> auto& { return w; });
    }

    bool send_closed() const { return senders_closed || receiver_closed; }

    // Called with `lock` held; finishes every wait and releases the lock.
    void finish_all(std::unique_lock<std::mutex>& lock) {
        std::deque<SendWait> senders = std::move(send_waits);
        std::deque<WaitPtr<std::optional<T>>> receivers = std::move(receive_waits);
        send_waits.clear();
        receive_waits.clear();
        lock.unlock();
        for (auto& s : senders) s.wait->complete(false);
        for (auto& r : receivers) r->complete(std::nullopt);
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> items;
    std::deque<SendWait> send_waits;                      // only while `items` is full
    std::deque<WaitPtr<std::optional<T>>> receive_waits;  // only while `items` is empty
    std::size_t senders = 0;
    bool senders_closed = false;
    bool receiver_closed = false;
};

}  // namespace channel_detail

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) { add_sender(); }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(const QueueSender&) = delete;
    QueueSender& operator=(QueueSender&&) = delete;
    ~QueueSender() { release(); }

    // Puts the item in when there is room at once.
    TrySend try_send(T item) {
        std::unique_lock lock(state_->mutex);
        auto& s = *state_;
        if (s.send_closed()) return TrySend::Closed;
        if (s.receive_waits.empty() && s.items.size() >= s.capacity) return TrySend::Full;
        hand_over(lock, item);
        return TrySend::Sent;
    }

    // Puts the item in, waiting for room: true, or false once the queue is
    // closed (the item is then dropped).
    asio::awaitable<bool> send(T item) {
        // Built apart from the co_await: g++ 12 destroys a capturing lambda
        // that is a temporary of a co_await expression twice.
        auto wait = channel_detail::async_wait<bool>(
            state_,
            [state = state_,
             item = std::move(item)](channel_detail::WaitPtr<bool>& wait) mutable -> std::optional<bool> {
                std::unique_lock lock(state->mutex);
                if (state->send_closed()) return false;
                if (state->receive_waits.empty() && state->items.size() >= state->capacity) {
                    state->send_waits.push_back({std::move(item), std::move(wait)});
                    return std::nullopt;
                }
                hand_over(state, lock, item);
                return true;
            },
            asio::use_awaitable);
        co_return co_await std::move(wait);
    }

    // Ends sending for every sender: the receiver takes what is queued and
    // then sees the end; senders still waiting for room fail.
    void close() {
        std::unique_lock lock(state_->mutex);
        close_sending(lock);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->send_closed();
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueSender(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {
        add_sender();
    }

    void add_sender() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) close_sending(lock);
    }

    void close_sending(std::unique_lock<std::mutex>& lock) {
        state_->senders_closed = true;
        state_->finish_all(lock);
    }

    void hand_over(std::unique_lock<std::mutex>& lock, T& item) { hand_over(state_, lock, item); }

    // Called with room or a waiting receiver; releases the lock. A waiting
    // receiver means the queue is empty, so the item goes to it directly.
    static void hand_over(const std::shared_ptr<channel_detail::QueueState<T>>& state,
                          std::unique_lock<std::mutex>& lock, T& item) {
        if (state->receive_waits.empty()) {
            state->items.push_back(std::move(item));
            lock.unlock();
            return;
        }
        channel_detail::WaitPtr<std::optional<T>> receiver = std::move(state->receive_waits.front());
        state->receive_waits.pop_front();
        lock.unlock();
        receiver->complete(std::optional<T>(std::move(item)));
    }

    std::shared_ptr<channel_detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    QueueReceiver& operator=(QueueReceiver&&) = delete;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // Waits for the next item; nullopt once the queue has ended (every sender
    // gone and nothing left) or this receiver was closed.
    asio::awaitable<std::optional<T>> receive() {
        co_await channel_detail::throw_if_cancelled();
        // Built apart from the co_await: g++ 12 destroys a capturing lambda
        // that is a temporary of a co_await expression twice.
        auto wait = channel_detail::async_wait<std::optional<T>>(
            state_,
            [state = state_](channel_detail::WaitPtr<std::optional<T>>& wait) -> std::optional<std::optional<T>> {
                std::unique_lock lock(state->mutex);
                if (state->receiver_closed) return std::optional<T>{};
                if (state->items.empty()) {
                    if (state->senders_closed) return std::optional<T>{};
                    state->receive_waits.push_back(std::move(wait));
                    return std::nullopt;
                }
                return take_front(*state, lock);
            },
            asio::use_awaitable);
        std::optional<T> item = co_await std::move(wait);
        asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
        if (item && cancelled.cancelled() != asio::cancellation_type::none) {
            // Handed over in the same moment as the wait was cancelled: the
            // item goes back in front for the next receive.
            put_back(std::move(*item));
            throw std::system_error(asio::error::operation_aborted);
        }
        co_return item;
    }

    // The next item if one is queued.
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        if (state_->receiver_closed || state_->items.empty()) return std::nullopt;
        return take_front(*state_, lock);
    }

    // Stops receiving: queued items are dropped and every send fails from now on.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->receiver_closed = true;
        std::deque<T> dropped = std::move(state_->items);
        state_->items.clear();
        state_->finish_all(lock);
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueReceiver(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {}

    void put_back(T item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_closed) state_->items.push_front(std::move(item));
    }

    // Takes the front item and lets the longest-waiting sender in; releases
    // the lock.
    static std::optional<T> take_front(channel_detail::QueueState<T>& s, std::unique_lock<std::mutex>& lock) {
        std::optional<T> item(std::move(s.items.front()));
        s.items.pop_front();
        channel_detail::WaitPtr<bool> admitted;
        // (An item put back by a cancelled receive may have made the queue
        // one longer than its capacity.)
        if (!s.send_waits.empty() && s.items.size() < s.capacity) {
            s.items.push_back(std::move(s.send_waits.front().item));
            admitted = std::move(s.send_waits.front().wait);
            s.send_waits.pop_front();
        }
        lock.unlock();
        if (admitted) admitted->complete(true);
        return item;
    }

    std::shared_ptr<channel_detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<channel_detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// A connection's outgoing frames: each item is the bytes of one whole line.
using FrameSender = QueueSender<std::string>;
using FrameReceiver = QueueReceiver<std::string>;
inline constexpr std::size_t frame_queue_capacity = 64;

}  // namespace qorvex
