/*
 * Checks a tablet's auth proof. The mac text is trimmed and base64url-decoded, and it must be
 * exactly 32 bytes equal to HMAC-SHA256, under the given key, of the label, the role, a pipe and
 * the nonce. A failed decode, a wrong size or a failed HMAC gives false.
 */
#include "server/auth_proof.hpp"

#include <array>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64url.hpp"
#include "keys/bind_text.hpp"

namespace qorvex::server {

namespace {

constexpr std::size_t kProofSize = 32;

}  // namespace

bool verify_auth_proof(std::span<const std::uint8_t> key, std::string_view role, std::string_view nonce,
                       std::string_view mac) {
    // The proof may reach us with a line end or blanks around it.
    auto given = base64url_decode(keys::trim_white_space(mac));
    if (!given || given->size() != kProofSize) return false;

    std::string input;
    input.reserve(kAuthProofLabel.size() + role.size() + 1 + nonce.size());
    // For example, role "pad" and nonce "n1" give the label followed by "pad|n1".
    input.append(kAuthProofLabel).append(role).append("|").append(nonce);

    std::array<unsigned char, EVP_MAX_MD_SIZE> expected{};
    unsigned int length = 0;
    static const unsigned char kNoKey = 0;
    // An empty key still passes HMAC a real pointer, to one zero byte, while the length stays 0.
    const unsigned char* key_bytes = key.empty() ? &kNoKey : key.data();
    if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data(), &length) ||
        length != kProofSize) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(given->data(), expected.data(), kProofSize) == 0;
}

}  // namespace qorvex::server
