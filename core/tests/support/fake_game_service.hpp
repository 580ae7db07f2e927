#pragma once
// Stand-ins for the game's local service on 127.0.0.1, for the game pipe
// tests: a real TCP server that echoes, records, or sends a fixed number of
// bytes and closes its side first; and a "black hole" port at which connects
// neither succeed nor fail.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorvex::e2e {

class FakeGameService {
public:
    enum class Mode {
        // Sends back every byte; when the peer ends its side, ends its own.
        Echo,
        // Keeps every byte; sends only what the test asks it to.
        Record,
        // Sends `payload` at once, then shuts down its sending side, and
        // goes on recording what the peer sends.
        CloseAfterSending,
        // Counts the bytes it receives and keeps none, for bulk traffic.
        Discard,
    };

    static std::expected<std::unique_ptr<FakeGameService>, std::string> start(Mode mode, std::string payload = {});
    ~FakeGameService();
    FakeGameService(const FakeGameService&) = delete;
    FakeGameService& operator=(const FakeGameService&) = delete;

    std::uint16_t port() const { return port_; }

    // The mode (and payload) of connections accepted from now on.
    void set_mode(Mode mode, std::string payload = {});

    // Connections accepted so far; they are numbered from 0 in accept order.
    std::size_t connections() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout) const;

    // Bytes received on connection i so far.
    std::string received(std::size_t i) const;
    // How many bytes connection i has received, in every mode.
    std::size_t received_count(std::size_t i) const;
    // Waits until connection i has received at least n bytes.
    bool wait_received(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until the peer of connection i has ended its sending side (or
    // the connection failed).
    bool wait_peer_closed(std::size_t i, std::chrono::milliseconds timeout) const;
    bool peer_closed(std::size_t i) const;
    // Whether the connection ended with a reset rather than a FIN.
    bool peer_reset(std::size_t i) const;

    bool send(std::size_t i, std::string_view bytes);
    bool shutdown_send(std::size_t i);

    // n bytes of a fixed, non-repeating-looking pattern, for payloads.
    static std::string pattern(std::size_t n, unsigned seed = 1);

private:
    struct Conn;
    FakeGameService() = default;
    void accept_loop();
    void serve(Conn& c, Mode mode, std::string payload);
    Conn* conn(std::size_t i) const;

    Mode mode_ = Mode::Echo;
    std::string payload_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> conns_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 whose listener has a full accept queue: the kernel
// drops new SYNs, so a connect to it neither succeeds nor fails for many
// seconds (the client retransmits its SYN). Nothing is ever accepted.
class BlackHole {
public:
    static std::expected<std::unique_ptr<BlackHole>, std::string> open();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    std::uint16_t port() const { return port_; }

private:
    BlackHole() = default;
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace qorvex::e2e
