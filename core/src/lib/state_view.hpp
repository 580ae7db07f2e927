#pragma once
// The status window's view of the running service: name, port, addresses,
// the pairing URI with its QR code, the connected tablets and the latest
// status. Built anew on every call; nothing is cached.

#include "lib/pairing.hpp"
#include "server/state.hpp"

namespace qorvex::lib {

// Never fails: a part that cannot be had ends as an empty field.
StateView build_state_view(const server::Core& core, const EnvLookup& env = process_env);

}  // namespace qorvex::lib
