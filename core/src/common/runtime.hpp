#pragma once
// The asynchronous runtime: a small fixed set of worker threads, each running
// an io_context of its own. A connection is given one worker when it is
// accepted, and all of its tasks (reader, writer, forwarders, both directions
// of a pipe) run on that worker's one thread: a request, its answer and a
// piece of the pipe cross no thread, and need no strand. Start-up, the accept
// loop and the status ticker run on the first worker.
//
// Work crosses workers only where shared state is: channel wake-ups post to
// the waiter's own worker, and the blocking pool posts its results back.
//
// A Runtime is made once by the program and never destroyed there (no thread
// is joined; the process exit ends them). Tests may destroy theirs: that
// stops the workers and joins them.

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "common/block_on.hpp"

namespace qorvex {

class Runtime {
public:
    // The number of workers the program runs.
    static constexpr std::size_t kDefaultWorkers = 3;

    // Starts `workers` threads (at least one), named "qorvex-worker-N".
    explicit Runtime(std::size_t workers = kDefaultWorkers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's executor.
    asio::any_io_executor executor() const;
    // The next worker in turn, for a new connection.
    asio::any_io_executor next_executor();
    std::size_t workers() const { return workers_.size(); }

    // The runtime whose worker runs `ex`, or none (for example a plain
    // io_context of a test).
    static Runtime* of(const asio::any_io_executor& ex);

    // Runs `task` on the first worker and waits for its result on the
    // calling thread, which must not be a worker. An exception of the task
    // is thrown here.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return qorvex::block_on(executor(), std::move(task));
    }

private:
    struct Worker;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace qorvex
