#pragma once
// base64url (RFC 4648 section 5) without padding, as every byte string in the
// wire messages, identity.json and the pairing URI is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only A-Z a-z 0-9 - _, no padding, no white space; a final
// group of one character, or spare bits that are not zero, are refused.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace qorvex
