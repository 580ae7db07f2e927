#pragma once
// The PC's self-signed TLS certificate: a fresh ECDSA P-256 key and a
// certificate that is fixed in every field except what follows from the key,
// so tablets pin it by its SHA-256 fingerprint rather than by any name.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"

namespace qorvex::lib {

// The one DNS name the certificate carries; it names the program, not the PC.
inline constexpr std::string_view kCertificateDnsName = "drevmoor-velket";

struct KeyAndCertificate {
    std::vector<std::uint8_t> cert_der;  // the X.509 certificate, DER
    std::vector<std::uint8_t> key_der;   // its private key, PKCS#8 DER (138 bytes)
};

// Draws a P-256 key from the operating system's random source and signs the
// certificate with it: version 3, serial from the public point, validity
// 1975-01-01 to 4096-01-01 UTC, one non-critical subject alternative name
// (kCertificateDnsName) and no other extension. Fails with kind Other and
// OpenSSL's description.
IoResult<KeyAndCertificate> make_self_signed_certificate();

// The serial number for a public key: the first 20 bytes of the SHA-256 of its
// 65-byte uncompressed point, top bit cleared so the INTEGER is positive.
std::array<std::uint8_t, 20> certificate_serial(std::span<const std::uint8_t> public_point);

}  // namespace qorvex::lib
