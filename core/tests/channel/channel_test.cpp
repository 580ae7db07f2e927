/*
 * Tests a multi-sender channel and the fake clock that its deadline waits run on. Senders are
 * copyable handles, and the channel closes once every live sender is reset or destroyed. The
 * receiver still drains queued values before it reports the close. Deadline waits under FakeClock
 * move virtual time forward, either to the deadline or to the scheduled action that delivers a
 * value. The real-clock tests use threads and sleeps instead.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// receive_until, receive and try_receive all read one queue, so values come out in send order
// whichever call takes them. After the close, the deadline and try forms give RecvError::Closed,
// while receive gives nullopt.
TEST(Channel, KeepsOrderAndDrainsBeforeReportingClosed) {
    FakeClock clock;
    auto [tx, rx] = make_channel<std::string>(clock);
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx2.send("b"));
    EXPECT_TRUE(tx.send("c"));
    tx.reset();
    tx2.reset();
    EXPECT_EQ(rx.receive_until(clock.now() + 1s), "a");
    EXPECT_EQ(rx.receive(), "b");
    EXPECT_EQ(rx.try_receive(), "c");
    EXPECT_EQ(rx.receive_until(clock.now() + 1s), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Closed));
}

// Neither the moved-from copy nor a copy destroyed at once changes the live count, so the earlier
// waits report TimedOut, not Closed. Only assigning an empty Sender over the last live one closes
// the channel.
TEST(Channel, ClosesOnlyWhenTheLastSenderIsGone) {
    FakeClock clock;
    auto [tx, rx] = make_channel<int>(clock);
    Sender<int> copy = tx;
    Sender<int> moved = std::move(copy);  // a moved-from sender counts for nothing
    tx.reset();
    EXPECT_EQ(rx.receive_until(clock.now() + 10ms), std::unexpected(RecvError::TimedOut));
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::TimedOut));
    { Sender<int> assigned = moved; }
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::TimedOut));
    moved = Sender<int>{};
    EXPECT_EQ(rx.receive_until(clock.now() + 10ms), std::unexpected(RecvError::Closed));
}

// send returns false once the receiver is destroyed, and a default-constructed Sender fails too.
TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    EXPECT_FALSE(Sender<int>{}.send(3));
}

// Under FakeClock a wait with nothing to receive moves virtual time forward by exactly the wait,
// 1s here, without sleeping.
TEST(Channel, WaitUnderFakeClockEndsExactlyAtTheDeadline) {
    FakeClock clock;
    auto [tx, rx] = make_channel<int>(clock);
    const Instant t0 = clock.now();
    EXPECT_EQ(rx.receive_until(t0 + 1s), std::unexpected(RecvError::TimedOut));
    EXPECT_EQ(clock.now(), t0 + 1s);
    // A deadline already past times out without moving time.
    EXPECT_EQ(rx.receive_until(t0), std::unexpected(RecvError::TimedOut));
    EXPECT_EQ(clock.now(), t0 + 1s);
}

// The wait runs scheduled actions in time order. The action at 30ms sends nothing, so the wait
// goes on until 40ms delivers 7, and the clock stops there. The next wait ends at 60ms, when the
// reset closes the channel, short of the 100ms deadline.
TEST(Channel, ValueScheduledBeforeTheDeadlineArrivesAtItsInstant) {
    FakeClock clock;
    auto [tx, rx] = make_channel<int>(clock);
    const Instant t0 = clock.now();
    clock.at(t0 + 30ms, [] {});  // something that sends nothing
    clock.at(t0 + 40ms, [&tx] { tx.send(7); });
    clock.at(t0 + 60ms, [&tx] { tx.reset(); });
    EXPECT_EQ(rx.receive_until(t0 + 100ms), 7);
    EXPECT_EQ(clock.now(), t0 + 40ms);
    EXPECT_EQ(rx.receive_until(t0 + 100ms), std::unexpected(RecvError::Closed));
    EXPECT_EQ(clock.now(), t0 + 60ms);
}

TEST(Channel, BlockingReceiveWakesForAValueAndForTheClose) {
    auto [tx, rx] = make_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(5);
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    EXPECT_EQ(rx.receive(), 5);
    EXPECT_EQ(rx.receive(), std::nullopt);
    sender.join();
}

// On the real clock only a lower bound is checked: the wait may run past 30ms, but it must not end
// before it.
TEST(Channel, RealDeadlineTimesOutNoEarlierThanAsked) {
    auto [tx, rx] = make_channel<int>();
    const Instant start = real_clock().now();
    EXPECT_EQ(rx.receive_until(start + 30ms), std::unexpected(RecvError::TimedOut));
    EXPECT_GE(real_clock().now() - start, 30ms);
}

// Each thread holds its own copy of tx, so resetting the original leaves the channel open until
// all four threads end and drop their copies. That ends the receive loop. Order is checked per
// sender only: next[s] is the index expected next from sender s, with 4 × 2000 = 8000 values in
// all.
TEST(Channel, ManySendersKeepTheirOwnOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([s, tx]() {
            for (int i = 0; i < kEach; ++i) tx.send({s, i});
        });
    }
    tx.reset();
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (auto v = rx.receive()) {
        ASSERT_EQ(v->second, next[v->first]) << "sender " << v->first;
        ++next[v->first];
        ++total;
    }
    EXPECT_EQ(total, kSenders * kEach);
    for (auto& t : threads) t.join();
}

// Actions due at one instant run in the order they were added, so b runs before c. An action may
// schedule another for a past instant, and that one runs in the same sleep without moving time.
// sleep_for stops at t0+100ms with the 200ms action still pending, and advance then runs it.
TEST(FakeClock, SleepRunsDueActionsInOrderAtTheirInstants) {
    FakeClock clock;
    const Instant t0 = clock.now();
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        return [&, what] { seen.push_back(what + "@" + std::to_string((clock.now() - t0) / 1ms)); };
    };
    clock.at(t0 + 50ms, note("b"));
    clock.at(t0 + 20ms, note("a"));
    clock.at(t0 + 50ms, note("c"));
    clock.at(t0 + 80ms, [&] {
        seen.push_back("d@" + std::to_string((clock.now() - t0) / 1ms));
        clock.at(t0 + 10ms, note("late"));  // already past: runs at once, time stays
    });
    clock.at(t0 + 200ms, note("after"));
    clock.sleep_for(100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"a@20", "b@50", "c@50", "d@80", "late@80"}));
    EXPECT_EQ(clock.now(), t0 + 100ms);
    EXPECT_EQ(clock.scheduled(), 1u);
    clock.advance(100ms);
    EXPECT_EQ(seen.back(), "after@200");
}

}  // namespace
}  // namespace qorvex
