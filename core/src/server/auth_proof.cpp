#include "server/auth_proof.hpp"

#include <array>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64url.hpp"
#include "proto/utf8.hpp"

namespace qorvex::server {

namespace {

constexpr std::size_t kProofSize = 32;

// Unicode White_Space: the proof may reach us with a line end or blanks around it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto step = proto::next_scalar(text);
        if (!step.scalar || !is_white_space(*step.scalar)) break;
        text.remove_prefix(step.size);
    }
    while (!text.empty()) {
        // Step back to the start of the last character (at most 4 bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        auto step = proto::next_scalar(text.substr(start));
        if (!step.scalar || start + step.size != text.size() || !is_white_space(*step.scalar)) break;
        text.remove_suffix(step.size);
    }
    return text;
}

}  // namespace

bool verify_auth_proof(std::span<const std::uint8_t> key, std::string_view role, std::string_view nonce,
                       std::string_view mac) {
    auto given = base64url_decode(trim_white_space(mac));
    if (!given || given->size() != kProofSize) return false;

    std::string input;
    input.reserve(kAuthProofLabel.size() + role.size() + 1 + nonce.size());
    input.append(kAuthProofLabel).append(role).append("|").append(nonce);

    std::array<unsigned char, EVP_MAX_MD_SIZE> expected{};
    unsigned int length = 0;
    static const unsigned char kNoKey = 0;
    const unsigned char* key_bytes = key.empty() ? &kNoKey : key.data();
    if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data(), &length) ||
        length != kProofSize) {
        return false;
    }
    return CRYPTO_memcmp(given->data(), expected.data(), kProofSize) == 0;
}

}  // namespace qorvex::server
