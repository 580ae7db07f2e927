#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/strand.hpp>

#include "channels/run_util.hpp"
#include "common/broadcast.hpp"
#include "common/frame_queue.hpp"
#include "common/watch.hpp"

namespace qorvex {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The shape of a keys connection: activities waiting on a watch, a broadcast
// and the outgoing queue side by side under `||`, on a strand of a context
// run by several threads, fed from plain threads. A message on the pairing
// broadcast ends them all; the waits that lose are cancelled and nothing
// stays behind (the sanitizer build checks for leaked coroutine frames).
TEST(Activities, FirstToEndCancelsTheOthersAndEveryChannelStaysUsable) {
    asio::io_context ctx;
    Watch<int> status(0);
    Broadcast<std::string> saw(64);
    Broadcast<std::monostate> pairing(4);
    auto [tx, rx] = make_bounded_queue<std::string>(frame_queue_capacity);

    int connections_ended = 0;
    auto connection = [&]() -> asio::awaitable<void> {
        auto status_rx = status.subscribe();
        auto saw_rx = saw.subscribe();
        auto pairing_rx = pairing.subscribe();
        FrameSender out = tx;
        auto status_pusher = [&]() -> asio::awaitable<void> {
            while (co_await status_rx.changed()) {
                if (!co_await out.send("status " + std::to_string(status_rx.get()))) co_return;
            }
        };
        auto saw_forwarder = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await saw_rx.recv();
                if (std::holds_alternative<Closed>(r)) co_return;
                if (auto* name = std::get_if<std::string>(&r)) {
                    if (!co_await out.send("saw " + *name)) co_return;
                }
            }
        };
        auto pairing_watcher = [&]() -> asio::awaitable<void> { (void)co_await pairing_rx.recv(); };
        co_await (status_pusher() || saw_forwarder() || pairing_watcher());
        ++connections_ended;
    };

    std::vector<std::string> written;
    std::atomic<int> saws_written{0};
    std::atomic<bool> last_status_written{false};
    auto writer = [&]() -> asio::awaitable<void> {
        while (auto frame = co_await rx.receive()) {
            if (frame->starts_with("saw ")) ++saws_written;
            if (*frame == "status 50") last_status_written = true;
            written.push_back(*frame);
        }
    };

    auto strand = asio::make_strand(ctx);
    asio::co_spawn(strand, connection(), asio::detached);
    asio::co_spawn(ctx, writer(), asio::detached);

    std::thread feeder([&] {
        while (saw.receiver_count() == 0 || pairing.receiver_count() == 0) std::this_thread::sleep_for(1ms);
        for (int i = 1; i <= 50; ++i) {
            status.send(i);
            saw.send("v_" + std::to_string(i));
        }
        // The pairing change comes once everything sent before it was written,
        // however slow the machine is.
        while (saws_written < 50 || !last_status_written) std::this_thread::sleep_for(1ms);
        pairing.send({});
        // the connection is gone: its subscriptions went with it
        while (saw.receiver_count() != 0) std::this_thread::sleep_for(1ms);
        tx.close();  // the last sender: the writer drains and stops
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });
    feeder.join();
    for (auto& w : workers) w.join();

    EXPECT_EQ(connections_ended, 1);
    EXPECT_EQ(status.receiver_count(), 0u);
    EXPECT_EQ(pairing.receiver_count(), 0u);
    // every saw name arrived, in order
    std::vector<std::string> saws;
    for (const auto& f : written) {
        if (f.starts_with("saw ")) saws.push_back(f.substr(4));
    }
    ASSERT_EQ(saws.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(saws[static_cast<std::size_t>(i)], "v_" + std::to_string(i + 1));
    // status changes collapse, but the last value is always pushed
    EXPECT_NE(std::find(written.begin(), written.end(), "status 50"), written.end());
}

}  // namespace qorvex
