#pragma once
// Bringing the tablet service up from its data folder.

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "platform/platform.hpp"
#include "server/state.hpp"

namespace qorvex::lib {

// Creates the data folder, reads the settings, loads or makes the identity,
// binds the listener, builds the TLS configuration, starts the presser
// thread, builds the shared state, logs "listening on port {}", and starts
// the accept loop, the status ticker and (with "watch_pips") the key-watch
// reporter. Must run on the runtime that will serve the connections.
asio::awaitable<IoResult<server::Core>> start_core(std::filesystem::path data_dir,
                                                   std::shared_ptr<platform::Platform> platform);

}  // namespace qorvex::lib
