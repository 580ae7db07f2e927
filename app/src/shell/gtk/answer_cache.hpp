#pragma once
// The bridge's answers to the page, with repeats left out.
//
// The page asks for the same value once a second, and almost always gets the
// same text back, the QR code's SVG included. Carrying that text from the
// program to the page costs far more than making it: it is copied into the
// program's script engine, across to the web process and parsed there, and
// the memory that goes through both processes every second keeps their
// allocators and collectors busy. So a value that the page already holds
// crosses as a mark that says "the same as the one you hold".
//
// The page's side of the bridge sends a command as its name, or, when it holds
// an earlier value of that command, as the name, ":" and that value's tag. An
// answer is one of:
//   "0" and the error text,
//   "1" and the JSON text of the value (not to be kept),
//   "2": the same value as the one whose tag the page sent,
//   "3", the value's tag, ":" and the JSON text of the value (to be kept).
// The page's value is thus the same, poll for poll, as without the cache.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace velket::shell::gtk {

// A command as the page's side of the bridge sent it.
struct BridgeCall {
    std::string name;
    // The tag of the earlier value that the page holds, if any.
    std::optional<std::uint64_t> held;
};

inline BridgeCall parse_bridge_call(std::string_view message) {
    const auto colon = message.find(':');
    if (colon == std::string_view::npos) return {std::string(message), std::nullopt};
    BridgeCall call{std::string(message.substr(0, colon)), std::nullopt};
    const std::string_view digits = message.substr(colon + 1);
    std::uint64_t tag = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), tag);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return call;
    call.held = tag;
    return call;
}

// Remembers the last value sent in full for one command ("state"); the page
// reloading or holding an older value only means the next answer is whole.
class AnswerCache {
public:
    explicit AnswerCache(std::string command) : command_(std::move(command)) {}

    std::string reply(const BridgeCall& call, const std::optional<CommandAnswer>& result) {
        if (!result) return "0unknown command: " + call.name;
        if (!*result) return "0" + result->error();
        if (call.name != command_) return "1" + **result;
        if (tag_ != 0 && call.held == tag_ && **result == last_) return "2";
        last_ = **result;
        ++tag_;
        return "3" + std::to_string(tag_) + ":" + last_;
    }

private:
    std::string command_;
    std::string last_;
    // 0: nothing sent yet; tags count from 1.
    std::uint64_t tag_ = 0;
};

}  // namespace velket::shell::gtk
