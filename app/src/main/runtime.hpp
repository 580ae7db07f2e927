#pragma once
// The asynchronous runtime of the tablet service: the core's runtime of a few
// worker threads, one io_context each, for the life of the process. Never
// stopped; the threads end with the process.

#include "common/runtime.hpp"

namespace velket {

class Runtime {
public:
    explicit Runtime(int threads = static_cast<int>(qorvex::Runtime::kDefaultWorkers));
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    qorvex::Runtime& workers() { return *workers_; }

private:
    // Leaked on purpose: worker threads may still run it while the process exits.
    qorvex::Runtime* workers_;
};

}  // namespace velket
