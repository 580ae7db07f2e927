/*
 * Checks the self-signed certificate and key that make_self_signed_certificate produces, and the
 * certificate_serial helper. The helpers parse the DER bytes into OpenSSL objects held by
 * unique_ptr with OpenSSL deleters, so each test only inspects fields and never frees by hand. The
 * tests pin the exact key layout and every certificate field, and show that only the key, and what
 * is derived from it, changes between calls.
 */
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/identity_cert.hpp"

namespace qorvex::lib {

namespace {

using Bytes = std::vector<std::uint8_t>;

// unique_ptr deleter, so a parsed certificate is released with X509_free when it leaves scope.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Both checks are EXPECT rather than ASSERT because gtest's ASSERT only works in functions
// returning void. The second check proves d2i_X509 used every byte, so trailing data after the
// certificate fails the test.
Cert parse(const Bytes& der) {
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(cert);
    EXPECT_EQ(p, der.data() + der.size());
    return cert;
}

// ASN.1 strings carry a length and need not end in NUL, so the text is built from the data pointer
// and length rather than read as a C string.
std::string text_of(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// On failure the error text is reported and an empty KeyAndCertificate is returned, so later size
// or parse checks fail instead of dereferencing an empty result.
KeyAndCertificate make() {
    auto made = make_self_signed_certificate();
    EXPECT_TRUE(made) << made.error().text;
    return made ? *made : KeyAndCertificate{};
}

}  // namespace

TEST(SelfSignedCertificate, PrivateKeyIsThe138BytePkcs8Form) {
    Bytes key = make().key_der;
    ASSERT_EQ(key.size(), 138u);
    // The first 36 bytes are the same for every key, because only the secret and the public point
    // vary.
    const Bytes head = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
                        0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                        0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 36), head);
    // Covers bytes 68 to 73. With a 138-byte key, byte 73 is also the first of the last 65 bytes,
    // the point compared with the certificate's key in the next test.
    const Bytes public_key = {0xA1, 0x44, 0x03, 0x42, 0x00, 0x04};
    EXPECT_EQ(Bytes(key.begin() + 68, key.begin() + 74), public_key);
}

TEST(SelfSignedCertificate, EveryFieldIsFixedButTheKey) {
    KeyAndCertificate made = make();
    Cert cert = parse(made.cert_der);
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    // the public key is the P-256 point that key.der carries
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
    char curve[32] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, curve, sizeof curve, nullptr), 1);
    EXPECT_STREQ(curve, "prime256v1");
    // The last 65 bytes of key.der are taken as the public point, so the certificate is tied to
    // the exact key written beside it.
    Bytes point(made.key_der.end() - 65, made.key_der.end());
    unsigned char* spki_point = nullptr;
    // The get1 call allocates the encoded point, and it is freed with OPENSSL_free once compared.
    std::size_t spki_len = EVP_PKEY_get1_encoded_public_key(pub, &spki_point);
    EXPECT_EQ(Bytes(spki_point, spki_point + spki_len), point);
    OPENSSL_free(spki_point);

    // serial: SHA-256 of the point, first 20 bytes, top bit cleared
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(point.data(), point.size(), digest);
    // Clearing the top bit keeps the serial a positive DER INTEGER. For example, a first digest
    // byte of 0xC3 becomes 0x43.
    digest[0] &= 0x7f;
    // BN_bin2bn reads the 20 bytes as an unsigned big-endian number. The BN_is_negative check
    // below then confirms the stored INTEGER was not encoded as negative.
    Bn expected(BN_bin2bn(digest, 20, nullptr));
    Bn serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    EXPECT_EQ(BN_cmp(serial.get(), expected.get()), 0);
    EXPECT_FALSE(BN_is_negative(serial.get()));

    // one common name, the same for subject and issuer
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Equal subject and issuer names, with one commonName entry, are what let the certificate name
    // itself as its own issuer.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);

    // RFC 5280: UTCTime before 2050, GeneralizedTime from 2050 on
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    // Both the string type and the exact text are checked, so the encoding rule above and the
    // fixed validity window are pinned together.
    EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
    EXPECT_EQ(text_of(not_before), "750101000000Z");
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(text_of(not_after), "40960101000000Z");

    // exactly one extension: a non-critical SAN with one dNSName
    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    // X509V3_EXT_d2i returns a newly decoded GENERAL_NAMES that this test owns and frees once the
    // name is read.
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(text_of(dns), "drevmoor-velket");
    GENERAL_NAMES_free(names);

    // Verifying with the certificate's own public key succeeds only if it signed itself.
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // self-signed
}

// The certificate differs too, since its key and its serial both come from the new point.
TEST(SelfSignedCertificate, EachCallDrawsANewKey) {
    KeyAndCertificate a = make();
    KeyAndCertificate b = make();
    EXPECT_NE(a.key_der, b.key_der);
    EXPECT_NE(a.cert_der, b.cert_der);
}

TEST(CertificateSerial, ClearsOnlyTheTopBit) {
    // look for points whose digest starts with the top bit set and with it clear
    bool seen_set = false, seen_clear = false;
    // Each candidate point is 65 copies of byte i. The loop stops once it has seen one digest with
    // the top bit set and one with it clear, and it checks the serial on every pass, so both
    // branches of the bit clearing are covered.
    for (std::uint8_t i = 0; !(seen_set && seen_clear); ++i) {
        Bytes point(65, i);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(point.data(), point.size(), digest);
        (digest[0] & 0x80 ? seen_set : seen_clear) = true;
        auto serial = certificate_serial(point);
        EXPECT_EQ(serial[0], digest[0] & 0x7f);
        // The three-argument std::equal reads serial.size() - 1 digest bytes, so this checks that
        // everything after the first byte is copied unchanged.
        EXPECT_TRUE(std::equal(serial.begin() + 1, serial.end(), digest + 1));
    }
}

}  // namespace qorvex::lib
