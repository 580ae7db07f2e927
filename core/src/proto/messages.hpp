#pragma once
// The wire messages between a tablet and this program: one compact JSON object
// per line, LF-terminated, in both directions. `Up` is what a tablet sends,
// `Down` what the service sends. The operations here are pure: the connection
// reads lines with read_frame (frame_reader.hpp) and calls these.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qorvex::proto {

// Messages from a tablet, one struct per "t" tag.
namespace up {

// "auth": the tablet's first line, asking for a role with its proof.
struct Auth {
    std::string role;
    std::string mac;
    std::string device;  // "" when absent
    bool operator==(const Auth&) const = default;
};

// "press": tap the keys of an action.
struct Press {
    std::uint64_t seq = 0;
    std::string action;
    std::string key;  // fallback bind text, "" when absent
    bool operator==(const Press&) const = default;
};

// "down": start holding the keys of an action.
struct Down {
    std::uint64_t seq = 0;
    std::string action;
    std::string key;  // fallback bind text, "" when absent
    bool operator==(const Down&) const = default;
};

// "up": let go of a held action.
struct Up {
    std::uint64_t seq = 0;
    std::string action;
    bool operator==(const Up&) const = default;
};

// "ping": answered with an ack.
struct Ping {
    std::uint64_t seq = 0;
    bool operator==(const Ping&) const = default;
};

}  // namespace up

using Up = std::variant<up::Auth, up::Press, up::Down, up::Up, up::Ping>;

// Messages to a tablet, one struct per "t" tag. Fields are written in the
// order they are declared here.
namespace down {

struct Hello {
    std::uint32_t v = 1;
    std::string velket;  // the PC's identity id
    std::string name;    // the PC name shown on the tablet
    std::string nonce;   // this connection's challenge for the proof
    bool operator==(const Hello&) const = default;
};

struct Ready {
    std::string role;
    bool operator==(const Ready&) const = default;
};

struct Denied {
    std::string why;  // "auth", "pair", "role" or "game-off"
    bool operator==(const Denied&) const = default;
};

struct Ack {
    std::uint64_t seq = 0;
    std::string r;    // the answer word
    std::string key;  // display form of the keys pressed; left out when empty
    bool operator==(const Ack&) const = default;
};

struct Status {
    std::string game;  // "closed", "running" or "focused"
    bool service = false;
    std::string binds;  // game folder whose keybinds are in use, or ""
    std::uint64_t held = 0;
    bool operator==(const Status&) const = default;
};

struct Saw {
    std::string action;
    bool operator==(const Saw&) const = default;
};

}  // namespace down

using Down = std::variant<down::Hello, down::Ready, down::Denied, down::Ack, down::Status, down::Saw>;

// Why a frame did not decode. Only for tests and debugging: callers only tell
// success from failure.
struct DecodeError {
    std::string text;
};

// Decodes one frame (its LF included) strictly; see decode_up.cpp for the
// accepted forms. Never throws.
std::expected<Up, DecodeError> decode_up(std::string_view frame);

// The message as one compact JSON object followed by LF. Cannot fail. Texts
// are copied byte for byte apart from the escapes JSON requires, so they must
// already be UTF-8.
std::string encode_frame(const Down& message);

// The name under which a tablet is listed: control characters (U+0000-U+001F,
// U+007F-U+009F) removed, then cut to 40 characters. Bytes that are not UTF-8
// are dropped too.
std::string clean_device_name(std::string_view device);

}  // namespace qorvex::proto
