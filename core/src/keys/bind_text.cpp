#include "keys/bind_text.hpp"

#include <algorithm>
#include <array>

#include "keys/key_names.hpp"

namespace qorvex::keys {

namespace {

// The UTF-8 forms of the White_Space characters above ASCII: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t wide_white_space_length(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) -> unsigned {
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100u;
    };
    const unsigned b0 = byte(0);
    const unsigned b1 = byte(1);
    if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    const unsigned b2 = byte(2);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    if (b0 == 0xE2 && b1 == 0x80) return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    return 0;
}

constexpr std::array<std::string_view, 6> kDevicePrefixes{"kb1_", "kb2_", "mo1_", "mo2_", "kb_", "mo_"};

// Calls `part` for every non-empty piece of `text` between "+" signs.
template <typename F>
void for_each_part(std::string_view text, F&& part) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) part(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::size_t white_space_length(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const char c = text[pos];
    if ((c >= '\t' && c <= '\r') || c == ' ') return 1;
    return wide_white_space_length(text, pos);
}

std::string_view trim_white_space(std::string_view text) {
    // Leading: walk forward over whole characters.
    std::size_t start = 0;
    while (auto n = white_space_length(text, start)) start += n;
    text.remove_prefix(start);
    // Trailing: a white space character is at most 3 bytes, and none of its
    // bytes can start another match, so testing the last 1..3 bytes is exact.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (white_space_length(text, text.size() - n) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::string normalize_bind_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (auto n = white_space_length(text, i)) {
            i += n;
            continue;
        }
        const char c = text[i++];
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (auto prefix : kDevicePrefixes) {
        if (out.starts_with(prefix)) {
            out.erase(0, prefix.size());
            break;
        }
    }
    return out;
}

std::expected<std::vector<InputKey>, ComboError> parse_combo(std::string_view text) {
    const std::string normalized = normalize_bind_text(text);

    std::vector<InputKey> modifiers;
    std::vector<InputKey> mains;
    std::string unknown;
    bool failed = false;
    for_each_part(normalized, [&](std::string_view part) {
        if (failed) return;
        auto key = key_from_name(part);
        if (!key) {
            unknown.assign(part);
            failed = true;
            return;
        }
        (is_modifier_name(part) ? modifiers : mains).push_back(*key);
    });
    if (failed) return std::unexpected(ComboError{ComboError::UnknownKey, std::move(unknown)});
    if (modifiers.empty() && mains.empty()) return std::unexpected(ComboError{ComboError::Empty, {}});
    if (mains.size() >= 2) return std::unexpected(ComboError{ComboError::UnknownKey, normalized});

    InputKey main_key = InputKey::key(0);
    if (mains.empty()) {
        // Only modifiers: the last one is pressed as the main key.
        main_key = modifiers.back();
        modifiers.pop_back();
    } else {
        main_key = mains.front();
    }
    // A run of the same modifier is pressed once; repeats that are not
    // neighbours stay where the text put them.
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    modifiers.push_back(main_key);
    return modifiers;
}

std::string display_combo(std::string_view text) {
    const std::string normalized = normalize_bind_text(text);
    std::string shown;
    for_each_part(normalized, [&](std::string_view part) {
        if (!shown.empty()) shown.push_back('+');
        shown += display_key_name(part);
    });
    return shown;
}

}  // namespace qorvex::keys
