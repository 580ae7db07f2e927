/*
 * Builds the PC's self-signed certificate. make_self_signed_certificate draws a P-256 key and
 * reads its uncompressed public point, from which certificate_serial derives the serial. It then
 * fills in the version, names, validity, public key and DNS alternative name, signs with SHA-256,
 * and returns the certificate and the PKCS#8 private key as DER. Each helper answers false at the
 * first OpenSSL failure, and the caller turns any failure into a single error through fail.
 */
#include "lib/identity_cert.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/openssl_util.hpp"

namespace qorvex::lib {

namespace {

// Subject and issuer; nothing reads it, it only tells a curious reader what
// kind of certificate this is.
constexpr const char* kCommonName = "Drevmoor Velket self-signed certificate";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Time = Owned<ASN1_TIME, ASN1_TIME_free>;
using Bn = Owned<BIGNUM, BN_free>;
using Int = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Every failure here ends in this, so the error carries `what` together with the error OpenSSL
// left behind.
std::unexpected<IoError> fail(std::string_view what) { return std::unexpected(take_openssl_error(what)); }

// RFC 5280 wants UTCTime up to 2049 and GeneralizedTime from 2050 on;
// ASN1_TIME_set_string_X509 picks the form by that rule.
bool set_validity(X509* cert) {
    Time not_before(ASN1_TIME_new());
    Time not_after(ASN1_TIME_new());
    return not_before && not_after && ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) == 1 &&
           ASN1_TIME_set_string_X509(not_after.get(), kNotAfter) == 1 &&
           X509_set1_notBefore(cert, not_before.get()) == 1 && X509_set1_notAfter(cert, not_after.get()) == 1;
}

bool set_names(X509* cert) {
    Name name(X509_NAME_new());
    if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) != 1) {
        return false;
    }
    // The one name serves as both subject and issuer, which is what makes the certificate
    // self-issued.
    return X509_set_subject_name(cert, name.get()) == 1 && X509_set_issuer_name(cert, name.get()) == 1;
}

bool add_dns_name(X509* cert) {
    Names names(GENERAL_NAMES_new());
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || entry == nullptr || text == nullptr) {
        GENERAL_NAME_free(entry);
        ASN1_IA5STRING_free(text);
        return false;
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);  // entry owns text now
    // After a successful push, names owns entry and Names frees it, text included; on a failed
    // push, entry is freed here and takes text with it.
    if (sk_GENERAL_NAME_push(names.get(), entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    // text is filled only now, through the pointer that entry still holds. The extension goes in
    // as non-critical (flag 0), encoded from names.
    return ASN1_STRING_set(text, kCertificateDnsName.data(), static_cast<int>(kCertificateDnsName.size())) == 1 &&
           X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool set_serial(X509* cert, std::span<const std::uint8_t> point) {
    auto serial = certificate_serial(point);
    // BN_bin2bn drops leading zero bytes, so a serial starting 0x00 gives a shorter INTEGER of the
    // same value.
    Bn number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number) return false;
    Int value(BN_to_ASN1_INTEGER(number.get(), nullptr));
    return value && X509_set_serialNumber(cert, value.get()) == 1;
}

// Encode allocates the output itself because out starts null. An empty vector stands for failure,
// which callers check.
template <typename T, auto Encode>
std::vector<std::uint8_t> to_der(const T* object) {
    unsigned char* out = nullptr;
    int len = Encode(object, &out);
    if (len <= 0) return {};
    std::vector<std::uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

}  // namespace

std::array<std::uint8_t, 20> certificate_serial(std::span<const std::uint8_t> public_point) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(public_point.data(), public_point.size(), digest);
    std::array<std::uint8_t, 20> serial{};
    std::copy_n(digest, serial.size(), serial.begin());
    // Only digest bytes 0 to 19 are used. For example, a first byte of 0xC3 becomes 0x43, so the
    // DER INTEGER never reads as negative.
    serial[0] &= 0x7f;
    return serial;
}

IoResult<KeyAndCertificate> make_self_signed_certificate() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail("could not make a P-256 key");

    // 65 bytes: the prefix 0x04, then 32 bytes of X and 32 of Y. The length and prefix checks turn
    // away any compressed form.
    std::uint8_t point[65];
    std::size_t point_len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                        &point_len) != 1 ||
        point_len != sizeof point || point[0] != 0x04) {
        return fail("could not read the public point of the new key");
    }

    Cert cert(X509_new());
    // Short-circuit order stops at the first failure, and the public key must be in place before
    // X509_sign.
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get(), point) ||
        !set_names(cert.get()) || !set_validity(cert.get()) || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        !add_dns_name(cert.get())) {
        return fail("could not build the certificate");
    }
    // X509_sign returns the signature's length, so zero or below means failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("could not sign the certificate");

    KeyAndCertificate made;
    made.cert_der = to_der<X509, i2d_X509>(cert.get());
    if (made.cert_der.empty()) return fail("could not encode the certificate");

    // The key is first wrapped as PKCS#8 and then encoded, giving the form key.der holds.
    Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
    if (!pkcs8) return fail("could not encode the private key");
    made.key_der = to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get());
    if (made.key_der.empty()) return fail("could not encode the private key");
    return made;
}

}  // namespace qorvex::lib
