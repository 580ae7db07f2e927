/*
 * A test client that talks to the service as a tablet would: plain TCP from `connect_tcp_only`, or
 * TLS on top from `connect`, which accepts the server only if its leaf certificate's SHA-256
 * equals the given pin. All reads go through `fill`, which appends one recv or SSL_read_ex worth
 * of bytes to `buf_` and latches the first ending in `ended_` and `end_error_`; the `read_`
 * methods cut lines, exact counts or everything out of `buf_`, and later calls report the same
 * ending. `hello` parses the greeting and keeps its nonce, which `auth` signs with HMAC-SHA256
 * into an auth line. The close methods produce distinct endings: TLS alert plus FIN, plain FIN, or
 * reset.
 */
#include "support/tablet_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/base64url.hpp"

namespace qorvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A write to a socket that the peer has closed must fail, not kill the test.
void ignore_sigpipe() {
    // call_once installs the handler a single time even when clients connect from several threads.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Clamps to 0..1'000'000 ms so the value fits poll's int timeout; a passed deadline gives 0, so
// poll only checks readiness.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for `events`; false when the deadline passes first.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    // Each retry after EINTR recomputes the time left, so interruptions never extend the deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the next call report the error
    }
}

// Empties OpenSSL's error queue, joining the entries with "; ", so the next call starts with an
// empty queue; returns an empty string when there were none.
std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// The SSL error code and errno are taken before draining the queue. A syscall error with an empty
// queue and errno 0 is reported as "connection closed", giving e.g. "read: ssl error N: connection
// closed".
std::string ssl_failure(SSL* ssl, int ret, const char* what) {
    int err = SSL_get_error(ssl, ret);
    int saved_errno = errno;
    std::string detail = openssl_errors();
    if (detail.empty() && err == SSL_ERROR_SYSCALL) {
        detail = saved_errno != 0 ? std::strerror(saved_errno) : "connection closed";
    }
    return fmt::format("{}: ssl error {}{}{}", what, err, detail.empty() ? "" : ": ", detail);
}

// The socket stays non-blocking after the connect, which is why every later read and write waits
// with poll. An empty `source` leaves the local address to the kernel; otherwise it is bound with
// port 0 first.
std::expected<int, std::string> tcp_connect(std::uint16_t port, Clock::time_point deadline, std::string_view source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Copied into a std::string because a string_view need not end in a null byte.
        if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return std::unexpected(fmt::format("bind {}: {}", source, std::strerror(errno)));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            std::string e = std::strerror(errno);
            ::close(fd);
            return std::unexpected("connect: " + e);
        }
        // wait_fd also returns true on a poll error; writability alone does not mean success, so
        // SO_ERROR is read to learn how the connect ended.
        if (!wait_fd(fd, POLLOUT, deadline)) {
            ::close(fd);
            return std::unexpected("connect: timed out");
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            ::close(fd);
            return std::unexpected(fmt::format("connect: {}", std::strerror(soerr)));
        }
    }
    return fd;
}

// Pins the leaf certificate: chain and names are not checked, only the SHA-256
// of the certificate the server presents.
int verify_pin(X509_STORE_CTX* store, void* arg) {
    // `arg` is the `pin` inside the client's Tls, registered in `connect`, so it lives as long as
    // the SSL context. Returning 0 with CERT_REJECTED makes the handshake fail; a digest whose
    // length differs from the pin is rejected too.
    const auto* pin = static_cast<const Fingerprint*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), md, &len) != 1 || len != pin->size() ||
        CRYPTO_memcmp(md, pin->data(), pin->size()) != 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

}  // namespace

// Returns "?" for a value outside the enum.
const char* to_string(ReadStatus s) {
    switch (s) {
        case ReadStatus::Data: return "data";
        case ReadStatus::EndOfStream: return "end of stream";
        case ReadStatus::Closed: return "closed";
        case ReadStatus::Timeout: return "timeout";
    }
    return "?";
}

// Owns the OpenSSL objects; the SSL is freed before the context it was made from.
struct TabletClient::Tls {
    Fingerprint pin{};
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

TabletClient::TabletClient() = default;

// Closes the socket without any TLS alert; the Tls objects are freed afterwards, when `tls_` is
// destroyed.
TabletClient::~TabletClient() { close_fd(); }

void TabletClient::close_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The local address and port are kept for `peer_text`; if getsockname fails they keep their
// defaults.
std::expected<std::unique_ptr<TabletClient>, std::string> TabletClient::connect_tcp_only(std::uint16_t port,
                                                                                         Millis timeout,
                                                                                         std::string_view source) {
    ignore_sigpipe();
    auto fd = tcp_connect(port, Clock::now() + timeout, source);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<TabletClient> c(new TabletClient());
    c->fd_ = *fd;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        c->local_port_ = ntohs(local.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) c->local_address_ = text;
    }
    return c;
}

std::expected<std::unique_ptr<TabletClient>, std::string> TabletClient::connect(std::uint16_t port,
                                                                                const Fingerprint& pin, Millis timeout,
                                                                                std::string_view source) {
    // Taken before the TCP connect, so the handshake below gets only what the connect left of
    // `timeout`.
    auto deadline = Clock::now() + timeout;
    auto c = connect_tcp_only(port, timeout, source);
    if (!c) return c;
    auto& client = **c;
    client.tls_ = std::make_unique<Tls>();
    Tls& tls = *client.tls_;
    tls.pin = pin;
    ERR_clear_error();
    tls.ctx = SSL_CTX_new(TLS_client_method());
    // Returning here destroys the client, which closes its socket.
    if (tls.ctx == nullptr) return std::unexpected("SSL_CTX_new: " + openssl_errors());
    SSL_CTX_set_min_proto_version(tls.ctx, TLS1_2_VERSION);
    // Whole socket reads rather than one per record header and body: the
    // bulk pipe benchmark reads through this client.
    SSL_CTX_set_read_ahead(tls.ctx, 1);
    // With a cert verify callback set, OpenSSL runs `verify_pin` instead of its chain and name
    // checks, so the pin alone decides.
    SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(tls.ctx, verify_pin, &tls.pin);
    tls.ssl = SSL_new(tls.ctx);
    if (tls.ssl == nullptr || SSL_set_fd(tls.ssl, client.fd_) != 1) {
        return std::unexpected("SSL_new: " + openssl_errors());
    }
    // Drives the handshake over the non-blocking socket: WANT_READ and WANT_WRITE wait on the
    // matching poll event. The error queue and errno are cleared first so that `ssl_failure`
    // reports only this attempt.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(tls.ssl);
        if (r == 1) break;
        int err = SSL_get_error(tls.ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(client.fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                return std::unexpected(std::string("handshake: timed out"));
            }
            continue;
        }
        return std::unexpected(ssl_failure(tls.ssl, r, "handshake"));
    }
    return c;
}

// Once `ended_` is set, later calls return it without touching the socket; a timeout is not
// latched, so the next call can try again. Plain TCP reports a FIN as Closed; under TLS only a
// close_notify gives EndOfStream and anything else gives Closed.
ReadStatus TabletClient::fill(Clock::time_point deadline) {
    if (ended_) return *ended_;
    if (fd_ < 0) {
        ended_ = ReadStatus::Closed;
        end_error_ = "closed by this side";
        return *ended_;
    }
    // Returns Data after the first successful read, so each call adds at most one chunk.
    char chunk[16384];
    for (;;) {
        if (!tls_) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                return ReadStatus::Data;
            }
            if (n == 0) {
                ended_ = ReadStatus::Closed;
                end_error_ = "connection closed";
                return *ended_;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_fd(fd_, POLLIN, deadline)) return ReadStatus::Timeout;
                continue;
            }
            ended_ = ReadStatus::Closed;
            end_error_ = std::strerror(errno);
            return *ended_;
        }
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        int r = SSL_read_ex(tls_->ssl, chunk, sizeof chunk, &got);
        if (r == 1) {
            buf_.append(chunk, got);
            return ReadStatus::Data;
        }
        int err = SSL_get_error(tls_->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return ReadStatus::Timeout;
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            ended_ = ReadStatus::EndOfStream;
            return *ended_;
        }
        ended_ = ReadStatus::Closed;
        end_error_ = ssl_failure(tls_->ssl, r, "read");
        return *ended_;
    }
}

// `searched` skips bytes already scanned: with `buf_` "ab", a fill adding "c\nd" finds the newline
// at 3, returns "abc\n" and leaves "d". On a timeout nothing is taken from `buf_`, so a partial
// line waits for the next call.
ReadResult TabletClient::read_line(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t searched = 0;
    for (;;) {
        auto nl = buf_.find('\n', searched);
        if (nl != std::string::npos) {
            ReadResult r{ReadStatus::Data, buf_.substr(0, nl + 1), {}};
            buf_.erase(0, nl + 1);
            return r;
        }
        searched = buf_.size();
        ReadStatus s = fill(deadline);
        if (s == ReadStatus::Data) continue;
        if (s == ReadStatus::Timeout) return {s, {}, {}};
        // The stream ended: a partial line is handed out with the ending.
        ReadResult r{s, std::move(buf_), end_error_};
        buf_.clear();
        return r;
    }
}

// Bytes already buffered are returned without reading; otherwise one fill decides.
ReadResult TabletClient::read_some(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    if (buf_.empty()) {
        ReadStatus s = fill(deadline);
        if (s != ReadStatus::Data) return {s, {}, s == ReadStatus::Timeout ? std::string() : end_error_};
    }
    ReadResult r{ReadStatus::Data, std::move(buf_), {}};
    buf_.clear();
    return r;
}

// Data only when n bytes arrived; on a timeout or ending, whatever was buffered is handed out and
// the buffer emptied.
ReadResult TabletClient::read_exact(std::size_t n, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (buf_.size() < n) {
        ReadStatus s = fill(deadline);
        if (s == ReadStatus::Data) continue;
        ReadResult r{s, std::move(buf_), s == ReadStatus::Timeout ? std::string() : end_error_};
        buf_.clear();
        return r;
    }
    ReadResult r{ReadStatus::Data, buf_.substr(0, n), {}};
    buf_.erase(0, n);
    return r;
}

// The loop exits only on a non-Data status, so the result is EndOfStream, Closed or Timeout, with
// all bytes read so far.
ReadResult TabletClient::read_to_end(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        ReadStatus s = fill(deadline);
        if (s == ReadStatus::Data) continue;
        ReadResult r{s, std::move(buf_), s == ReadStatus::Timeout ? std::string() : end_error_};
        buf_.clear();
        return r;
    }
}

// False when the socket is closed, the deadline passes or a write fails; part of `bytes` may
// already have been sent by then.
bool TabletClient::send_raw(std::string_view bytes, Millis timeout) {
    if (fd_ < 0) return false;
    auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (!tls_) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_fd(fd_, POLLOUT, deadline)) return false;
                continue;
            }
            return false;
        }
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        int r = SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &written);
        if (r == 1) {
            bytes.remove_prefix(written);
            continue;
        }
        int err = SSL_get_error(tls_->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
            continue;
        }
        // Clears the queue so this failure does not show up in a later `ssl_failure` message.
        ERR_clear_error();
        return false;
    }
    return true;
}

// Text and newline go to a single `send_raw` call.
bool TabletClient::send_line(std::string_view text, Millis timeout) {
    std::string line(text);
    line += '\n';
    return send_raw(line, timeout);
}

// Accepts only an object with `t` equal to "hello", strings `velket`, `name` and `nonce`, and an
// unsigned integer `v`; the nonce is kept for `auth`.
std::expected<Hello, std::string> TabletClient::hello(Millis timeout) {
    auto line = read_line(timeout);
    if (!line.ok()) {
        return std::unexpected(fmt::format("no hello: {} {}", to_string(line.status), line.error));
    }
    // With exceptions off a bad line yields a discarded value instead of throwing; the trailing
    // newline is plain whitespace to the parser.
    auto j = nlohmann::json::parse(line.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("hello is not a JSON object: " + line.data);
    auto text = [&](const char* k) -> const std::string* {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* t = text("t");
    const std::string* velket = text("velket");
    const std::string* name = text("name");
    const std::string* nonce = text("nonce");
    auto v = j.find("v");
    if (t == nullptr || *t != "hello" || velket == nullptr || name == nullptr || nonce == nullptr || v == j.end() ||
        !v->is_number_unsigned()) {
        return std::unexpected("not a hello frame: " + line.data);
    }
    Hello h{v->get<std::uint32_t>(), *velket, *name, *nonce};
    nonce_ = h.nonce;
    return h;
}

bool TabletClient::auth(std::string_view role, std::span<const std::uint8_t> key, std::string_view device,
                        std::string_view label) {
    // Signs the nonce stored by the last `hello`, so `hello` must come first.
    return send_raw(auth_line(label, key, role, nonce_, device));
}

std::string TabletClient::peer_text() const { return fmt::format("{}:{}", local_address_, local_port_); }

void TabletClient::close_with_alert() {
    if (fd_ < 0) return;
    // With TLS: close_notify and FIN, then up to a second of reading until the service ends its
    // side; plain TCP is just closed.
    if (tls_) {
        shutdown_send();
        // Wait a little for the service to close its side, so that unread
        // frames do not turn our close into a reset.
        if (!ended_) read_to_end(Millis(1000));
    }
    close_fd();
}

bool TabletClient::shutdown_send() {
    if (fd_ < 0) return false;
    auto deadline = Clock::now() + Millis(2000);
    if (tls_) {
        for (;;) {
            ERR_clear_error();
            int r = SSL_shutdown(tls_->ssl);
            // A failure other than WANT_WRITE, or WANT_WRITE past the 2 s deadline, returns false
            // without sending the TCP FIN.
            if (r >= 0) break;  // 0: our alert is out; 1: the peer's came too
            int err = SSL_get_error(tls_->ssl, r);
            if (err == SSL_ERROR_WANT_WRITE && wait_fd(fd_, POLLOUT, deadline)) continue;
            ERR_clear_error();
            return false;
        }
    }
    return ::shutdown(fd_, SHUT_WR) == 0;
}

void TabletClient::drop() {
    if (fd_ < 0) return;
    // Bytes left unread would turn the close into a reset; the drop under test
    // is the plain one, FIN without the TLS alert.
    char trash[16384];
    // MSG_DONTWAIT takes only bytes already arrived, below TLS; the loop ends on 0, EAGAIN or an
    // error.
    while (::recv(fd_, trash, sizeof trash, MSG_DONTWAIT) > 0) {
    }
    close_fd();
}

void TabletClient::reset() {
    if (fd_ < 0) return;
    // Linger on with a zero timeout makes close send an RST and discard unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_fd();
}

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der) {
    Fingerprint out{};
    unsigned int len = 0;
    // Digests the DER bytes, the same input X509_digest uses in `verify_pin`, so a pin from
    // cert.der matches the certificate the service presents.
    EVP_Digest(der.data(), der.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string auth_proof(std::string_view label, std::span<const std::uint8_t> key, std::string_view role,
                       std::string_view nonce) {
    // The input is label, role, "|", nonce, with no separator between label and role: label "L",
    // role "tablet", nonce "n1" give "Ltablet|n1". The HMAC-SHA256 of it is base64url-encoded.
    std::string input;
    input.reserve(label.size() + role.size() + 1 + nonce.size());
    input.append(label).append(role).append("|").append(nonce);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac.data(), &len);
    return base64url_encode(std::span<const std::uint8_t>(mac.data(), len));
}

std::string json_quote(std::string_view text) {
    // Gives a quoted, escaped JSON string; invalid UTF-8 is replaced instead of throwing.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string auth_line(std::string_view label, std::span<const std::uint8_t> key, std::string_view role,
                      std::string_view nonce, std::string_view device) {
    // One newline-terminated frame with fields in the order t, role, mac, device.
    return fmt::format(R"({{"t":"auth","role":{},"mac":{},"device":{}}})", json_quote(role),
                       json_quote(auth_proof(label, key, role, nonce)), json_quote(device)) +
           "\n";
}

std::expected<Pairing, std::string> read_pairing(const std::filesystem::path& data_dir) {
    // Reads the whole file as bytes; nullopt if it cannot be opened.
    auto slurp = [](const std::filesystem::path& p) -> std::optional<std::string> {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto identity = slurp(data_dir / "identity.json");
    if (!identity) return std::unexpected(std::string("cannot read identity.json"));
    auto j = nlohmann::json::parse(*identity, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("key") || !j["key"].is_string() || !j.contains("id") ||
        !j["id"].is_string()) {
        return std::unexpected("identity.json is not as expected: " + *identity);
    }
    auto key = base64url_decode(j["key"].get<std::string>());
    // The key must decode from base64url to exactly 32 bytes to fill `p.key`.
    if (!key || key->size() != 32) return std::unexpected(std::string("identity.json has a bad key"));
    auto cert = slurp(data_dir / "cert.der");
    if (!cert || cert->empty()) return std::unexpected(std::string("cannot read cert.der"));
    Pairing p;
    p.id = j["id"].get<std::string>();
    std::copy(key->begin(), key->end(), p.key.begin());
    p.fingerprint = sha256_fingerprint(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(cert->data()), cert->size()));
    return p;
}

}  // namespace qorvex::e2e
