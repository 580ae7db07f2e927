// base64url and the tablet's proof. Decoding is strict, so whatever decodes
// encodes back to the same text, and every byte string survives the round
// trip. The proof check refuses what it is fed (a made-up proof cannot
// match) and accepts the real proof over the same key, role and nonce, with
// blanks around it, and nothing one character away from it.

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "check.hpp"
#include "common/base64url.hpp"
#include "server/auth_proof.hpp"

using namespace qorvex;

namespace {

std::string real_proof(const std::vector<std::uint8_t>& key, const std::string& role, const std::string& nonce) {
    const std::string input = std::string(server::kAuthProofLabel) + role + "|" + nonce;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    static const std::uint8_t no_key = 0;
    FUZZ_CHECK(HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length));
    return base64url_encode({mac, length});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = base64url_decode(whole)) FUZZ_CHECK(base64url_encode(*bytes) == whole);
    const auto back = base64url_decode(base64url_encode({data, size}));
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), data, data + size));

    FuzzedDataProvider in(data, size);
    const auto key = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const auto role = in.ConsumeRandomLengthString(16);
    const auto nonce = in.ConsumeRandomLengthString(64);
    const auto mac = in.ConsumeRemainingBytesAsString();
    const auto real = real_proof(key, role, nonce);
    if (mac.find(real) == std::string::npos) FUZZ_CHECK(!server::verify_auth_proof(key, role, nonce, mac));
    FUZZ_CHECK(server::verify_auth_proof(key, role, nonce, " " + real + "\r\n"));
    std::string near = real;
    near[near.size() / 2] = near[near.size() / 2] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!server::verify_auth_proof(key, role, nonce, near));
    return 0;
}
