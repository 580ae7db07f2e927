/*
 * Converts text between UTF-16 units and UTF-8. The three UTF-16 entry points share one walker,
 * convert, which joins surrogate pairs into scalars and asks a callback about a lone surrogate:
 * the lossy forms append U+FFFD and go on, while wide_to_utf8 stops and gives none. utf8_to_wide
 * reads scalars with next_scalar and splits those above U+FFFF into pairs.
 */
#include "common/wide_text.hpp"

#include "common/utf8.hpp"

namespace qorvex {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks UTF-16 units; a lone surrogate is handed to on_broken, which says
// whether to go on.
template <typename Unit, typename OnBroken>
bool convert(std::basic_string_view<Unit> text, std::string& out, OnBroken on_broken) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<char32_t>(static_cast<char16_t>(text[i]));
        // Past the end, next is 0, which is no low surrogate, so a trailing high surrogate counts
        // as lone.
        const auto next = i + 1 < text.size() ? static_cast<char32_t>(static_cast<char16_t>(text[i + 1])) : 0;
        if (is_high_surrogate(unit) && is_low_surrogate(next)) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            if (!on_broken(out)) return false;
        } else {
            append_utf8(out, unit);
        }
    }
    return true;
}

bool replace(std::string& out) {
    append_utf8(out, kReplacement);
    return true;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    convert(text, out, replace);
    return out;
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
    std::string out;
    convert(text, out, replace);
    return out;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
    std::string out;
    if (!convert(text, out, [](std::string&) { return false; })) return std::nullopt;
    return out;
}

std::wstring utf8_to_wide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Step step = next_scalar(text);
        const char32_t scalar = step.scalar.value_or(kReplacement);
        // For example, 0x1F600 - 0x10000 = 0xF600, split into 0xD800 + 0x3D and 0xDC00 + 0x200.
        if (scalar >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((scalar - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(scalar);
        }
        // Since step.size is at least one, the loop always advances.
        text.remove_prefix(step.size);
    }
    return out;
}

}  // namespace qorvex
