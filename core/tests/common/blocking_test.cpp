#include <thread>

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

}  // namespace qorvex
