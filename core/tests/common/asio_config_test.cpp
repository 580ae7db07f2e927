// Every file must see asio configured the same way: asio picks its allocator
// (std::aligned_alloc or operator new) from the standard library's
// configuration, and memory allocated by one choice and freed by the other is
// a mismatched free.

#include <cstdlib>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qorvex::test {

bool asio_aligned_alloc_when_asio_comes_first();

namespace {

bool asio_aligned_alloc_here() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

TEST(AsioConfig, TheAllocatorDoesNotDependOnTheOrderOfIncludes) {
    EXPECT_EQ(asio_aligned_alloc_when_asio_comes_first(), asio_aligned_alloc_here());
}

// Handlers and coroutine frames are allocated in this file's inlined asio code
// and recycled or freed inside the compiled asio, and the other way round.
TEST(AsioConfig, CoroutinesAndTimersAllocateAndFreeAlike) {
    asio::io_context io;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
                ++woken;
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace qorvex::test
