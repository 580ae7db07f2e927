#pragma once
// A new pairing code: every tablet paired with the old one must pair again.

#include <filesystem>

#include "common/io_error.hpp"
#include "server/state.hpp"

namespace qorvex::lib {

// Reloads the identity, draws a new pairing key, rewrites identity.json, swaps
// the identity in the shared state, lets go of every held key and ends every
// open tablet connection. A failure before the swap changes nothing in memory.
IoResult<void> rotate_pairing_key(server::ServerState& state, const std::filesystem::path& data_dir);

}  // namespace qorvex::lib
