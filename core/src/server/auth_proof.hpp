#pragma once
// The check of a tablet's proof that it holds the pairing key. The tablet
// sends base64url (no padding) of
//   HMAC-SHA256(key, kAuthProofLabel || role || "|" || nonce)
// where role is the role it asks for and nonce the text of this connection's
// "hello". docs/tablet-protocol.md describes it for tablet developers.

#include <cstdint>
#include <span>
#include <string_view>

namespace qorvex::server {

// Fixed, the same in every proof; the tablet app puts it in front as well.
inline constexpr std::string_view kAuthProofLabel = "VLKTAUTH";

// True only when mac (with white space around it trimmed) is the proof over
// this role and nonce with this key. The comparison takes the same time
// whichever bytes differ. No side effects.
bool verify_auth_proof(std::span<const std::uint8_t> key, std::string_view role, std::string_view nonce,
                       std::string_view mac);

}  // namespace qorvex::server
