#pragma once
// How a tablet pairs with this PC: the PC's name, the pairing URI that
// carries the name, addresses, port, certificate fingerprint and pairing key,
// and the pieces of the status window's state view.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide_text.hpp"
#include "host/pc_name.hpp"

namespace qorvex::lib {

using host::EnvLookup;
using host::pc_name;
using host::process_env;
using host::view_name;

// URI escaping: ASCII letters, digits and "-._~" stay, every other byte
// becomes "%XX" with uppercase hex digits.
std::string percent_encode(std::string_view text);

// SHA-256 of the certificate's DER bytes as 64 lowercase hex digits.
std::string cert_fingerprint(std::span<const std::uint8_t> cert_der);

// "qorvex://pair?v=1&id=…&n=…&p=…&h=…&f=…&k=…": the escaped id and name, the
// port in decimal, the escaped hosts joined with ",", the certificate
// fingerprint, and the pairing key in base64url without padding.
std::string pairing_uri(std::string_view id, std::string_view name, std::uint16_t port,
                        std::span<const std::string> hosts, std::span<const std::uint8_t> cert_der,
                        std::span<const std::uint8_t> key);

// Adds one connected tablet to the status window's list, walked in order of
// connection id: an unnamed device shows as "A tablet", and a text already in
// the list is not added again (a tablet with a keys and a game connection
// shows once).
void add_tablet_name(std::vector<std::string>& names, std::string_view device_name);

using host::display_path;
using qorvex::utf16_to_utf8_lossy;

// What the status window's "state" command answers, in the order its JSON
// object lists the keys.
struct StateView {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::string payload;
    std::string qr_svg;
    std::vector<std::string> tablets;
    std::string game;
    bool service = false;
    std::string binds;
    std::uint64_t held = 0;
    std::uint16_t game_port = 0;
    std::string data_dir;
};

}  // namespace qorvex::lib
