/*
 * Tests a fixed-capacity broadcast in which each receiver sees every message sent after it
 * subscribed. send returns how many receivers were live. A receiver that falls more than the
 * capacity behind gets one Lagged result holding the count it missed, then resumes at the oldest
 * message still held. Results are a variant of message, Lagged or Closed, and recv can be awaited
 * in asio coroutines. A cancelled or timed-out recv must take nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "channels/run_util.hpp"
#include "common/broadcast.hpp"

namespace qorvex {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::within;

namespace {

using Result = BroadcastResult<std::string>;

// Builds the message alternative by index, because index 0 of the Result variant holds the
// payload.
Result msg(std::string s) { return Result(std::in_place_index<0>, std::move(s)); }

}  // namespace

// send returns the receiver count, 0 here. A message sent while no one is subscribed is not kept
// for a later subscriber.
TEST(Broadcast, MessageWithoutReceiversIsNotKept) {
    Broadcast<std::string> bc(4);
    EXPECT_EQ(bc.send("early"), 0u);
    auto rx = bc.subscribe();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(bc.send("now"), 1u);
    EXPECT_EQ(rx.try_recv(), msg("now"));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Broadcast, EveryReceiverGetsEveryMessageFromItsSubscriptionOn) {
    Broadcast<std::string> bc(64);
    auto first = bc.subscribe();
    bc.send("a");
    auto second = bc.subscribe();
    bc.send("b");
    bc.send("c");
    EXPECT_EQ(first.try_recv(), msg("a"));
    EXPECT_EQ(first.try_recv(), msg("b"));
    EXPECT_EQ(second.try_recv(), msg("b"));
    EXPECT_EQ(first.try_recv(), msg("c"));
    EXPECT_EQ(second.try_recv(), msg("c"));
    EXPECT_EQ(first.try_recv(), std::nullopt);
    EXPECT_EQ(second.try_recv(), std::nullopt);
}

// Ten sends into capacity 4 leave only 6..9 held. slow missed 0..5, so it gets Lagged{6}; fast had
// read 0..2 and missed 3..5, so it gets Lagged{3}. After reading 6..9, slow is level with the
// head, so four more sends fill the ring exactly and x0 is still there.
TEST(Broadcast, SlowReceiverLearnsHowManyItMissedAndGoesOnFromTheOldestHeld) {
    Broadcast<std::string> bc(4);
    auto slow = bc.subscribe();
    auto fast = bc.subscribe();
    for (int i = 0; i < 10; ++i) {
        bc.send(std::to_string(i));
        if (i < 3) {
            EXPECT_EQ(fast.try_recv(), msg(std::to_string(i)));
        }
    }
    EXPECT_EQ(slow.try_recv(), Result(Lagged{6}));
    for (const char* s : {"6", "7", "8", "9"}) EXPECT_EQ(slow.try_recv(), msg(s));
    EXPECT_EQ(slow.try_recv(), std::nullopt);
    // the fast one had taken 0..2 and missed 3..5
    EXPECT_EQ(fast.try_recv(), Result(Lagged{3}));
    EXPECT_EQ(fast.try_recv(), msg("6"));

    // exactly the capacity behind is no lag
    for (int i = 0; i < 4; ++i) bc.send("x" + std::to_string(i));
    EXPECT_EQ(slow.try_recv(), msg("x0"));
}

// Destroying the Broadcast closes it for every receiver, but each receiver still gets the messages
// it had not read before it sees Closed. The waiting receiver is woken first by the send and then
// by the close.
TEST(Broadcast, ClosedAfterWhatIsLeftAndWaitingReceiversWake) {
    asio::io_context ctx;
    auto bc = std::make_unique<Broadcast<std::string>>(4);
    auto waiting = bc->subscribe();
    auto behind = bc->subscribe();
    std::vector<Result> got;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                got.push_back(co_await waiting.recv());
                got.push_back(co_await waiting.recv());
            },
            asio::detached);
        co_await testing::sleep_for(5ms);
        bc->send("last");
        co_await testing::sleep_for(5ms);
        bc.reset();
        co_await testing::sleep_for(5ms);
        got.push_back(co_await behind.recv());
        got.push_back(co_await behind.recv());
    }());
    EXPECT_EQ(got, (std::vector<Result>{msg("last"), Result(Closed{}), msg("last"), Result(Closed{})}));
}

// One send wakes all three suspended recv calls and returns 3 as the receiver count. Index 0 is
// the message alternative.
TEST(Broadcast, SendWakesAllWaitingReceivers) {
    asio::io_context ctx;
    Broadcast<std::monostate> bc(4);  // the pairing-change kind: empty messages
    std::vector<BroadcastReceiver<std::monostate>> rxs;
    for (int i = 0; i < 3; ++i) rxs.push_back(bc.subscribe());
    int woken = 0;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        for (auto& rx : rxs) {
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    auto r = co_await rx.recv();
                    if (r.index() == 0) ++woken;
                },
                asio::detached);
        }
        co_await testing::sleep_for(5ms);
        EXPECT_EQ(bc.send({}), 3u);
    }());
    EXPECT_EQ(woken, 3);
}

// within gives nullopt when the wait times out. The two abandoned recv calls must neither consume
// nor lose anything, so both later messages arrive in order.
TEST(Broadcast, CancelledRecvTakesNothingAndLeavesTheReceiverUsable) {
    asio::io_context ctx;
    Broadcast<std::string> bc(4);
    auto rx = bc.subscribe();
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await within(rx.recv(), 5ms), std::nullopt);
        EXPECT_EQ(co_await within(rx.recv(), 5ms), std::nullopt);
        bc.send("after");
        bc.send("again");
        EXPECT_EQ(co_await within(rx.recv(), 1000ms), std::optional<Result>(msg("after")));
        EXPECT_EQ(co_await rx.recv(), msg("again"));
    }());
}

// With capacity 64 and a sender thread racing the coroutine, lag is expected. Every value must be
// either received or counted in a Lagged result. Values must rise strictly, so none is seen twice.
// "end" is sent last and stops the loop.
TEST(Broadcast, PlainThreadSendsAreAllAccountedFor) {
    asio::io_context ctx;
    Broadcast<std::string> bc(64);
    auto rx = bc.subscribe();
    constexpr std::uint64_t kCount = 20000;
    std::thread sender([&] {
        for (std::uint64_t i = 0; i < kCount; ++i) bc.send(std::to_string(i));
        bc.send("end");
    });
    std::uint64_t received = 0, missed = 0;
    long long previous = -1;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.recv();
            if (auto* lag = std::get_if<Lagged>(&r)) {
                missed += lag->missed;
                continue;
            }
            const std::string& s = std::get<0>(r);
            if (s == "end") break;
            const long long v = std::stoll(s);
            EXPECT_GT(v, previous);  // in order, never twice
            previous = v;
            ++received;
        }
    }());
    sender.join();
    EXPECT_EQ(received + missed, kCount);
}

}  // namespace qorvex

namespace qorvex {

// The send wakes the waiting recv, and a terminal cancel reaches it before it resumes. The
// completion must then carry an error and no value, and "x" must still be there for the next recv.
TEST(Broadcast, RecvWokenAndCancelledAtOnceTakesNothing) {
    asio::io_context ctx;
    Broadcast<std::string> bc(4);
    auto rx = bc.subscribe();
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        std::optional<Result> got;
        asio::co_spawn(ctx, rx.recv(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result r) {
                           error = e;
                           if (!e) got = std::move(r);
                       }));
        co_await testing::sleep_for(2ms);                // the recv is waiting
        bc.send("x");                                    // wakes it ...
        cancel.emit(asio::cancellation_type::terminal);  // ... and cancels it before it runs
        co_await testing::sleep_for(2ms);
        EXPECT_TRUE(error);
        EXPECT_EQ(got, std::nullopt);
        EXPECT_EQ(co_await within(rx.recv(), 1000ms), std::optional<Result>(msg("x")));
    }());
}

}  // namespace qorvex
