#include <windows.h>
#include <winsock2.h>

#include "lib/listener_socket.hpp"

namespace qorvex::lib {

IoResult<void> prepare_listener_socket(asio::ip::tcp::acceptor::native_handle_type native) {
    const SOCKET socket = native;
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(IoError::from_os(static_cast<int>(GetLastError())));
    }
    const BOOL on = TRUE;
    if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return std::unexpected(IoError::from_os(WSAGetLastError()));
    }
    return {};
}

}  // namespace qorvex::lib
