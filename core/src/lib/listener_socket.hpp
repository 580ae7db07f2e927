#pragma once
// What the listening socket needs before it is bound, beyond what asio does:
// it is not handed down to child processes, and no address-reuse option is
// set, so a port that another socket holds makes the bind fail. On Windows the
// port is also taken exclusively (SO_EXCLUSIVEADDRUSE): without it, another
// program could bind the same port with SO_REUSEADDR and take connections
// meant for the service. One version per system: listener_socket_posix.cpp
// and listener_socket_win.cpp.

#include <cstdint>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "common/io_error.hpp"

namespace qorvex::lib {

IoResult<void> prepare_listener_socket(asio::ip::tcp::acceptor::native_handle_type socket);

// The error of a failed bind of the listener to `port`. A port that another
// socket holds is always of the kind "address in use": on Windows a holder
// with SO_EXCLUSIVEADDRUSE (another copy of the service, for one) makes the
// bind fail with WSAEACCES instead, which is then told apart from a real
// refusal for lack of permission by looking the port up among the system's
// TCP sockets.
IoError listener_bind_error(const std::error_code& error, std::uint16_t port);

#ifdef _WIN32
// The error of a bind that failed with the socket error `code`, given
// whether the port turned out to be held by another socket.
IoError bind_error_of(int code, bool port_held);
// Whether a TCP socket of this machine (IPv4 or IPv6) holds the local port,
// connections in TIME_WAIT aside.
bool tcp_port_held(std::uint16_t port);
#endif

}  // namespace qorvex::lib
