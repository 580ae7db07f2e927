// The test kit itself: the tablet client against a small TLS server of the
// test's own, and the fake game service and black hole against plain TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "harness_process.hpp"
#include "server/auth_proof.hpp"
#include "support/fake_game_service.hpp"
#include "support/tablet_client.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;

// A self-signed P-256 certificate made in memory.
struct TestCert {
    // Both pointers are owned here and released in the destructor; the key is generated first
    // because the certificate is signed with it.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    TestCert() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // Version fields count from zero, so the value 2 selects an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The certificate is valid from now for 3600 seconds, one hour.
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kit"), -1, -1, 0);
        // Using the subject as the issuer makes the certificate self-signed; X509_sign with its
        // own key and SHA-256 then completes it.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // This is the pin a client is given: SHA-256 over the certificate's DER encoding. i2d_X509
    // allocates the buffer when handed a null pointer, so it is released with OPENSSL_free after
    // hashing.
    Fingerprint fingerprint() const {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        Fingerprint f = sha256_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        return f;
    }
};

// Accepts one connection, completes TLS on a blocking socket and runs the
// script on it; what the script returns is the server's verdict.
class OneShotTlsServer {
public:
    using Script = std::function<std::string(SSL*, int)>;

    // All setup runs in the constructor, so the port is known before any client connects, and the
    // accept task starts at once.
    OneShotTlsServer(const TestCert& cert, Script script) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert.cert);
        SSL_CTX_use_PrivateKey(ctx_, cert.key);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding loopback port 0 lets the kernel choose a free port; getsockname then writes the
        // chosen port back into addr, sized by len.
        socklen_t len = sizeof addr;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 4);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The script is moved into the task. The future yields its result, or a fixed string when
        // accept or the handshake fails.
        verdict_ = std::async(std::launch::async, [this, script = std::move(script)] {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            // When the destructor shuts down the listening socket before any client arrives,
            // accept returns an error here, so the task still ends.
            if (fd < 0) return std::string("accept failed");
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            std::string out = SSL_accept(ssl) == 1 ? script(ssl, fd) : std::string("handshake failed");
            // Clears OpenSSL's per-thread error queue, so errors left by the script or by a failed
            // handshake do not reach later OpenSSL calls on this thread.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return out;
        });
    }
    // The order matters. The listening socket is shut down first to wake a pending accept, the
    // task is awaited while ctx_ and listen_fd_ still exist, and only then are they released.
    ~OneShotTlsServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (verdict_.valid()) verdict_.wait();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    // This blocks until the script returns and can be called once; after get the future is no
    // longer valid, so the destructor's valid() check skips the wait.
    std::string verdict() { return verdict_.get(); }

private:
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::future<std::string> verdict_;
};

// The result of SSL_write is ignored; a short or failed write shows only in what the client reads.
void server_write(SSL* ssl, std::string_view s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }

// What the server's next read sees: data, the close alert, or a bare end.
std::string server_read_all(SSL* ssl) {
    std::string got;
    char buf[4096];
    for (;;) {
        // The loop runs until SSL_read stops returning data. SSL_ERROR_ZERO_RETURN means a
        // close_notify alert came; any other ending, such as a TCP end without the alert, gives
        // "|no-alert". For example, "bytes" followed by the alert yields "bytes|alert".
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int err = SSL_get_error(ssl, n);
        return got + (err == SSL_ERROR_ZERO_RETURN ? "|alert" : "|no-alert");
    }
}

// Both cases send two whole lines and then the fragment "part" with no newline. The client must
// hand back the fragment together with the ending: EndOfStream after an alert, Closed after a bare
// TCP end.
TEST(TabletClientTest, PinnedHandshakeReadsLinesAndTellsCleanEndFromDrop) {
    TestCert cert;
    struct Case {
        const char* name;
        bool server_sends_alert;
        ReadStatus expected_end;
        // After a bare end the TLS session is broken and no alert can follow.
        const char* server_sees;
    };
    for (const Case& c : {Case{"alert", true, ReadStatus::EndOfStream, "|alert"},
                          Case{"bare", false, ReadStatus::Closed, "|no-alert"}}) {
        SCOPED_TRACE(c.name);
        OneShotTlsServer server(cert, [&](SSL* ssl, int fd) {
            // In the bare case only SHUT_WR follows the write, so the client sees the TCP stream
            // end without any close_notify.
            server_write(ssl, "one\ntwo\npart");
            if (c.server_sends_alert) SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
            return server_read_all(ssl);
        });
        auto client = TabletClient::connect(server.port(), cert.fingerprint());
        ASSERT_TRUE(client) << client.error();
        auto& t = **client;
        EXPECT_EQ(t.read_line(2s).data, "one\n");
        EXPECT_EQ(t.read_line(2s).data, "two\n");
        auto end = t.read_line(2s);
        EXPECT_EQ(end.status, c.expected_end) << to_string(end.status) << " " << end.error;
        EXPECT_EQ(end.data, "part");
        // The ending sticks.
        EXPECT_EQ(t.read_line(100ms).status, c.expected_end);
        t.close_with_alert();
        EXPECT_EQ(server.verdict(), c.server_sees);
    }
}

TEST(TabletClientTest, WrongPinFailsTheHandshake) {
    TestCert cert;
    OneShotTlsServer server(cert, [](SSL*, int) { return std::string("handshake passed"); });
    Fingerprint wrong = cert.fingerprint();
    // Flipping one bit in the last byte of the 32-byte digest is enough to break the pin; the
    // client then aborts, and the server's SSL_accept fails.
    wrong[31] ^= 1;
    auto client = TabletClient::connect(server.port(), wrong);
    ASSERT_FALSE(client);
    EXPECT_EQ(server.verdict(), "handshake failed");
}

// The server holds back its write until the promise is set, so the first 100 ms read must time
// out. The later read must still return the whole line.
TEST(TabletClientTest, ReadTimesOutWithoutLosingLaterBytes) {
    TestCert cert;
    std::promise<void> go;
    OneShotTlsServer server(cert, [&](SSL* ssl, int) {
        go.get_future().wait();
        server_write(ssl, "late\n");
        return server_read_all(ssl);
    });
    auto client = TabletClient::connect(server.port(), cert.fingerprint());
    ASSERT_TRUE(client) << client.error();
    auto& t = **client;
    EXPECT_EQ(t.read_line(100ms).status, ReadStatus::Timeout);
    go.set_value();
    EXPECT_EQ(t.read_line(2s).data, "late\n");
    // drop ends the connection without a close alert, which the server reports as "|no-alert".
    t.drop();
    EXPECT_EQ(server.verdict(), "|no-alert");
}

// The server reads until the client's alert. send_raw followed by shutdown_send must deliver
// "bytes" and close_notify, yet leave the client's read side open for the reply and the server's
// own alert.
TEST(TabletClientTest, HalfCloseSendsTheAlertAndKeepsReading) {
    TestCert cert;
    OneShotTlsServer server(cert, [](SSL* ssl, int fd) {
        std::string got = server_read_all(ssl);
        server_write(ssl, "reply after " + got);
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        return got;
    });
    auto client = TabletClient::connect(server.port(), cert.fingerprint());
    ASSERT_TRUE(client) << client.error();
    auto& t = **client;
    ASSERT_TRUE(t.send_raw("bytes"));
    ASSERT_TRUE(t.shutdown_send());
    auto rest = t.read_to_end(2s);
    EXPECT_EQ(rest.status, ReadStatus::EndOfStream);
    // The server's got is "bytes|alert", so its reply reads "reply after bytes|alert". That suffix
    // comes from server_read_all, not from the client.
    EXPECT_EQ(rest.data, "reply after bytes|alert");
    EXPECT_EQ(server.verdict(), "bytes|alert");
}

// The other half-close order: the server ends its side first, and the tablet
// still sends before it closes its own.
TEST(TabletClientTest, SendsAfterThePeersAlert) {
    TestCert cert;
    // Only SSL_shutdown is called and the TCP side stays open, so the client sees EndOfStream from
    // the alert and can still write.
    OneShotTlsServer server(cert, [](SSL* ssl, int) {
        server_write(ssl, "bye");
        SSL_shutdown(ssl);
        return server_read_all(ssl);
    });
    auto client = TabletClient::connect(server.port(), cert.fingerprint());
    ASSERT_TRUE(client) << client.error();
    auto& t = **client;
    auto end = t.read_to_end(2s);
    EXPECT_EQ(end.status, ReadStatus::EndOfStream);
    EXPECT_EQ(end.data, "bye");
    ASSERT_TRUE(t.send_raw("late words"));
    t.close_with_alert();
    EXPECT_EQ(server.verdict(), "late words|alert");
}

TEST(TabletClientTest, ReadsHelloAndSendsTheProofOverItsNonce) {
    TestCert cert;
    PairKey key{};
    // The key bytes run 0, 1, 2 and so on up to the key's size, and the nonce is 22 'A'
    // characters. Together they fix the expected MAC below.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::string nonce(22, 'A');
    OneShotTlsServer server(cert, [&](SSL* ssl, int) {
        server_write(ssl, R"({"t":"hello","v":1,"velket":"0a1b2c3d","name":"PC","nonce":")" + nonce + "\"}\n");
        return server_read_all(ssl);
    });
    auto client = TabletClient::connect(server.port(), cert.fingerprint());
    ASSERT_TRUE(client) << client.error();
    auto& t = **client;
    auto hello = t.hello();
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->v, 1u);
    EXPECT_EQ(hello->velket, "0a1b2c3d");
    EXPECT_EQ(hello->name, "PC");
    // The device name holds a double quote, which must come out escaped as \" in the JSON line.
    ASSERT_TRUE(t.auth("keys", key, "Tab\"let", "VLKTAUTH"));
    t.close_with_alert();
    // Reference value from an independent HMAC-SHA256 over "VLKTAUTHkeys|" + nonce.
    EXPECT_EQ(server.verdict(),
              R"({"t":"auth","role":"keys","mac":"Nu-hVtt4v2Wxw7eIu5HU1sCrEY4X6sjpRDy0bLh5cnU","device":"Tab\"let"})"
              "\n|alert");
}

// The proof is bound to both role and nonce: the same MAC fails for role "keys" and for a nonce
// that differs only in its last character.
TEST(TabletClientTest, ProofPassesTheServicesCheckOnlyForItsRoleAndNonce) {
    PairKey key{};
    key[5] = 42;
    const std::string nonce = "0123456789abcdefghij-_";
    std::string mac = auth_proof(server::kAuthProofLabel, key, "game", nonce);
    EXPECT_TRUE(server::verify_auth_proof(key, "game", nonce, mac));
    EXPECT_FALSE(server::verify_auth_proof(key, "keys", nonce, mac));
    EXPECT_FALSE(server::verify_auth_proof(key, "game", "0123456789abcdefghij-A", mac));
}

TEST(FakeGameServiceTest, EchoSendsBackAndEndsWhenThePeerEnds) {
    auto game = FakeGameService::start(FakeGameService::Mode::Echo);
    ASSERT_TRUE(game) << game.error();
    // The connection is plain TCP, so no TLS alert exists and the end reads as Closed. Index 0 is
    // the first connection the fake service accepted.
    auto c = TabletClient::connect_tcp_only((*game)->port());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE((*c)->send_raw("ping"));
    EXPECT_EQ((*c)->read_exact(4, 2s).data, "ping");
    ASSERT_TRUE((*c)->shutdown_send());
    auto end = (*c)->read_to_end(2s);
    EXPECT_EQ(end.status, ReadStatus::Closed);
    EXPECT_TRUE((*game)->wait_peer_closed(0, 2s));
    EXPECT_EQ((*game)->received(0), "ping");
}

TEST(FakeGameServiceTest, CloseAfterSendingEndsItsSideFirstAndKeepsRecording) {
    // All 100,000 bytes must arrive before Closed. Afterwards the service still reads, so all 11
    // bytes of "still heard" are recorded.
    const std::string payload = FakeGameService::pattern(100'000);
    auto game = FakeGameService::start(FakeGameService::Mode::CloseAfterSending, payload);
    ASSERT_TRUE(game) << game.error();
    auto c = TabletClient::connect_tcp_only((*game)->port());
    ASSERT_TRUE(c) << c.error();
    auto all = (*c)->read_to_end(5s);
    EXPECT_EQ(all.status, ReadStatus::Closed);
    EXPECT_EQ(all.data, payload);
    ASSERT_TRUE((*c)->send_raw("still heard"));
    EXPECT_TRUE((*game)->wait_received(0, 11, 2s));
    EXPECT_EQ((*game)->received(0), "still heard");
}

TEST(FakeGameServiceTest, RecordSendsOnlyWhatTheTestAsks) {
    auto game = FakeGameService::start(FakeGameService::Mode::Record);
    ASSERT_TRUE(game) << game.error();
    auto c = TabletClient::connect_tcp_only((*game)->port());
    ASSERT_TRUE(c) << c.error();
    // Waiting here makes sure connection 0 is known to the service before the test sends to it or
    // asks about it.
    ASSERT_TRUE((*game)->wait_connections(1, 2s));
    ASSERT_TRUE((*c)->send_raw("abc"));
    EXPECT_TRUE((*game)->wait_received(0, 3, 2s));
    // Nothing comes back within 100 ms, because Record mode does not answer on its own.
    EXPECT_EQ((*c)->read_some(100ms).status, ReadStatus::Timeout);
    ASSERT_TRUE((*game)->send(0, "xyz"));
    ASSERT_TRUE((*game)->shutdown_send(0));
    auto end = (*c)->read_to_end(2s);
    EXPECT_EQ(end.data, "xyz");
    EXPECT_EQ(end.status, ReadStatus::Closed);
}

TEST(FakeGameServiceTest, ModeChangesApplyToLaterConnections) {
    auto game = FakeGameService::start(FakeGameService::Mode::Echo);
    ASSERT_TRUE(game) << game.error();
    (*game)->set_mode(FakeGameService::Mode::Discard);
    auto c = TabletClient::connect_tcp_only((*game)->port());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE((*c)->send_raw(FakeGameService::pattern(1 << 20)));
    EXPECT_TRUE((*game)->wait_received(0, 1 << 20, 5s));
    EXPECT_EQ((*game)->received(0), "");
    EXPECT_EQ((*c)->read_some(100ms).status, ReadStatus::Timeout);
}

TEST(HarnessProcessTest, StartFailureIsReportedAsAnError) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // A data folder below a regular file cannot be made.
    auto h = HarnessProcess::start(dir / "file" / "data");
    ASSERT_TRUE(h) << h.error();
    auto port = (*h)->wait_listening(20s);
    ASSERT_FALSE(port);
    EXPECT_FALSE(port.error().empty());
    EXPECT_EQ((*h)->quit(), 1) << (*h)->transcript();
}

TEST(BlackHoleTest, ConnectsNeitherSucceedNorFail) {
    auto hole = BlackHole::open();
    ASSERT_TRUE(hole) << hole.error();
    auto start = std::chrono::steady_clock::now();
    // The black hole lets the connect neither succeed nor fail, so the client's own 2500 ms
    // connect timeout ends the attempt; the 2400 ms floor allows for clock slack.
    auto c = TabletClient::connect_tcp_only((*hole)->port(), 2500ms);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "connect: timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
}

}  // namespace
}  // namespace qorvex::e2e
