// In this order: iphlpapi.h declares the IPv6 table only after ws2ipdef.h.
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <vector>

#include <asio/error.hpp>

#include "lib/listener_socket.hpp"

namespace qorvex::lib {

namespace {

// One of the system's TCP tables, read whole; empty when it cannot be read.
template <typename Table, typename Read>
std::vector<std::uint64_t> read_table(Read read) {
    ULONG size = 0;
    std::vector<std::uint64_t> buffer;
    // The table may grow between the two calls: a few tries.
    for (int tries = 0; tries < 4; ++tries) {
        const ULONG result = read(buffer.empty() ? nullptr : reinterpret_cast<Table*>(buffer.data()), &size);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
    }
    return {};
}

bool holds(DWORD state, DWORD local_port, std::uint16_t port) {
    return ntohs(static_cast<u_short>(local_port)) == port && state != MIB_TCP_STATE_TIME_WAIT &&
           state != MIB_TCP_STATE_CLOSED;
}

}  // namespace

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

bool tcp_port_held(std::uint16_t port) {
    const auto v4 =
        read_table<MIB_TCPTABLE>([](MIB_TCPTABLE* table, ULONG* size) { return GetTcpTable(table, size, FALSE); });
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            if (holds(table->table[i].dwState, table->table[i].dwLocalPort, port)) return true;
        }
    }
    // A dual-stack IPv6 socket on the port keeps IPv4 binds out as well.
    const auto v6 =
        read_table<MIB_TCP6TABLE>([](MIB_TCP6TABLE* table, ULONG* size) { return GetTcp6Table(table, size, FALSE); });
    if (!v6.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            if (holds(static_cast<DWORD>(table->table[i].State), table->table[i].dwLocalPort, port)) return true;
        }
    }
    return false;
}

IoError bind_error_of(int code, bool port_held) {
    // Windows answers WSAEACCES, not WSAEADDRINUSE, when the holder took the
    // port with SO_EXCLUSIVEADDRUSE (as the service itself does).
    if (code == WSAEACCES && port_held) return IoError::from_os(WSAEADDRINUSE);
    return IoError::from_os(code);
}

IoError listener_bind_error(const std::error_code& error, std::uint16_t port) {
    const bool system = error.category() == asio::system_category() || error.category() == std::system_category();
    if (!system || error.value() != WSAEACCES) return IoError::from_error_code(error);
    return bind_error_of(error.value(), tcp_port_held(port));
}

}  // namespace qorvex::lib
