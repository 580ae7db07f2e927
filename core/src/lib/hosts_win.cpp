// winsock2.h before the others, which rely on it.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "lib/hosts.hpp"

namespace qorvex::lib {

namespace {

constexpr ULONG kFirstBufferBytes = 15000;
// Adapters can appear between two calls; a list that outgrows its buffer
// this often in a row is given up like any other failure.
constexpr int kMaxCalls = 8;

}  // namespace

std::vector<InterfaceAddress> list_interface_addresses() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX;
    std::vector<InterfaceAddress> out;
    ULONG size = kFirstBufferBytes;
    // Zero-filled, in 8-byte units for the records' alignment.
    std::vector<std::uint64_t> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int call = 0; call < kMaxCalls && result == ERROR_BUFFER_OVERFLOW; ++call) {
        buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
        ULONG reported = size;
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &reported);
        if (result == ERROR_BUFFER_OVERFLOW) size = 2 * reported;
    }
    if (result != NO_ERROR) return out;

    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // Whether the adapter is up is not asked: a down adapter offers what
        // it still lists.
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr) continue;
            const bool preferred = unicast->DadState == IpDadStatePreferred;
            if (address->sa_family != AF_INET) {
                out.push_back(InterfaceAddress::other_family(preferred));
                continue;
            }
            sockaddr_in in{};
            std::memcpy(&in, address, sizeof in);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
            out.push_back({bytes, preferred});
        }
    }
    return out;
}

}  // namespace qorvex::lib
