#pragma once
// The suspended waits of our channels (watch, broadcast, bounded queue).
//
// A channel keeps its pending waits under its own mutex. A wait is completed
// exactly once: by the side that wakes it, or by per-operation cancellation
// (for example the loser of an awaitable `||`), whichever takes it out of the
// channel's lists first. The completion is always posted to the waiter's own
// executor, never run inside the waker, so a sender on a plain thread never
// runs a receiver's code and no channel lock is held while a receiver resumes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>

namespace qorvex::channel_detail {

// Ids, not addresses, name waits for cancellation: a cancellation handler
// left behind in a slot must never hit a later wait at a reused address.
inline std::uint64_t next_wait_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

class PendingWait {
public:
    explicit PendingWait(std::uint64_t id) : id_(id) {}
    virtual ~PendingWait() = default;
    PendingWait(const PendingWait&) = delete;
    PendingWait& operator=(const PendingWait&) = delete;

    std::uint64_t id() const { return id_; }
    // Completes the wait with asio::error::operation_aborted.
    virtual void abort() = 0;

private:
    std::uint64_t id_;
};

template <typename R>
class Wait : public PendingWait {
public:
    using PendingWait::PendingWait;
    virtual void complete(R result) = 0;
};

template <typename R>
using WaitPtr = std::unique_ptr<Wait<R>>;

// Implemented by a channel's shared state.
class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    // Takes the wait with this id out of the channel, if it is still pending.
    virtual std::unique_ptr<PendingWait> take_wait(std::uint64_t id) = 0;
};

template <typename R, typename Handler>
class WaitOp final : public Wait<R> {
    using Executor = asio::associated_executor_t<Handler>;
    // A handler without an executor of its own would resume on asio's system
    // executor, whose first use starts asio's own pool of threads.
    static_assert(!std::is_same_v<Executor, asio::system_executor>,
                  "a channel wait resumes on its waiter's executor: give the handler one");
    using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                            asio::execution::outstanding_work.tracked))>;

public:
    WaitOp(std::uint64_t id, Handler handler)
        : Wait<R>(id),
          // A pending wait keeps its executor's context running, as an I/O
          // operation of asio would.
          work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(R result) override { deliver(std::error_code{}, std::move(result)); }
    void abort() override { deliver(asio::error::operation_aborted, R{}); }

private:
    void deliver(std::error_code ec, R result) {
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex,
                   [h = std::move(handler_), ec, r = std::move(result)]() mutable { std::move(h)(ec, std::move(r)); });
    }

    WorkExecutor work_;
    Handler handler_;
};

class CancelWait {
public:
    CancelWait(std::shared_ptr<WaitOwner> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void operator()(asio::cancellation_type) {
        if (auto wait = owner_->take_wait(id_)) wait->abort();
    }

private:
    std::shared_ptr<WaitOwner> owner_;
    std::uint64_t id_;
};

// Starts one wait with completion signature void(std::error_code, R).
// `start(WaitPtr<R>& wait)` runs once, on the initiating thread; under the
// channel's lock it either returns the result at once (leaving `wait` alone)
// or moves `wait` into the channel and returns nullopt.
template <typename R, typename Start, typename Token>
auto async_wait(std::shared_ptr<WaitOwner> owner, Start start, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, R)>(
        [](auto handler, std::shared_ptr<WaitOwner> owner, Start start) {
            using Handler = std::decay_t<decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            const std::uint64_t id = next_wait_id();
            WaitPtr<R> wait = std::make_unique<WaitOp<R, Handler>>(id, std::move(handler));
            // The slot is armed before the wait is visible to wakers, so the
            // handler never races with a completion on the waiter's side.
            if (slot.is_connected()) slot.template emplace<CancelWait>(owner, id);
            if (std::optional<R> now = start(wait)) wait->complete(std::move(*now));
        },
        token, std::move(owner), std::move(start));
}

// Removes the wait with this id from a container of WaitPtr-like entries;
// `get` maps an entry to its WaitPtr.
template <typename Container, typename Get>
std::unique_ptr<PendingWait> take_by_id(Container& waits, std::uint64_t id, Get get) {
    for (auto it = waits.begin(); it != waits.end(); ++it) {
        if (get(*it)->id() == id) {
            std::unique_ptr<PendingWait> wait = std::move(get(*it));
            waits.erase(it);
            return wait;
        }
    }
    return nullptr;
}

// The shared state of a channel whose every change wakes all waiting
// receivers, who then look again (watch, broadcast).
struct WakeAllState : WaitOwner {
    std::unique_ptr<PendingWait> take_wait(std::uint64_t id) override {
        std::lock_guard lock(mutex);
        return take_by_id(
            waits, id, [](auto& w) -> auto& { return w; });
    }

    // Called with `lock` held on `mutex`; releases it before waking.
    void wake_all(std::unique_lock<std::mutex>& lock) {
        std::vector<WaitPtr<bool>> woken = std::move(waits);
        waits.clear();
        lock.unlock();
        for (auto& w : woken) w->complete(true);
    }

    // The sending side is gone.
    void close() {
        std::unique_lock lock(mutex);
        closed = true;
        wake_all(lock);
    }

    std::mutex mutex;
    bool closed = false;
    std::size_t receivers = 0;
    std::vector<WaitPtr<bool>> waits;
};

// The owning sending side of a WakeAllState channel: movable, not copyable;
// destroying it closes the channel for its receivers.
template <typename State>
class OwningSender {
public:
    ~OwningSender() { close(); }
    OwningSender(OwningSender&&) noexcept = default;
    OwningSender& operator=(OwningSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OwningSender(const OwningSender&) = delete;
    OwningSender& operator=(const OwningSender&) = delete;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

protected:
    explicit OwningSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
        if (state_) state_->close();
    }

    std::shared_ptr<State> state_;
};

// Throws operation_aborted when the calling coroutine has been cancelled. A
// wait that was woken in the same moment as it was cancelled then takes
// nothing, and what woke it stays for the next wait: a channel read that
// loses a `||` race loses no message.
inline asio::awaitable<void> throw_if_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
}

}  // namespace qorvex::channel_detail
