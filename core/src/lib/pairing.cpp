/*
 * Builds the text a tablet scans to pair with this PC. Each field is percent-escaped byte by byte,
 * the certificate is reduced to a lowercase hex SHA-256, and the key is written in base64url.
 * add_tablet_name separately keeps the status window's tablet list free of repeated names.
 */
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

// Uppercase digits are used for percent escapes and lowercase digits for the fingerprint; a nibble
// from 0 to 15 indexes the digit directly.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The test is done on the unsigned byte, so every UTF-8 byte above 0x7F is escaped: "é"
        // (C3 A9) becomes "%C3%A9", and a space becomes "%20".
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
    // For SHA-256, length is 32, so the result is 64 characters.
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
        // Each host is escaped on its own before the join, so a comma inside a host becomes "%2C"
        // and only the separators stay bare; with no hosts, h is left empty.
        if (!joined.empty()) joined += ',';
        joined += percent_encode(host);
    }
    return fmt::format("qorvex://pair?v=1&id={}&n={}&p={}&h={}&f={}&k={}", percent_encode(id), percent_encode(name),
                       port, joined, cert_fingerprint(cert_der), base64url_encode(key));
}

void add_tablet_name(std::vector<std::string>& names, std::string_view device_name) {
    const std::string_view shown = device_name.empty() ? std::string_view("A tablet") : device_name;
    // The search is linear and compares the shown text, so two unnamed tablets end up as a single
    // "A tablet" entry.
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.emplace_back(shown);
}

}  // namespace qorvex::lib
