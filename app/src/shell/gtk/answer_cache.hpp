#pragma once
// The GTK bridge's wire form of the cached answers (shell/answer_cache.hpp).
//
// The page's side of the bridge sends a command as its name, or, when it holds
// an earlier value of that command, as the name, ":" and that value's tag. An
// answer is one of:
//   "0" and the error text,
//   "1" and the JSON text of the value (not to be kept),
//   "2": the same value as the one whose tag the page sent,
//   "3", the value's tag, ":" and the JSON text of the value (to be kept).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/answer_cache.hpp"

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

// The answer to `call`, whose handler gave `result`, as the bridge sends it.
inline std::string bridge_reply(AnswerCache& cache, const BridgeCall& call, const std::optional<CommandAnswer>& result) {
    CachedAnswer answer = cache.answer(call.name, call.held, result);
    switch (answer.kind) {
        case CachedAnswer::Kind::Error: return "0" + answer.text;
        case CachedAnswer::Kind::Whole: return "1" + answer.text;
        case CachedAnswer::Kind::Same: return "2";
        case CachedAnswer::Kind::Kept: break;
    }
    return "3" + std::to_string(answer.tag) + ":" + answer.text;
}

}  // namespace velket::shell::gtk
