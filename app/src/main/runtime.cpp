/*
 * Starts `threads` detached workers (three by default), and all of them run the one io_context.
 */
#include "main/runtime.hpp"

#include <thread>

#include <asio/executor_work_guard.hpp>

namespace velket {

Runtime::Runtime(int threads) : io_(new asio::io_context()) {
    for (int i = 0; i < threads; ++i) {
        std::thread([io = io_] {
            // The guard keeps run() from returning while no work is queued.
            auto work = asio::make_work_guard(*io);
            io->run();
        }).detach();
    }
}

}  // namespace velket
