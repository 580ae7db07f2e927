#pragma once
// Running coroutines to the end in channel tests.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qorvex::testing {

// Runs `task` on `ctx` until it and everything else on `ctx` is done, and
// returns its result (rethrowing what it threw).
template <typename T>
T run_to_end(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    ctx.run();
    ctx.restart();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_to_end(asio::io_context& ctx, asio::awaitable<void> task) {
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    ctx.restart();
    if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Races `wait` against a timer; true when `wait` finished first (its result
// is stored), false when the timer won and `wait` was cancelled.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> wait, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(wait) || sleep_for(d));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

}  // namespace qorvex::testing
