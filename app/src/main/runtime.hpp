#pragma once
// The asynchronous runtime of the tablet service: one io_context run by a few
// worker threads for the life of the process. Never stopped; the threads end
// with the process.

#include <asio/io_context.hpp>

namespace velket {

class Runtime {
public:
    explicit Runtime(int threads = 3);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return *io_; }

private:
    // Leaked on purpose: worker threads may still run it while the process exits.
    asio::io_context* io_;
};

}  // namespace velket
