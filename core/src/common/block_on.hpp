#pragma once
// Runs a task on the runtime and blocks the calling thread, which must not be
// one of the runtime's workers, until the task is done: for a program's
// start-up, which waits for the service to stand.
//
// The result is handed over on the runtime's own executor. asio::use_future
// would hand it over through asio's system executor, whose first use starts
// asio's own pool of threads (two per CPU) for the rest of the process.

#include <exception>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace qorvex {

// The task's result; an exception that ended the task is thrown here.
template <typename T, typename Executor>
T block_on(const Executor& ex, asio::awaitable<T> task) {
    std::promise<T> done;
    std::future<T> result = done.get_future();
    // The promise lives in the handler, so that this call may return (and
    // its frame go) while the runtime's thread is still leaving set_value.
    asio::co_spawn(ex, std::move(task), [done = std::move(done)](std::exception_ptr error, T value) mutable {
        if (error) {
            done.set_exception(error);
        } else {
            done.set_value(std::move(value));
        }
    });
    return result.get();
}

}  // namespace qorvex
