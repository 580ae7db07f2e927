#include "lib/pairing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base64url.hpp"
#include "common/utf8.hpp"
#include "common/wide_text.hpp"
#include "keys/bind_text.hpp"

namespace qorvex::lib {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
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

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHexUpper[b >> 4];
            out += kHexUpper[b & 0x0F];
        }
    }
    return out;
}

std::string cert_fingerprint(std::span<const std::uint8_t> cert_der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(cert_der.data(), cert_der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        // Only an OpenSSL that cannot run SHA-256 at all gets here; the
        // tablet then refuses the URI rather than trusting a wrong value.
        return {};
    }
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHexLower[digest[i] >> 4];
        out += kHexLower[digest[i] & 0x0F];
    }
    return out;
}

std::string pairing_uri(std::string_view id, std::string_view name, std::uint16_t port,
                        std::span<const std::string> hosts, std::span<const std::uint8_t> cert_der,
                        std::span<const std::uint8_t> key) {
    std::string joined;
    for (const auto& host : hosts) {
        if (!joined.empty()) joined += ',';
        joined += percent_encode(host);
    }
    return fmt::format("qorvex://pair?v=1&id={}&n={}&p={}&h={}&f={}&k={}", percent_encode(id), percent_encode(name),
                       port, joined, cert_fingerprint(cert_der), base64url_encode(key));
}

void add_tablet_name(std::vector<std::string>& names, std::string_view device_name) {
    const std::string_view shown = device_name.empty() ? std::string_view("A tablet") : device_name;
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.emplace_back(shown);
}

std::string display_path(const std::filesystem::path& path) {
    // Windows paths are wide (UTF-16) text, POSIX paths bytes: the overload
    // for the system's kind of path is chosen.
    return native_text(path.native());
}

}  // namespace qorvex::lib
