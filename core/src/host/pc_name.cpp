#include "host/pc_name.hpp"

#include "common/utf8.hpp"
#include "common/wide_text.hpp"
#include "keys/bind_text.hpp"

namespace qorvex::host {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i] and moves i past it. A malformed sequence
// gives nothing and moves i past its longest valid-looking start (at least one
// byte), so each broken sequence counts once.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int trailing = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return std::nullopt;
    }
    for (int k = 0; k < trailing; ++k) {
        if (i >= text.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < lo || b > hi) return std::nullopt;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

// The text without white space at either end; nothing when it is no valid UTF-8.
std::optional<std::string_view> trim_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return keys::trim_white_space(text);
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) append_utf8(out, decode_utf8(text, i).value_or(kReplacement));
    return out;
}

[[maybe_unused]] std::string native_text(std::string_view bytes) { return utf8_lossy(bytes); }
[[maybe_unused]] std::string native_text(std::wstring_view wide) { return wide_to_utf8_lossy(wide); }

}  // namespace

std::string pc_name(const EnvLookup& env) {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        const auto value = env(variable);
        if (!value) continue;
        const auto trimmed = trim_utf8(*value);
        if (trimmed && !trimmed->empty()) return std::string(*trimmed);
    }
    return "PC";
}

std::string view_name(std::string_view configured, const EnvLookup& env) {
    return configured.empty() ? pc_name(env) : std::string(configured);
}

std::string display_path(const std::filesystem::path& path) {
    // Windows paths are wide (UTF-16) text, POSIX paths bytes: the overload
    // for the system's kind of path is chosen.
    return native_text(path.native());
}

}  // namespace qorvex::host
