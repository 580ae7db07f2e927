#include "common/runtime.hpp"
#include "common/thread_name.hpp"

#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

#include "common/blocking.hpp"

namespace qorvex {

namespace {

// Tells, from a worker's io_context, which runtime it belongs to.
class RuntimeLink final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit RuntimeLink(asio::execution_context& context) : service(context) {}
    Runtime* runtime = nullptr;

private:
    void shutdown() override {}
};

asio::execution_context::id RuntimeLink::id;

}  // namespace

struct Runtime::Worker {
    // One thread runs it: asio may leave out what only several threads need.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
};

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) {
        auto worker = std::make_unique<Worker>();
        asio::make_service<RuntimeLink>(worker->io).runtime = this;
        // The I/O driver (epoll and its wake-up descriptors) is made with the
        // first I/O object: here, rather than with a connection's socket at a
        // moment when descriptors may have run out.
        asio::steady_timer(worker->io);
        worker->thread = std::thread([&io = worker->io] { io.run(); });
        // A refused name changes nothing about the thread.
        set_thread_name(worker->thread, ("qorvex-worker-" + std::to_string(i)).c_str());
        workers_.push_back(std::move(worker));
    }
}

Runtime::~Runtime() {
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
    }
    // A blocking job of a task may still post its result to a worker.
    wait_for_blocking_pool();
}

asio::any_io_executor Runtime::executor() const { return workers_.front()->io.get_executor(); }

asio::any_io_executor Runtime::next_executor() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
}

Runtime* Runtime::of(const asio::any_io_executor& ex) {
    if (!ex) return nullptr;
    asio::execution_context& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    if (!asio::has_service<RuntimeLink>(context)) return nullptr;
    return asio::use_service<RuntimeLink>(context).runtime;
}

}  // namespace qorvex
