#pragma once
// A small TLS tablet for the connection tests: OpenSSL over a non-blocking
// socket (to 127.0.0.1 unless told otherwise), every call bounded by a timeout. No certificate check:
// these tests are about what happens inside the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace qorvex::conn_test {

using Millis = std::chrono::milliseconds;

enum class End {
    Line,     // a whole line arrived
    Clean,    // the service sent the TLS close alert
    Dropped,  // the connection ended without the alert
    Timeout,  // nothing in time
};

struct Read {
    End end = End::Timeout;
    std::string text;  // the line with its LF
};

class TestTablet {
public:
    ~TestTablet();
    TestTablet(const TestTablet&) = delete;
    TestTablet& operator=(const TestTablet&) = delete;

    // The TCP connection only, from `source` when one is given (127.0.0.x on
    // loopback); nullptr when it cannot be made.
    static std::unique_ptr<TestTablet> connect_tcp(std::uint16_t port, const std::string& host = "127.0.0.1",
                                                   const std::string& source = {});
    // TCP and the TLS handshake; nullptr when either fails.
    static std::unique_ptr<TestTablet> connect(std::uint16_t port, Millis timeout = Millis(5000),
                                               const std::string& host = "127.0.0.1", const std::string& source = {});

    // The TLS handshake on a connect_tcp tablet.
    bool handshake(Millis timeout = Millis(5000));

    Read read_line(Millis timeout = Millis(5000));
    bool send(std::string_view bytes, Millis timeout = Millis(5000));
    // Plain bytes on the TCP socket, for what comes before TLS.
    bool send_plain(std::string_view bytes);

    // Reads the hello and keeps its nonce; false when it does not come.
    bool read_hello(Millis timeout = Millis(5000));
    const std::string& hello_line() const { return hello_; }
    const std::string& nonce() const { return nonce_; }
    // The auth line (with LF) for this connection's nonce.
    std::string auth_line(std::span<const std::uint8_t> key, std::string_view role, std::string_view device) const;

    void close_with_alert();
    void drop();

    std::uint16_t local_port() const { return local_port_; }
    std::string peer_text() const { return local_address_ + ":" + std::to_string(local_port_); }

private:
    TestTablet() = default;
    // Waits until the socket is ready for what OpenSSL asked for.
    bool wait(int ssl_error, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::uint16_t local_port_ = 0;
    std::string local_address_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::string hello_;
    std::string nonce_;
};

// The proof for a role and nonce, as a tablet computes it.
std::string proof(std::span<const std::uint8_t> key, std::string_view role, std::string_view nonce);

}  // namespace qorvex::conn_test
