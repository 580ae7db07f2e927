/*
 * Checks verify_auth_proof against a reference that computes, with OpenSSL directly, an
 * HMAC-SHA256 over the label, the role, a "|" and the nonce, encoded in base64url. The fixture
 * builds one 32-byte key and one proof for role "keys". The tests then check that white space
 * around a proof is tolerated, that any other change to the proof's text is refused, and that the
 * role, the nonce and the key each change the result.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64url.hpp"
#include "server/auth_proof.hpp"

namespace qorvex::server {
namespace {

// What a tablet computes, written out independently of the code under test.
std::string tablet_proof(const std::array<std::uint8_t, 32>& key, std::string_view role, std::string_view nonce) {
    // The label is written out here rather than taken from kAuthProofLabel, so a change on either
    // side makes these tests fail.
    std::string input = std::string("VLKTAUTH") + std::string(role) + "|" + std::string(nonce);
    unsigned char mac[32];
    unsigned int len = 0;
    // SHA-256 gives a 32-byte MAC, so len comes back as 32. Its unpadded base64url text is 43
    // characters: 256 bits at 6 per character, rounded up.
    HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &len);
    return base64url_encode(std::span<const std::uint8_t>(mac, len));
}

class AuthProofTest : public ::testing::Test {
protected:
    AuthProofTest() {
        // Key bytes follow i * 7 + 3: 3, 10, 17 and so on, up to 220 for i = 31, all within a
        // byte.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
        keys_proof = tablet_proof(key, "keys", nonce);
    }
    bool verify(std::string_view role, std::string_view mac) const { return verify_auth_proof(key, role, nonce, mac); }

    std::array<std::uint8_t, 32> key{};
    std::string nonce = "q2Xw0m9vY2FsLXRlc3QtMQ";
    std::string keys_proof;
};

TEST_F(AuthProofTest, KnownVector) {
    // Pins the label and the layout of the input, which the tablet app shares.
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(tablet_proof(zero, "keys", "AAAAAAAAAAAAAAAAAAAAAA").size(), 43u);
    EXPECT_TRUE(
        verify_auth_proof(zero, "keys", "AAAAAAAAAAAAAAAAAAAAAA", "1mY_LqLtdKeD57oSrxT8Np2zqM6Hk_Rd-QEDY4YGHMM"));
    EXPECT_EQ(kAuthProofLabel.size(), 8u);
}

TEST_F(AuthProofTest, AcceptsTheRightProofWithWhiteSpaceAround) {
    ASSERT_EQ(keys_proof.size(), 43u);
    for (const std::string& mac : {keys_proof, keys_proof + "\n", "  " + keys_proof + " \r\n", "\t" + keys_proof,
                                   "\xC2\xA0" + keys_proof + "\xE3\x80\x80"}) {
        EXPECT_TRUE(verify("keys", mac)) << testing::PrintToString(mac);
    }
}

TEST_F(AuthProofTest, RefusesMalformedMacs) {
    std::string with_dash = tablet_proof(key, "keys", nonce);
    std::string plus_for_dash, slash_for_underscore;
    // Find a proof (over varying nonces) that holds "-" and "_", so that the
    // standard alphabet's "+" and "/" can stand in for them.
    for (int i = 0; plus_for_dash.empty() || slash_for_underscore.empty(); ++i) {
        // Keeps the first 20 characters and appends a two-digit number from 10 upward, so each
        // nonce tried has the 22 characters of the original.
        std::string n = nonce.substr(0, 20) + std::to_string(10 + i);
        std::string p = tablet_proof(key, "keys", n);
        if (plus_for_dash.empty() && p.find('-') != std::string::npos) {
            // The unaltered proof must pass first, so the refusal below comes from the swapped
            // character alone.
            ASSERT_TRUE(verify_auth_proof(key, "keys", n, p));
            std::replace(p.begin(), p.end(), '-', '+');
            EXPECT_FALSE(verify_auth_proof(key, "keys", n, p)) << p;
            plus_for_dash = p;
        }
        // Recomputed because the replacement above changed p in place.
        p = tablet_proof(key, "keys", n);
        if (slash_for_underscore.empty() && p.find('_') != std::string::npos) {
            std::replace(p.begin(), p.end(), '_', '/');
            EXPECT_FALSE(verify_auth_proof(key, "keys", n, p)) << p;
            slash_for_underscore = p;
        }
    }
    // Padding, an empty string, one character too few or too many, a changed first character,
    // padding after white space and a space inside must each be refused.
    for (const std::string& mac :
         {keys_proof + "=", std::string(), keys_proof.substr(0, 42), keys_proof + "A", keys_proof.substr(0, 42) + "=",
          "x" + keys_proof.substr(1), keys_proof + "\n\n=", keys_proof.substr(0, 20) + " " + keys_proof.substr(20)}) {
        EXPECT_FALSE(verify("keys", mac)) << testing::PrintToString(mac);
    }
}

TEST_F(AuthProofTest, BindsRoleNonceAndKey) {
    std::string game_proof = tablet_proof(key, "game", nonce);
    EXPECT_TRUE(verify("game", game_proof));
    EXPECT_FALSE(verify("game", keys_proof));
    EXPECT_FALSE(verify("keys", game_proof));
    // Unlike the MAC, the role is compared as given: a trailing space or a different case fails.
    EXPECT_FALSE(verify("keys ", keys_proof));
    EXPECT_FALSE(verify("Keys", keys_proof));
    EXPECT_FALSE(verify_auth_proof(key, "keys", "AAAAAAAAAAAAAAAAAAAAAA", keys_proof));
    auto other_key = key;
    other_key[31] ^= 1;
    EXPECT_FALSE(verify_auth_proof(other_key, "keys", nonce, keys_proof));
    // The separator is part of the input: moving bytes across it changes the proof.
    EXPECT_FALSE(verify_auth_proof(key, "keys|" + nonce.substr(0, 1), nonce.substr(1), keys_proof));
}

}  // namespace
}  // namespace qorvex::server
