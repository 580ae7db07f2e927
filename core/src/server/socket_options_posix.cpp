/*
 * Sets the TCP options of the POSIX build through asio's set_option. Keep-alive failures are
 * swallowed, since the connection works without them, while the reuse-address failure goes back to
 * the listener's caller.
 */
#include "server/socket_options.hpp"

#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace qorvex::server {

namespace {

// One integer option at IPPROTO_TCP, in asio's settable-option form.
template <int Name>
class TcpInt {
public:
    // Gives asio the level, name, data and size it needs for one setsockopt of an int at
    // IPPROTO_TCP; Name is the option constant, fixed at compile time.
    explicit TcpInt(int value) : value_(value) {}
    template <class Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value_);
    }

private:
    int value_;
};

}  // namespace

void set_keep_alive(asio::ip::tcp::socket& socket, const KeepAlive& keep_alive) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    (void)keep_alive;  // where the system lacks the options below
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    socket.set_option(TcpInt<TCP_KEEPIDLE>(static_cast<int>(keep_alive.idle.count())), ignored);
    socket.set_option(TcpInt<TCP_KEEPINTVL>(static_cast<int>(keep_alive.interval.count())), ignored);
    socket.set_option(TcpInt<TCP_KEEPCNT>(keep_alive.probes), ignored);
#endif
#ifdef TCP_USER_TIMEOUT
    // With the defaults, 15 s + 5 s × 3 = 30 s, handed over as 30000 because TCP_USER_TIMEOUT
    // counts milliseconds.
    const auto limit = keep_alive.idle + keep_alive.interval * keep_alive.probes;
    socket.set_option(TcpInt<TCP_USER_TIMEOUT>(static_cast<int>(std::chrono::milliseconds(limit).count())), ignored);
#endif
}

std::error_code allow_bind_past_time_wait(asio::ip::tcp::acceptor& listener) {
    std::error_code ec;
    listener.set_option(asio::socket_base::reuse_address(true), ec);
    return ec;
}

}  // namespace qorvex::server
