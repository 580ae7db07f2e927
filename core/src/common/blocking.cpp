#include "common/blocking.hpp"
#include "common/thread_name.hpp"

#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace qorvex {

namespace {

constexpr int kBlockingThreads = 2;

}  // namespace

asio::thread_pool& blocking_pool() {
    // Never destroyed: jobs may still run at exit. Its threads are ours,
    // named "qorvex-blocking" (asio's own would carry the name of whichever
    // thread first used the pool), and never joined.
    static asio::thread_pool* pool = [] {
        auto* made = new asio::thread_pool(0);
        for (int i = 0; i < kBlockingThreads; ++i) {
            std::thread thread([made] { made->attach(); });
            set_thread_name(thread, "qorvex-blocking");
            thread.detach();
        }
        return made;
    }();
    return *pool;
}

void wait_for_blocking_pool() {
    // Once every thread of the pool is inside one of these jobs, whatever was
    // queued before them has finished.
    auto all_in = std::make_shared<std::latch>(kBlockingThreads + 1);
    for (int i = 0; i < kBlockingThreads; ++i) asio::post(blocking_pool(), [all_in] { all_in->arrive_and_wait(); });
    all_in->arrive_and_wait();
}

}  // namespace qorvex
