#pragma once
// Bind texts: a chord of game key names joined with "+", as the game writes
// it in its keybind file or a tablet sends it ("lalt+f5", "kb1_lalt+f5",
// "LAlt + F5"). Turned into the keys to press (modifiers first, main key
// last) and into the short text shown back to the tablet ("LAlt+F5").
// Any bytes are accepted, including invalid UTF-8; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "keys/input_key.hpp"

namespace qorvex::keys {

struct ComboError {
    enum Kind : std::uint8_t {
        // The text names no key at all.
        Empty,
        // A part names no key (text: that part, normalized), or the text names
        // more than one key that is not a modifier (text: the whole normalized text).
        UnknownKey,
    };

    Kind kind = Empty;
    std::string text;

    friend bool operator==(const ComboError&, const ComboError&) = default;
};

// The number of bytes of the Unicode White_Space character that starts at
// `text[pos]`, or 0 when none starts there. Bytes of invalid UTF-8 are never
// white space.
std::size_t white_space_length(std::string_view text, std::size_t pos);

// `text` without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Drops all Unicode white space, lower-cases ASCII letters and removes at most
// one device prefix ("kb1_", "kb2_", "mo1_", "mo2_", "kb_", "mo_") at the start.
std::string normalize_bind_text(std::string_view text);

// The keys of a bind text in pressing order: the modifiers as the text names
// them (neighbouring repeats merged), then the one main key. Never empty.
std::expected<std::vector<InputKey>, ComboError> parse_combo(std::string_view text);

// The parts of a bind text shown one by one and joined with "+", in the
// text's own order ("kb1_f5+lalt" -> "F5+LAlt"); no validation.
std::string display_combo(std::string_view text);

}  // namespace qorvex::keys
