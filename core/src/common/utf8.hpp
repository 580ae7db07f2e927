#pragma once
// UTF-8 (RFC 3629) checks for text from outside (tablet lines, settings.json,
// the environment): overlong forms, encoded surrogates and values above
// U+10FFFF are invalid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex {

struct Utf8Fault {
    std::size_t index = 0;              // offset where the bad sequence starts
    std::optional<std::size_t> length;  // its length; none when the text ends inside it
};

// The first fault in the text, or none when it is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

bool is_valid_utf8(std::string_view text);

// One scalar value read from the front of text. A byte that starts no valid
// sequence gives none, with size 1, so callers can step over it.
struct Utf8Step {
    std::optional<char32_t> scalar;
    std::size_t size = 1;
};
Utf8Step next_scalar(std::string_view text);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace qorvex
