#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "lib/hosts.hpp"

namespace qorvex::lib {

std::vector<InterfaceAddress> list_interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only IPv4 is ever offered, so other families are not even recorded.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            // Linux runs no duplicate-address detection for IPv4, so an
            // address that is listed is in use.
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
            out.push_back({bytes, true});
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace qorvex::lib
