#include <fcntl.h>

#include <cerrno>

#include "lib/listener_socket.hpp"

namespace qorvex::lib {

IoResult<void> prepare_listener_socket(asio::ip::tcp::acceptor::native_handle_type socket) {
    if (::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::from_os(errno));
    return {};
}

// Here a held port is always EADDRINUSE.
IoError listener_bind_error(const std::error_code& error, std::uint16_t) { return IoError::from_error_code(error); }

}  // namespace qorvex::lib
