/*
 * Tests the TLS context that build_tls_config makes from an identity, using real clients against a
 * live server. TlsServer runs its own io_context on a background thread, accepts on loopback, does
 * the server handshake with the config under test and appends each outcome to a mutex-guarded
 * list. The test thread then takes outcomes one by one, in arrival order, with next_outcome.
 * Clients are the openssl command line (s_client) or a raw OpenSSL client (resume) that counts the
 * sessions it is offered. The last tests read context settings directly and check the error text
 * given for each kind of bad certificate or key.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "lib/identity.hpp"
#include "lib/identity_cert.hpp"
#include "support/temp_dir.hpp"
#include "tls/tls_config.hpp"

namespace qorvex::lib {

using tls::build_tls_config;
using tls::kTlsBadCertificateText;
using tls::kTlsBadKeyText;
using tls::kTlsKeyMismatchText;
using tls::TlsConfig;

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
// Completion token that hands the error code back as the first tuple element instead of throwing,
// so each coroutine checks ec itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Accepts TLS on 127.0.0.1 with the configuration under test and notes how
// every handshake ended: "ok <version> alpn=<protocol>" or "refused: <why>".
class TlsServer {
public:
    // The accept loop is spawned before the thread starts, so io_.run() has work and does not
    // return at once. acceptor_ is already bound here because members are initialised in
    // declaration order.
    explicit TlsServer(TlsConfig config) : config_(std::move(config)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The accept loop never finishes on its own, so io_ must be stopped before the join or the
    // join would wait forever.
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }

    // The acceptor was bound to port 0, so this is the ephemeral port the system picked.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The outcome of the next handshake that was not yet taken.
    std::string next_outcome() {
        std::unique_lock lock(mutex_);
        // taken_ counts outcomes already handed out, so each is returned once, in arrival order.
        // After 20 seconds a fixed text is returned instead, so the test fails on its comparison
        // rather than hanging.
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return taken_ < outcomes_.size(); })) {
            return "no handshake seen";
        }
        return outcomes_[taken_++];
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Any accept error, including the cancellation at stop, ends the loop.
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            // Each connection gets its own coroutine, so a client that stays connected does not
            // hold up the next accept.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> tls(std::move(socket), *config_);
        // A failed handshake is recorded as "refused: " plus the error message, e.g. "refused: no
        // shared cipher", which the tests match by prefix.
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) {
            record("refused: " + ec.message());
            co_return;
        }
        const unsigned char* alpn = nullptr;
        unsigned alpn_len = 0;
        // When no protocol was selected, alpn stays null with length 0, so the outcome ends in a
        // bare "alpn=".
        SSL_get0_alpn_selected(tls.native_handle(), &alpn, &alpn_len);
        record(fmt::format("ok {} alpn={}", SSL_get_version(tls.native_handle()),
                           std::string(reinterpret_cast<const char*>(alpn), alpn_len)));
        // The buffer length of 6 leaves out the literal's terminating NUL, and resume() reads
        // exactly these 6 bytes.
        co_await asio::async_write(tls, asio::buffer("hello\n", 6), kTuple);
        char sink[256];
        // Reads until the client closes or fails, and only then shuts the connection down.
        for (;;) {
            auto [read_ec, n] = co_await tls.async_read_some(asio::buffer(sink), kTuple);
            if (read_ec) break;
        }
        // OpenSSL forgets the session of a connection that was not shut down
        co_await tls.async_shutdown(kTuple);
    }

    // Called on the server thread. It appends under the lock and wakes any next_outcome that is
    // waiting.
    void record(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    TlsConfig config_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outcomes_;
    std::size_t taken_ = 0;
};

// status is the client's exit code, or -1 when popen failed or the process did not exit normally.
struct ClientRun {
    int status;
    std::string output;
};

ClientRun s_client(std::uint16_t port, std::string_view args) {
    std::string command =
        fmt::format("openssl s_client -connect 127.0.0.1:{} -showcerts {} </dev/null 2>&1", port, args);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string base64(const Bytes& bytes) {
    // EVP_EncodeBlock writes 4 characters per 3-byte group, rounded up, plus a NUL, with no line
    // breaks. For 10 bytes that is 4*4+1 = 17. The resize to the returned count drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The base64 bodies of the PEM certificates in s_client's -showcerts output.
std::vector<std::string> presented_certificates(const std::string& output) {
    // Newlines are removed so a body compares directly with base64() of the DER. If an end marker
    // is missing, the body runs to the end of the output.
    std::vector<std::string> found;
    const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----";
    for (std::size_t at = output.find(begin); at != std::string::npos; at = output.find(begin, at)) {
        at += begin.size();
        std::size_t stop = output.find(end, at);
        std::string body;
        for (char c : output.substr(at, stop - at)) {
            if (c != '\n') body += c;
        }
        found.push_back(body);
    }
    return found;
}

class TlsConfigTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory and its own server. A failed ASSERT here ends the test
    // before any server is started.
    void SetUp() override {
        auto loaded = load_identity(dir_.path());
        ASSERT_TRUE(loaded) << loaded.error().text;
        identity_ = *loaded;
        auto config = build_tls_config(identity_);
        ASSERT_TRUE(config) << config.error().text;
        server_ = std::make_unique<TlsServer>(*config);
    }

    test::TempDir dir_;
    Identity identity_;
    std::unique_ptr<TlsServer> server_;
};

}  // namespace

TEST_F(TlsConfigTest, RealClientsCompleteOrAreRefused) {
    struct Case {
        const char* args;
        const char* server;  // the start of the server's outcome
        const char* client;  // a line the client prints, or ""
    };
    const Case cases[] = {
        {"-tls1_3", "ok TLSv1.3 alpn=", "Cipher is TLS_AES_256_GCM_SHA384"},
        {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "ok TLSv1.3", "Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        {"-tls1_3", "ok TLSv1.3", "Server Temp Key: X25519"},
        {"-tls1_3 -groups P-384", "ok TLSv1.3", "Server Temp Key: ECDH, secp384r1"},
        {"-tls1_3 -groups P-256", "ok TLSv1.3", "Server Temp Key: ECDH, prime256v1"},
        {"-tls1_3", "ok TLSv1.3", "No client certificate CA names sent"},
        {"-tls1_3 -alpn h2,http/1.1", "ok TLSv1.3 alpn=", "No ALPN negotiated"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256",
         "ok TLSv1.2 alpn=", "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "ok TLSv1.2", "Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ok TLSv1.2", "Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"-tls1_2 -alpn h2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ok TLSv1.2 alpn=", "No ALPN negotiated"},
        // refused: too old, no shared suite, no shared group
        // the client's security level is lowered so that it really offers the old versions
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "refused: unsupported protocol", ""},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", "refused: unsupported protocol", ""},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
         "refused: no shared cipher", ""},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", "refused: no shared cipher", ""},
        {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", "refused: no shared cipher", ""},
        {"-tls1_3 -groups P-521", "refused: no suitable key share", ""},
    };
    // A client exits with 0 exactly when the server's expected outcome starts with "ok". An empty
    // client line is always found, since find("") returns 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ClientRun run = s_client(server_->port(), c.args);
        // s_client has already exited, so this handshake's outcome is recorded or about to be, and
        // it is taken in order.
        std::string outcome = server_->next_outcome();
        EXPECT_TRUE(outcome.starts_with(c.server)) << outcome << "\n" << run.output;
        bool ok = std::string_view(c.server).starts_with("ok");
        EXPECT_EQ(run.status == 0, ok) << run.output;
        EXPECT_NE(run.output.find(c.client), std::string::npos) << run.output;
    }
}

// For both versions the server must present one certificate, the identity's own DER, with no
// chain.
TEST_F(TlsConfigTest, PresentsCertDerAloneInTheChain) {
    for (const char* args : {"-tls1_3", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"}) {
        SCOPED_TRACE(args);
        ClientRun run = s_client(server_->port(), args);
        EXPECT_EQ(server_->next_outcome().substr(0, 2), "ok");
        auto chain = presented_certificates(run.output);
        ASSERT_EQ(chain.size(), 1u) << run.output;
        EXPECT_EQ(chain[0], base64(identity_.cert_der));
    }
}

namespace {

// Result of one resume() call: sessions the server offered in round 0, and whether round 1 was
// resumed.
struct Resumption {
    std::size_t sessions_offered = 0;  // tickets (1.3) or the one session (1.2)
    bool resumed = false;
};

// A blocking connect on a throwaway context, which throws if it fails. release() detaches the
// descriptor, so the socket's destructor does not close it. The caller owns it and closes it after
// SSL_free.
int connect_tcp(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket.release();
}

// One full handshake that keeps every session the server offers, then a
// second connection that presents the first of them.
Resumption resume(std::uint16_t port, int version) {
    Resumption result;
    std::vector<SSL_SESSION*> sessions;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    // With NO_INTERNAL_STORE, OpenSSL passes each new session to the callback but keeps none
    // itself. The callback returns 1 and so holds the reference, which the free loop at the end
    // releases.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // The callback is a captureless lambda converted to a function pointer, so it reaches the
    // local vector through the context's app data.
    SSL_CTX_set_app_data(ctx, &sessions);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
        static_cast<std::vector<SSL_SESSION*>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->push_back(session);
        return 1;  // kept
    });
    for (int round = 0; round < 2; ++round) {
        SSL* ssl = SSL_new(ctx);
        int fd = connect_tcp(port);
        SSL_set_fd(ssl, fd);
        // Round 1 offers the first session from round 0. If there was none, it is a full handshake
        // and resumed stays false.
        if (round == 1 && !sessions.empty()) SSL_set_session(ssl, sessions.front());
        if (SSL_connect(ssl) == 1) {
            // the server writes after its tickets, so reading its line takes them in
            char line[6];
            int got = 0;
            while (got < 6) {
                int n = SSL_read(ssl, line + got, 6 - got);
                if (n <= 0) break;
                got += n;
            }
            // Only the round-0 count is kept; sessions offered in round 1 are collected and freed
            // but not counted.
            if (round == 0) result.sessions_offered = sessions.size();
            if (round == 1) result.resumed = SSL_session_reused(ssl) == 1;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
    for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
    SSL_CTX_free(ctx);
    // Clears leftover OpenSSL errors so they cannot show up in later checks such as
    // ERR_peek_error.
    ERR_clear_error();
    return result;
}

}  // namespace

TEST_F(TlsConfigTest, ResumesFromTheServersOwnCache) {
    Resumption tls13 = resume(server_->port(), TLS1_3_VERSION);
    EXPECT_EQ(server_->next_outcome().substr(0, 10), "ok TLSv1.3");
    EXPECT_EQ(server_->next_outcome().substr(0, 10), "ok TLSv1.3");
    EXPECT_EQ(tls13.sessions_offered, 2u);
    EXPECT_TRUE(tls13.resumed);

    Resumption tls12 = resume(server_->port(), TLS1_2_VERSION);
    EXPECT_EQ(server_->next_outcome().substr(0, 10), "ok TLSv1.2");
    EXPECT_EQ(server_->next_outcome().substr(0, 10), "ok TLSv1.2");
    EXPECT_EQ(tls12.sessions_offered, 1u);
    EXPECT_TRUE(tls12.resumed);
}

TEST(BuildTlsConfig, SessionsStayInTheServersMemory) {
    test::TempDir dir;
    auto identity = load_identity(dir.path());
    ASSERT_TRUE(identity);
    auto config = build_tls_config(*identity);
    ASSERT_TRUE(config);
    SSL_CTX* ctx = (*config)->native_handle();
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx), 256);
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx), 2u);
    // With tickets turned off, a resumed session has to be found in the server's cache of up to
    // 256 sessions.
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET, 0u);  // no encrypted tickets
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
}

namespace {

// curve is null for key types that take no parameter. The result is the key's PKCS#8 DER, and the
// OpenSSL objects are freed before returning.
Bytes pkcs8_of_new_key(const char* type, const char* curve) {
    EVP_PKEY* key =
        curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace

TEST(BuildTlsConfig, RefusesEachBadFileWithItsOwnReason) {
    test::TempDir dir;
    auto loaded = load_identity(dir.path());
    ASSERT_TRUE(loaded);
    const Identity good = *loaded;

    // A fixed pattern, byte i being i*37+11 truncated to 8 bits: i=0 gives 11, i=7 gives 270,
    // which becomes 14.
    Bytes random_key(138);
    for (std::size_t i = 0; i < random_key.size(); ++i) random_key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Bytes key_with_tail = good.key_der;
    key_with_tail.push_back(0);
    Bytes half_cert(good.cert_der.begin(), good.cert_der.begin() + good.cert_der.size() / 2);
    auto other = make_self_signed_certificate();
    ASSERT_TRUE(other);

    struct Case {
        const char* name;
        Bytes cert, key;
        std::string_view text;
    };
    const Case cases[] = {
        {"random bytes as key", good.cert_der, random_key, kTlsBadKeyText},
        {"empty key", good.cert_der, {}, kTlsBadKeyText},
        {"key with trailing byte", good.cert_der, key_with_tail, kTlsBadKeyText},
        {"P-521 key", good.cert_der, pkcs8_of_new_key("EC", "P-521"), kTlsBadKeyText},
        {"empty certificate", {}, good.key_der, kTlsBadCertificateText},
        {"truncated certificate", half_cert, good.key_der, kTlsBadCertificateText},
        {"the key as certificate", good.key_der, good.key_der, kTlsBadCertificateText},
        {"another P-256 key", good.cert_der, other->key_der, kTlsKeyMismatchText},
        {"another certificate", other->cert_der, good.key_der, kTlsKeyMismatchText},
        {"Ed25519 key", good.cert_der, pkcs8_of_new_key("ED25519", nullptr), kTlsKeyMismatchText},
        // both bad: the key is looked at first
        {"both bad", {}, random_key, kTlsBadKeyText},
    };
    // Each case swaps both files on a copy of the good identity. It expects kind Other, the exact
    // text and an empty OpenSSL error queue. The good pair must still build after all the
    // failures.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Identity identity = good;
        identity.cert_der = c.cert;
        identity.key_der = c.key;
        auto config = build_tls_config(identity);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().kind, ErrorKind::Other);
        EXPECT_EQ(config.error().text, c.text);
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue was left filled";
    }
    EXPECT_TRUE(build_tls_config(good));
}

}  // namespace qorvex::lib
