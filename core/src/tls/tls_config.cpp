#include "tls/tls_config.hpp"

#include <span>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <asio/ssl/context.hpp>

#include "common/openssl_util.hpp"

namespace qorvex::tls {

namespace {

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr long kSessionCacheSize = 256;
constexpr std::size_t kTls13Tickets = 2;

using Ctx = Owned<SSL_CTX, SSL_CTX_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

std::unexpected<IoError> refuse(std::string_view text) {
    ERR_clear_error();
    return std::unexpected(IoError(ErrorKind::Other, std::string(text)));
}

bool supported_key(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "ED25519")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char curve[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &len) != 1) return false;
    std::string_view name(curve, len);
    return name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384";
}

// The whole of `der` must be the one PKCS#8 document: trailing bytes are a
// damaged file, not something to ignore.
PKey parse_key(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != der.data() + der.size()) return nullptr;
    PKey key(EVP_PKCS82PKEY(info.get()));
    if (!key || !supported_key(key.get())) return nullptr;
    return key;
}

Cert parse_certificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size() || X509_get0_pubkey(cert.get()) == nullptr) return nullptr;
    return cert;
}

}  // namespace

IoResult<TlsConfig> build_tls_config(const host::Identity& identity) {
    ERR_clear_error();
    Ctx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected(take_openssl_error("could not create the TLS configuration"));

    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(c, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1) {
        return std::unexpected(take_openssl_error("could not set the TLS versions, suites and groups"));
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Resumption from the server's own memory only: no ticket-encryption key
    // that would outlive the sessions. With SSL_OP_NO_TICKET, TLS 1.3 tickets
    // are session ids into this cache.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
    SSL_CTX_set_num_tickets(c, kTls13Tickets);
    // Tablets never renegotiate; a client-driven renegotiation would only
    // cost the service handshakes.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);

    auto key = parse_key(identity.key_der);
    if (!key) return refuse(kTlsBadKeyText);
    auto cert = parse_certificate(identity.cert_der);
    if (!cert) return refuse(kTlsBadCertificateText);
    // Checked here rather than left to SSL_CTX_use_PrivateKey, which only
    // compares a key with a certificate of the same key type.
    if (X509_check_private_key(cert.get(), key.get()) != 1) return refuse(kTlsKeyMismatchText);

    if (SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
        SSL_CTX_check_private_key(c) != 1) {
        return std::unexpected(take_openssl_error("the TLS library refused the certificate and key"));
    }

    try {
        auto config = std::make_shared<asio::ssl::context>(ctx.get());
        ctx.release();  // the context owns it now
        return config;
    } catch (const std::exception& e) {
        return std::unexpected(IoError(ErrorKind::Other, e.what()));
    }
}

}  // namespace qorvex::tls
