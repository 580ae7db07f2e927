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

namespace qorvex::lib {

// Reads one environment variable as raw bytes; empty when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. On POSIX systems the bytes that getenv gives; on
// Windows the wide environment as UTF-8, and none for a value that is no
// valid UTF-16, so that pc_name passes on to the next variable (getenv would
// answer in the ANSI code page). One version per system, env_posix.cpp and
// env_win.cpp.
std::optional<std::string> process_env(const char* name);

// The PC's name for tablets: COMPUTERNAME, else HOSTNAME, each taken only when
// it is valid UTF-8 and not empty once Unicode white space is trimmed from both
// ends; else "PC". Never empty.
std::string pc_name(const EnvLookup& env = process_env);

// The name shown to tablets: the configured name exactly as written (not
// trimmed) when it is not empty, else pc_name().
std::string view_name(std::string_view configured, const EnvLookup& env = process_env);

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

// A path as text for display, with U+FFFD for anything that is no valid
// UTF-8 (POSIX bytes) or UTF-16 (Windows wide characters).
std::string display_path(const std::filesystem::path& path);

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
