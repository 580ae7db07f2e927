#pragma once
// The TLS server configuration every tablet connection is accepted with: the
// PC's one self-signed certificate and its key, TLS 1.3 and 1.2 only, no
// client certificate (tablets prove themselves inside the connection), no
// ALPN. Built once at start; read-only and shared without a lock afterwards.

#include <memory>
#include <string_view>

#include "common/io_error.hpp"
#include "host/identity.hpp"

namespace asio::ssl {
class context;
}

namespace qorvex::tls {

using TlsConfig = std::shared_ptr<asio::ssl::context>;

// The three ways the identity's files can be refused; each names its cause,
// since the text reaches the user as the reason the service did not start.
inline constexpr std::string_view kTlsBadKeyText =
    "key.der does not hold a supported private key (PKCS#8 with RSA, ECDSA P-256 or P-384, or Ed25519)";
inline constexpr std::string_view kTlsBadCertificateText = "cert.der does not hold a well-formed X.509 certificate";
inline constexpr std::string_view kTlsKeyMismatchText =
    "the certificate in cert.der does not belong to the private key in key.der";

// Copies cert_der and key_der into a new server configuration. Errors are of
// kind Other: one of the three texts above, or OpenSSL's own description.
IoResult<TlsConfig> build_tls_config(const host::Identity& identity);

}  // namespace qorvex::tls
