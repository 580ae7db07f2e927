#pragma once
// The blocking pool: work that may block a thread for a while (walking the
// process list) runs here, never on the runtime's worker threads. A task
// awaits the result with run_blocking.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qorvex {

// The process-wide blocking pool (two threads, made on first use, never destroyed).
asio::thread_pool& blocking_pool();

// Returns once every job queued on the blocking pool before the call has
// finished, the posting of its result included. A runtime that is destroyed
// (tests) waits for this, so that no result is posted to a context that is
// gone.
void wait_for_blocking_pool();

// Runs f() on the blocking pool and resumes the awaiting task on its own
// executor with the result. An exception thrown by f yields none.
// Build the awaitable in a statement of its own when f is a capturing lambda:
// g++ 12 destroys a lambda temporary that stands inside a co_await
// expression twice (`auto job = run_blocking([p] {...}); co_await std::move(job);`).
template <typename F, typename R = std::invoke_result_t<F>>
asio::awaitable<std::optional<R>> run_blocking(F f) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        [ex](auto handler, F fn) {
            // The hand-over counts as the context's work until the post has
            // returned: otherwise the task could resume, finish and let the
            // context end (and be destroyed) while this thread is still
            // inside the post, waking the context's threads.
            asio::post(blocking_pool(), [work = asio::make_work_guard(ex), handler = std::move(handler),
                                         fn = std::move(fn)]() mutable {
                std::optional<R> result;
                try {
                    result.emplace(fn());
                } catch (...) {
                }
                asio::post(work.get_executor(), [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace qorvex
