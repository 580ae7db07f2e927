#pragma once
// What the listening socket needs before it is bound, beyond what asio does:
// it is not handed down to child processes, and no address-reuse option is
// set, so a port that another socket holds makes the bind fail. On Windows the
// port is also taken exclusively (SO_EXCLUSIVEADDRUSE): without it, another
// program could bind the same port with SO_REUSEADDR and take connections
// meant for the service. One version per system: listener_socket_posix.cpp
// and listener_socket_win.cpp.

#include <asio/ip/tcp.hpp>

#include "common/io_error.hpp"

namespace qorvex::lib {

IoResult<void> prepare_listener_socket(asio::ip::tcp::acceptor::native_handle_type socket);

}  // namespace qorvex::lib
