#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"

namespace qorvex {

TEST(Blocking, RunsOffTheRuntimeThreadAndResumesOnIt) {
    asio::io_context io;
    std::thread::id job_thread, resumed_thread;
    std::optional<int> got;
    std::optional<int> failed = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await run_blocking([&] {
                job_thread = std::this_thread::get_id();
                return 42;
            });
            resumed_thread = std::this_thread::get_id();
            failed = co_await run_blocking([]() -> int { throw 1; });
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, 42);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
    EXPECT_EQ(failed, std::nullopt);
}

// The runtime ends (and its io_context is destroyed) as soon as the last
// awaiting task is done, while the blocking thread that handed the result
// back may still be inside asio::post: the hand-over must count as the
// context's work until the post has returned. ThreadSanitizer sees a missing
// guard as a race on the context's condition variable.
TEST(Blocking, TheRuntimeMayEndRightAfterTheHandOver) {
    for (int round = 0; round < 50; ++round) {
        auto io = std::make_unique<asio::io_context>();
        int got = 0;
        asio::co_spawn(
            *io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 4; ++i) got += (co_await run_blocking([] { return 1; })).value_or(0);
            },
            asio::detached);
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; ++t) workers.emplace_back([&io] { io->run(); });
        for (auto& w : workers) w.join();
        io.reset();
        ASSERT_EQ(got, 4);
    }
}

}  // namespace qorvex
