#include "common/utf8.hpp"

namespace qorvex {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How long a sequence starting with this byte is; 0 for a byte that starts none.
std::size_t sequence_width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 0;
}

// The allowed range of the second byte, which is what rules out overlong
// forms, surrogates and values above U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_continuation(second);
    }
}

// Checks the sequence at text[0]; the length of a valid sequence, or the
// fault relative to the start (length none: the text ends inside it).
struct SequenceCheck {
    bool ok;
    std::size_t size;  // valid: its width; invalid: the length of the bad part
    bool incomplete;
};

SequenceCheck check_sequence(std::string_view text) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = at(0);
    std::size_t width = sequence_width(first);
    if (width == 1) return {true, 1, false};
    if (width == 0) return {false, 1, false};
    for (std::size_t i = 1; i < width; ++i) {
        if (i >= text.size()) return {false, 0, true};
        bool good = i == 1 ? second_byte_ok(first, at(1)) : is_continuation(at(i));
        if (!good) return {false, i, false};
    }
    return {true, width, false};
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto check = check_sequence(text.substr(i));
        if (check.ok) {
            i += check.size;
            continue;
        }
        if (check.incomplete) return Utf8Fault{i, std::nullopt};
        return Utf8Fault{i, check.size};
    }
    return std::nullopt;
}

Utf8Step next_scalar(std::string_view text) {
    auto check = check_sequence(text);
    if (!check.ok) return {std::nullopt, 1};
    auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (check.size) {
        case 1: return {at(0), 1};
        case 2: return {((at(0) & 0x1F) << 6) | (at(1) & 0x3F), 2};
        case 3: return {((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
        default: return {((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F), 4};
    }
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace qorvex
