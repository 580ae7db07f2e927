/*
 * Tests a bounded frame queue with copyable senders and a receiver, driven through asio
 * coroutines. try_send reports Sent, Full or Closed. An awaited send waits for room and returns
 * false once the queue is closed. Waiting senders are served in the order they began to wait, and
 * try_send cannot overtake them. The receiver gets nullopt once every sender is gone, or close was
 * called, and the queue is empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "channels/run_util.hpp"
#include "common/frame_queue.hpp"

namespace qorvex {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::within;

// Capacity 3 refuses a fourth try_send with Full. Once one frame has been received there is room
// again, and d goes in behind c.
TEST(FrameQueue, HoldsUpToItsCapacityInOrder) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(3);
    for (const char* f : {"a", "b", "c"}) EXPECT_EQ(tx.try_send(f), TrySend::Sent);
    EXPECT_EQ(tx.try_send("d"), TrySend::Full);
    EXPECT_EQ(rx.size(), 3u);
    std::vector<std::string> got;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        got.push_back(*co_await rx.receive());
        EXPECT_EQ(tx.try_send("d"), TrySend::Sent);
        while (rx.size() > 0) got.push_back(*co_await rx.receive());
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// "first" fills the single slot, so s1, s2 and s3 each suspend in send. The 2ms sleeps fix the
// order in which they start waiting, and their frames come out in that order.
TEST(FrameQueue, WaitingSendersGetRoomInTheOrderTheyBeganToWait) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(1);
    std::vector<std::string> got;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(tx.try_send("first"), TrySend::Sent);
        for (const char* f : {"s1", "s2", "s3"}) {
            asio::co_spawn(
                ctx, [&tx, f]() -> asio::awaitable<void> { EXPECT_TRUE(co_await tx.send(f)); }, asio::detached);
            co_await testing::sleep_for(2ms);  // s1 waits before s2, s2 before s3
        }
        // a try_send cannot jump the queue of waiting senders
        EXPECT_EQ(tx.try_send("late"), TrySend::Full);
        for (int i = 0; i < 4; ++i) got.push_back(*co_await rx.receive());
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"first", "s1", "s2", "s3"}));
}

// Destroying the receiver ends the waiting send with false. A later send also gets false, and
// try_send reports Closed.
TEST(FrameQueue, ReceiverGoneClosesEverySend) {
    asio::io_context ctx;
    auto [tx, rx_] = make_bounded_queue<std::string>(1);
    auto rx = std::make_unique<FrameReceiver>(std::move(rx_));
    std::vector<bool> sent;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(tx.try_send("queued"), TrySend::Sent);
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { sent.push_back(co_await tx.send("waiting")); }, asio::detached);
        co_await testing::sleep_for(5ms);
        rx.reset();  // the writer stopped
        co_await testing::sleep_for(5ms);
        sent.push_back(co_await tx.send("after"));
    }());
    EXPECT_EQ(sent, (std::vector<bool>{false, false}));
    EXPECT_EQ(tx.try_send("more"), TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
}

// Frames queued through copies of a sender stay readable after every copy is destroyed, and the
// third receive then returns nullopt. In the second part, resetting one of two senders leaves the
// waiting receive suspended; only the last reset wakes it with nullopt.
TEST(FrameQueue, EndsForTheReceiverOnceEverySenderIsGoneAndItIsEmpty) {
    asio::io_context ctx;
    auto [tx_, rx] = make_bounded_queue<std::string>(8);
    std::vector<std::optional<std::string>> got;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        {
            FrameSender tx = std::move(tx_);
            FrameSender second = tx;
            EXPECT_EQ(tx.try_send("one"), TrySend::Sent);
            EXPECT_EQ(second.try_send("two"), TrySend::Sent);
        }
        got.push_back(co_await rx.receive());
        got.push_back(co_await rx.receive());
        got.push_back(co_await rx.receive());
    }());
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"one", "two", std::nullopt}));

    // a waiting receiver wakes when the last sender goes; one sender alone does not end it
    auto [tx2, rx2] = make_bounded_queue<std::string>(8);
    auto a = std::make_unique<FrameSender>(std::move(tx2));
    auto b = std::make_unique<FrameSender>(*a);
    std::optional<std::optional<std::string>> end;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { end = co_await rx2.receive(); }, asio::detached);
        co_await testing::sleep_for(5ms);
        a.reset();
        co_await testing::sleep_for(5ms);
        EXPECT_FALSE(end.has_value());
        b.reset();
    }());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::nullopt);
}

// close on a sender refuses further sends at once but keeps what was already queued. The receiver
// reads "kept" and then gets nullopt.
TEST(FrameQueue, CloseBySenderLetsTheReceiverDrain) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(4);
    EXPECT_EQ(tx.try_send("kept"), TrySend::Sent);
    tx.close();
    EXPECT_EQ(tx.try_send("refused"), TrySend::Closed);
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("kept"));
    EXPECT_EQ(run_to_end(ctx, rx.receive()), std::nullopt);
}

// The timed-out send of "dropped" leaves the queue holding a. The spawned send of b then waits,
// and a second timed-out send behind it must not take b's place. So the receiver gets a then b,
// and the queue is empty before c goes in.
TEST(FrameQueue, CancelledWaitsLeaveTheQueueUsable) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(1);
    std::vector<std::string> got;
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        // a receive that gives up takes nothing
        EXPECT_EQ(co_await within(rx.receive(), 5ms), std::nullopt);
        EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
        // a send that gives up drops its own frame only; one waiting behind it keeps its place
        EXPECT_EQ(co_await within(tx.send("dropped"), 5ms), std::nullopt);
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await tx.send("b")); }, asio::detached);
        co_await testing::sleep_for(2ms);
        EXPECT_EQ(co_await within(tx.send("dropped too"), 5ms), std::nullopt);
        got.push_back(*co_await rx.receive());
        got.push_back(*co_await rx.receive());
        EXPECT_EQ(rx.try_receive(), std::nullopt);
        EXPECT_EQ(tx.try_send("c"), TrySend::Sent);
        got.push_back(*co_await rx.receive());
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// A try_send into an empty queue with a receive waiting hands x straight to that receive. When a
// terminal cancel reaches the receive before it resumes, x must go back to the front. The queue is
// then full again, so the send of y waits, and x still comes out before y.
TEST(FrameQueue, ItemHandedToACancelledReceiveGoesBackInFront) {
    asio::io_context ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(1);
    run_to_end(ctx, [&]() -> asio::awaitable<void> {
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        asio::co_spawn(ctx, rx.receive(),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr e, std::optional<std::string>) { error = e; }));
        co_await testing::sleep_for(2ms);
        EXPECT_EQ(tx.try_send("x"), TrySend::Sent);      // handed straight to the waiting receive ...
        cancel.emit(asio::cancellation_type::terminal);  // ... which is cancelled before it runs
        co_await testing::sleep_for(2ms);
        EXPECT_TRUE(error);
        // "x" fills the queue again: a new sender waits for room behind it
        bool y_sent = false;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { y_sent = co_await tx.send("y"); }, asio::detached);
        co_await testing::sleep_for(2ms);
        EXPECT_EQ(co_await within(rx.receive(), 1000ms), std::optional<std::optional<std::string>>("x"));
        EXPECT_EQ(co_await within(rx.receive(), 1000ms), std::optional<std::optional<std::string>>("y"));
        EXPECT_TRUE(y_sent);
    }());
}

TEST(FrameQueue, ProducerAndWriterOnDifferentThreads) {
    // The producer runs on one context and thread, the writer on another:
    // every frame arrives once, in order, through a queue much smaller than
    // the stream.
    asio::io_context producer_ctx, writer_ctx;
    auto [tx, rx] = make_bounded_queue<std::string>(frame_queue_capacity);
    constexpr int kFrames = 20000;
    // The producer thread owns the only sender. When the coroutine ends, mine is destroyed, and
    // that ends the writer's loop once the queue is drained.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        asio::co_spawn(
            producer_ctx,
            [&tx]() -> asio::awaitable<void> {
                FrameSender mine = std::move(tx);
                for (int i = 0; i < kFrames; ++i) {
                    // Every third frame tries the non-blocking path first and falls back to the
                    // awaited send when the queue is full, so both paths feed one ordered stream.
                    if (i % 3 == 0 && mine.try_send(std::to_string(i)) == TrySend::Sent) continue;
                    EXPECT_TRUE(co_await mine.send(std::to_string(i)));
                }
            },
            asio::detached);
        producer_ctx.run();
    });
    int expected = 0;
    run_to_end(writer_ctx, [&]() -> asio::awaitable<void> {
        // Frames must arrive as 0, 1, 2 and so on, with none lost or repeated, and the loop ends
        // on nullopt.
        while (auto frame = co_await rx.receive()) {
            EXPECT_EQ(*frame, std::to_string(expected));
            ++expected;
        }
    }());
    producer.join();
    EXPECT_EQ(expected, kFrames);
}

}  // namespace qorvex
