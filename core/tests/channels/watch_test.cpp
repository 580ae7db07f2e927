/*
 * Exercises Watch, a holder of one latest value whose sender replaces the value and bumps a
 * version, while each receiver from subscribe() remembers the version it last saw. has_changed()
 * compares the two versions. The awaitable changed() completes true once a newer value exists, and
 * false when the Watch is gone and nothing is left unseen. Each test runs its coroutines to
 * completion on one io_context through run_to_end. A short sleep_for lets spawned waiters reach
 * their suspension before anything is sent, and within() races a wait against a timer; the last
 * test sends from plain threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "channels/run_util.hpp"
#include "common/watch.hpp"

namespace qorvex {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::within;

TEST(Watch, StartsWithItsValueAndNoReceivers) {
    Watch<int> watch(7);
    EXPECT_EQ(watch.get(), 7);
    EXPECT_EQ(watch.receiver_count(), 0u);
    // with nobody subscribed the value is still replaced, for later readers
    watch.send(8);
    EXPECT_EQ(watch.get(), 8);
    auto rx = watch.subscribe();
    EXPECT_EQ(watch.receiver_count(), 1u);
    EXPECT_FALSE(rx.has_changed());  // the value current at subscription counts as seen
    EXPECT_EQ(rx.get(), 8);
    // replace() hands back the previous value (8) and counts as a change for receivers, just as
    // send() does.
    EXPECT_EQ(watch.replace(9), 8);
    EXPECT_TRUE(rx.has_changed());
    // After get_and_update() the receiver has seen version 9, so nothing is pending any more.
    EXPECT_EQ(rx.get_and_update(), 9);
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangeWakesEveryWaitingReceiverAndChangesCollapse) {
    asio::io_context ctx;
    Watch<int> watch(0);
    auto a = watch.subscribe();
    auto b = watch.subscribe();
    std::vector<int> seen;
    // The receiver is taken by reference, so the has_changed() checks after the run see the state
    // that changed() left in a and b.
    auto waiter = [&](WatchReceiver<int>& rx) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await rx.changed());
        seen.push_back(rx.get());
    };
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::co_spawn(ctx, waiter(a), asio::detached);
        asio::co_spawn(ctx, waiter(b), asio::detached);
        // Without this pause the sends could run before the detached waiters start, and the test
        // would no longer show waiting receivers being woken.
        co_await testing::sleep_for(5ms);  // both are waiting now
        watch.send(1);
        // Both sends happen before either waiter resumes, so each waiter wakes once and reads 2;
        // the intermediate 1 is never observed, which gives {2, 2} rather than one entry per send.
        watch.send(2);
        co_return;
    }());
    EXPECT_EQ(seen, (std::vector<int>{2, 2}));
    // both saw the newest value; nothing more is pending
    EXPECT_FALSE(a.has_changed());
    EXPECT_FALSE(b.has_changed());
}

TEST(Watch, EqualValueChangesNothing) {
    Watch<std::string> watch("closed");
    auto rx = watch.subscribe();
    const auto version = watch.version();
    EXPECT_FALSE(watch.send_if_changed("closed"));
    EXPECT_EQ(watch.version(), version);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(watch.send_if_changed("focused"));
    EXPECT_EQ(watch.version(), version + 1);
    EXPECT_TRUE(rx.has_changed());
}

// Expected results, traced: the detached wait gets true from send(1); after reset, `waiting` has
// nothing unseen and gets false; `behind` first gets true for the 1 it never looked at, then
// false.
TEST(Watch, ReceiversLearnWhenTheWatchIsGone) {
    asio::io_context ctx;
    auto watch = std::make_unique<Watch<int>>(0);
    auto waiting = watch->subscribe();
    auto behind = watch->subscribe();
    std::vector<bool> results;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { results.push_back(co_await waiting.changed()); }, asio::detached);
        co_await testing::sleep_for(5ms);
        watch->send(1);  // `behind` has not looked yet
        co_await testing::sleep_for(5ms);
        // Destroying the Watch is what closes it; pending and later changed() calls then finish
        // instead of hanging.
        watch.reset();
        results.push_back(co_await waiting.changed());
        results.push_back(co_await behind.changed());  // the unseen value first
        results.push_back(co_await behind.changed());
    }());
    EXPECT_EQ(results, (std::vector<bool>{true, false, true, false}));
    // The last value stays readable through a receiver after its Watch is destroyed.
    EXPECT_EQ(behind.get(), 1);
}

TEST(Watch, CancelledWaitLeavesTheReceiverUsable) {
    asio::io_context ctx;
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        // nothing changes: the timer wins and the wait is cancelled
        EXPECT_EQ(co_await within(rx.changed(), 5ms), std::nullopt);
        EXPECT_EQ(co_await within(rx.changed(), 5ms), std::nullopt);
        watch.send(3);
        // The 1000 ms bound only keeps a failure from hanging the test, because the value is
        // already unseen before the wait starts.
        EXPECT_EQ(co_await within(rx.changed(), 1000ms), std::optional<bool>(true));
        EXPECT_EQ(rx.get(), 3);
        // a change that arrives while racing wins the race
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                // The 2 ms delay makes the send land while within() is already suspended in the
                // race.
                co_await testing::sleep_for(2ms);
                watch.send(4);
            },
            asio::detached);
        EXPECT_EQ(co_await within(rx.changed(), 1000ms), std::optional<bool>(true));
        EXPECT_EQ(rx.get(), 4);
    }());
}

TEST(Watch, ChangeSeenByACancelledWaitIsStillUnseen) {
    asio::io_context ctx;
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        // The cancellation slot is bound to the completion handler, so emit() reaches this one
        // wait; a cancelled wait finishes with an exception, which fills `error`.
        asio::co_spawn(ctx, rx.changed(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) { error = e; }));
        co_await testing::sleep_for(2ms);
        watch.send(1);                                   // wakes the wait ...
        cancel.emit(asio::cancellation_type::terminal);  // ... and cancels it before it runs
        co_await testing::sleep_for(2ms);
        EXPECT_TRUE(error);
        // The wake-up was cancelled before the coroutine resumed, so the change must not count as
        // consumed and stays pending for the next wait.
        EXPECT_TRUE(rx.has_changed());
        EXPECT_EQ(co_await within(rx.changed(), 1000ms), std::optional<bool>(true));
    }());
}

TEST(Watch, SendsFromPlainThreadsReachAWaitingTask) {
    asio::io_context ctx;
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    constexpr int kLast = 2000;
    std::vector<std::thread> senders;
    std::atomic<int> next{1};
    // Values are handed out in order but sent from four threads; the
    // receiver must end up at the last one without hanging.
    std::mutex order;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (;;) {
                // Holding `order` across both fetch_add and send keeps the values reaching the
                // Watch in increasing order, which is what lets EXPECT_GE below hold.
                std::lock_guard lock(order);
                const int v = next.fetch_add(1);
                // Each thread draws one value past kLast and exits without sending it, so at most
                // four draws are wasted.
                if (v > kLast) return;
                watch.send(v);
            }
        });
    }
    int wakeups = 0;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        int last = 0;
        // The loop ends only on seeing 2000, which depends on the newest value always being kept
        // when sends collapse.
        while (last != kLast) {
            EXPECT_TRUE(co_await rx.changed());
            const int v = rx.get();
            EXPECT_GE(v, last);
            last = v;
            ++wakeups;
        }
    }());
    for (auto& t : senders) t.join();
    // Collapsed sends wake the receiver fewer times than values were sent, so the count is bounded
    // by kLast rather than equal to it.
    EXPECT_LE(wakeups, kLast);
}

}  // namespace qorvex
