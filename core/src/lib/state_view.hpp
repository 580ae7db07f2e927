#pragma once
// The status window's view of the running service: name, port, addresses,
// the pairing URI with its QR code, the connected tablets and the latest
// status.
//
// The page polls this once a second while nothing changes, so the costly
// parts (the certificate's fingerprint inside the URI, the QR code and its
// SVG) are remembered with the values they were made from and made again
// only when one of those values differs. Everything else, the host addresses
// included, is read anew on every call: an address may come or go at any time.

#include "lib/pairing.hpp"
#include "server/state.hpp"

namespace qorvex::lib {

// Never fails: a part that cannot be had ends as an empty field. Safe to call
// from several threads; the remembered parts sit behind their own lock, which
// is never held together with a lock of the service's state.
StateView build_state_view(const server::Core& core, const EnvLookup& env = process_env);

}  // namespace qorvex::lib
