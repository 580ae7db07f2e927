#pragma once
// A test tablet: talks to the running service as the companion app does, over
// TLS on 127.0.0.1, with the server certificate pinned by its SHA-256
// fingerprint. Every call blocks for at most the timeout it is given.
//
// The TLS layer is driven directly through OpenSSL on a non-blocking socket
// rather than through asio's stream: the half-close tests need to send the
// close alert and keep reading, which asio's shutdown cannot do (it waits for
// the peer's alert and throws application data away).
//
// One client belongs to one thread at a time; different clients are
// independent of each other.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvex::e2e {

using Fingerprint = std::array<std::uint8_t, 32>;
using PairKey = std::array<std::uint8_t, 32>;
using Millis = std::chrono::milliseconds;

// How a read ended. A line (or bytes) was read; the peer sent the TLS close
// alert (a clean end); the connection ended without the alert (FIN or reset,
// or a TLS error); nothing arrived in time.
enum class ReadStatus { Data, EndOfStream, Closed, Timeout };

const char* to_string(ReadStatus s);

struct ReadResult {
    ReadStatus status = ReadStatus::Timeout;
    // The line with its LF (read_line), or the bytes (read_some / read_exact /
    // read_to_end: what arrived before the end, whatever the status).
    std::string data;
    // What the TLS layer or the socket said when the status is Closed.
    std::string error;

    bool ok() const { return status == ReadStatus::Data; }
};

// The service's first frame.
struct Hello {
    std::uint32_t v = 0;
    std::string velket;
    std::string name;
    std::string nonce;
};

// What a tablet learns from pairing, here read straight from the data folder.
struct Pairing {
    std::string id;
    PairKey key{};
    Fingerprint fingerprint{};
};

// Reads identity.json ("key", base64url of 32 bytes) and cert.der (whose
// SHA-256 is the pinned fingerprint) from a data folder.
std::expected<Pairing, std::string> read_pairing(const std::filesystem::path& data_dir);

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der);

// The proof of an auth frame: HMAC-SHA256 keyed with the pairing key over
// label + role + "|" + nonce, base64url without padding.
std::string auth_proof(std::string_view label, std::span<const std::uint8_t> key, std::string_view role,
                       std::string_view nonce);

// The auth frame with its LF, for tests that send more bytes behind it in the
// same write.
std::string auth_line(std::string_view label, std::span<const std::uint8_t> key, std::string_view role,
                      std::string_view nonce, std::string_view device);

// A JSON string literal of a text, for building request lines.
std::string json_quote(std::string_view text);

class TabletClient {
public:
    ~TabletClient();
    TabletClient(const TabletClient&) = delete;
    TabletClient& operator=(const TabletClient&) = delete;

    // TCP connect and TLS handshake. Fails when the connection is refused or
    // closed, the handshake does not finish in time, or the server's leaf
    // certificate does not hash to `pin`. From `source` (an address of this
    // machine, such as 127.0.0.7) when one is given.
    static std::expected<std::unique_ptr<TabletClient>, std::string> connect(std::uint16_t port, const Fingerprint& pin,
                                                                             Millis timeout = Millis(5000),
                                                                             std::string_view source = {});

    // Opens only the TCP connection, for tests of what happens before TLS.
    static std::expected<std::unique_ptr<TabletClient>, std::string> connect_tcp_only(std::uint16_t port,
                                                                                      Millis timeout = Millis(5000),
                                                                                      std::string_view source = {});

    // Reads up to and including the next LF.
    ReadResult read_line(Millis timeout);
    // Whatever has arrived (at least one byte), or how the stream ended.
    ReadResult read_some(Millis timeout);
    // Exactly n bytes, unless the stream ends or time runs out first.
    ReadResult read_exact(std::size_t n, Millis timeout);
    // Everything up to the end of the stream.
    ReadResult read_to_end(Millis timeout);

    // Writes all bytes; false when the connection is gone or time runs out.
    bool send_raw(std::string_view bytes, Millis timeout = Millis(5000));
    // Writes the text followed by LF.
    bool send_line(std::string_view text, Millis timeout = Millis(5000));

    // Reads and checks the "hello" frame.
    std::expected<Hello, std::string> hello(Millis timeout = Millis(5000));
    // Sends the auth frame for the nonce of the last hello.
    bool auth(std::string_view role, std::span<const std::uint8_t> key, std::string_view device,
              std::string_view label);
    const std::string& nonce() const { return nonce_; }

    // The TLS close alert, then the socket is closed.
    void close_with_alert();
    // The socket is closed without the alert (the peer sees FIN).
    void drop();
    // The socket is closed with a reset (SO_LINGER 0).
    void reset();
    // Half-close: the TLS close alert, then a TCP shutdown of the sending side;
    // reading goes on.
    bool shutdown_send();

    bool is_open() const { return fd_ >= 0; }
    // This side's port, which the service's log lines show as the peer's.
    std::uint16_t local_port() const { return local_port_; }
    // "<local address>:<local port>", as the service writes the peer address.
    std::string peer_text() const;

private:
    struct Tls;
    TabletClient();

    // One read from TLS into buf_; Data when bytes were added.
    ReadStatus fill(std::chrono::steady_clock::time_point deadline);
    void close_fd();

    int fd_ = -1;
    std::uint16_t local_port_ = 0;
    std::string local_address_ = "127.0.0.1";
    std::unique_ptr<Tls> tls_;
    std::string buf_;
    // Set once the stream has ended; later reads give the same outcome.
    std::optional<ReadStatus> ended_;
    std::string end_error_;
    std::string nonce_;
};

}  // namespace qorvex::e2e
