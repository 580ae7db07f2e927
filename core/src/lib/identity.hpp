#pragma once
// The PC's identity in the data folder: identity.json (a short id and the
// pairing key), cert.der (the self-signed TLS certificate) and key.der (its
// private key, PKCS#8). load_identity reads them and makes whatever is
// missing, so a first start needs nothing but a writable folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "host/identity.hpp"

namespace qorvex::lib {

// The record of identity.json.
struct IdentityFile {
    std::string id;   // 8 lowercase hex digits when made here; any text when read
    std::string key;  // the 32-byte pairing key, base64url without padding
};

using host::Identity;

// The text of "identity.json has a bad key", the one identity.json problem
// that stops the start instead of making a new identity.
inline constexpr std::string_view kBadKeyText = "identity.json has a bad key";

// Reads identity.json, cert.der and key.der from the data folder.
// - identity.json unreadable or unparsable: a new id and pairing key are drawn
//   and the file is written anew (a failed write is returned).
// - a key text that is not 32 bytes of strict base64url: kind Other,
//   kBadKeyText; nothing is written.
// - cert.der or key.der unreadable: a new key and certificate are made and
//   both are written, cert.der first.
// The contents of the files are not checked against each other here.
IoResult<Identity> load_identity(const std::filesystem::path& data_dir);

// identity.json's bytes: pretty-printed with a two-space indent, "id" then
// "key", LF line ends and no line end after the closing brace.
IoResult<std::string> serialize_identity_file(const IdentityFile& file);

// Reads identity.json's text: an object with the texts "id" and "key" (in any
// order, other members skipped, none of the two repeated) or an array of
// exactly two texts, id then key; only space, tab, CR and LF may surround it.
// Anything else gives nothing.
std::optional<IdentityFile> parse_identity_file(std::string_view text);

using host::random_bytes;

}  // namespace qorvex::lib
