/*
 * Provides a TLS client for connection tests, built from OpenSSL on a non-blocking IPv4 socket.
 * connect_tcp opens the TCP link, optionally from a chosen source address, and records the local
 * address and port. handshake then runs the client side with no certificate check. read_line and
 * send drive SSL_read and SSL_write and fall back to wait's poll until a per-call deadline. The
 * expected order is connect_tcp, optionally send_plain, then handshake, read_hello, and send of
 * auth_line, whose mac proof builds from the nonce read_hello kept.
 */
#include "conn/test_tablet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "common/base64url.hpp"
#include "server/auth_proof.hpp"

namespace qorvex::conn_test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// OpenSSL writes to the socket with plain write(): a service that has closed
// the connection must fail the write, not kill the test with SIGPIPE.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

// The HMAC-SHA256 input is kAuthProofLabel followed by role, '|' and nonce; for role "keys" and
// nonce "n1" that is the label then "keys|n1". HMAC sets mac_len to 32 for SHA-256, and only those
// bytes are base64url-encoded.
std::string proof(std::span<const std::uint8_t> key, std::string_view role, std::string_view nonce) {
    std::string input(server::kAuthProofLabel);
    input += role;
    input += '|';
    input += nonce;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &mac_len);
    return base64url_encode(std::span<const std::uint8_t>(mac, mac_len));
}

// SSL_free comes before SSL_CTX_free because the SSL object was made from that context. The close
// is skipped when drop or close_with_alert already set fd_ to -1.
TestTablet::~TestTablet() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TestTablet> TestTablet::connect_tcp(std::uint16_t port, const std::string& host,
                                                    const std::string& source) {
    // The constructor is private, so make_unique cannot reach it. On each early nullptr return,
    // t's destructor closes the socket already opened.
    std::unique_ptr<TestTablet> t(new TestTablet);
    t->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t->fd_ < 0) return nullptr;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return nullptr;
        if (::bind(t->fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return nullptr;
    if (::connect(t->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(t->fd_, reinterpret_cast<sockaddr*>(&local), &len);
    t->local_port_ = ntohs(local.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    t->local_address_ = text;
    ::fcntl(t->fd_, F_SETFL, ::fcntl(t->fd_, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(t->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return t;
}

std::unique_ptr<TestTablet> TestTablet::connect(std::uint16_t port, Millis timeout, const std::string& host,
                                                const std::string& source) {
    auto t = connect_tcp(port, host, source);
    if (!t || !t->handshake(timeout)) return nullptr;
    return t;
}

// Time left is truncated to whole milliseconds: with 0.4 ms left it is 0, and wait gives up
// without polling. poll also reports ready on error or hangup, so the caller's next SSL call
// reports a broken connection.
bool TestTablet::wait(int ssl_error, SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

bool TestTablet::handshake(Millis timeout) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // One deadline covers the whole handshake, however many rounds SSL_connect needs.
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // SSL_get_error reads the thread's error queue: what a failed
        // handshake of another tablet left there must not count here.
        ERR_clear_error();
        const int r = SSL_connect(ssl_);
        if (r == 1) return true;
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        if (!wait(e, deadline)) return false;
    }
}

// A line already in buffer_ is returned before any read, since one SSL_read can carry several
// lines: with buffer_ "a\nb" the call returns "a\n" and keeps "b". On Clean, Dropped or Timeout a
// partial line stays in buffer_.
Read TestTablet::read_line(Millis timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            Read r{End::Line, buffer_.substr(0, lf + 1)};
            buffer_.erase(0, lf + 1);
            return r;
        }
        char chunk[4096];
        ERR_clear_error();
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN) return {End::Clean, {}};
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return {End::Dropped, {}};
        if (!wait(e, deadline)) return {End::Timeout, {}};
    }
}

// An empty view returns true without writing. On WANT_READ or WANT_WRITE, bytes is unchanged, so
// the retry repeats the same buffer and length, as OpenSSL requires for a non-blocking SSL_write.
bool TestTablet::send(std::string_view bytes, Millis timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!bytes.empty()) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        if (!wait(e, deadline)) return false;
    }
    return true;
}

// This is a single send with no retry: on the non-blocking socket, a short write or EAGAIN gives
// false.
bool TestTablet::send_plain(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Parsing with exceptions off turns bad JSON into a discarded value, which is_object rejects. A
// hello without a nonce still succeeds and leaves nonce_ empty.
bool TestTablet::read_hello(Millis timeout) {
    Read r = read_line(timeout);
    if (r.end != End::Line) return false;
    auto json = nlohmann::json::parse(r.text, nullptr, false);
    if (!json.is_object() || json.value("t", "") != "hello") return false;
    hello_ = r.text;
    nonce_ = json.value("nonce", "");
    return true;
}

std::string TestTablet::auth_line(std::span<const std::uint8_t> key, std::string_view role,
                                  std::string_view device) const {
    // This uses nonce_ from read_hello, so read_hello must come first. nlohmann::json keeps keys
    // sorted, so the line reads {"device":…,"mac":…,"role":…,"t":"auth"} when a device is given.
    nlohmann::json auth = {{"t", "auth"}, {"role", role}, {"mac", proof(key, role, nonce_)}};
    if (!device.empty()) auth["device"] = device;
    return auth.dump() + "\n";
}

// SSL_shutdown runs once and sends the close alert without waiting for the service's reply. ssl_
// stays allocated until the destructor.
void TestTablet::close_with_alert() {
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// This ends the TCP connection without any TLS alert, unlike close_with_alert.
void TestTablet::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace qorvex::conn_test
