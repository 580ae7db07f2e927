#include "server/socket_options.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace qorvex::server {

// Windows takes the idle time and the interval in one call; the number of
// probes is the system's own (10 since Windows Vista), so a vanished tablet
// ends after idle + 10 intervals instead of idle + probes intervals.
void set_keep_alive(asio::ip::tcp::socket& socket, const KeepAlive& keep_alive) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(keep_alive.idle).count());
    values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(keep_alive.interval).count());
    DWORD returned = 0;
    // A refusal leaves the system's default keep-alive times: no error.
    ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
}

// On Windows address reuse would let another program take the port: the
// listener keeps its exclusive bind.
std::error_code allow_bind_past_time_wait(asio::ip::tcp::acceptor&) { return {}; }

}  // namespace qorvex::server
