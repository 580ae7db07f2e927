#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/hosts.hpp"

namespace qorvex::lib {

namespace {

// Closes the socket that the question goes through.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The status page reads the addresses once a second. SIOCGIFCONF on a UDP
// socket answers in one call with the IPv4 addresses alone, each interface's
// in order, where getifaddrs asks the kernel twice over netlink for every
// link and address of every family: a tenth of the cost for the same list.
std::vector<InterfaceAddress> list_interface_addresses() {
    std::vector<InterfaceAddress> out;
    const Socket sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return out;
    // A full buffer may have cut the list short: ask again with a larger one,
    // a bounded number of times.
    std::vector<ifreq> requests(16);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ifconf conf{};
        conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
        conf.ifc_req = requests.data();
        if (::ioctl(sock.fd, SIOCGIFCONF, &conf) != 0) return out;
        const auto used = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
        if (used == requests.size()) {
            requests.resize(requests.size() * 4);
            continue;
        }
        for (std::size_t i = 0; i < used; ++i) {
            const sockaddr& address = requests[i].ifr_addr;
            // Only IPv4 is ever offered, and only IPv4 is listed.
            if (address.sa_family != AF_INET) continue;
            // Linux runs no duplicate-address detection for IPv4, so an
            // address that is listed is in use.
            sockaddr_in in{};
            std::memcpy(&in, &address, sizeof in);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
            out.push_back({bytes, true});
        }
        return out;
    }
    return out;
}

}  // namespace qorvex::lib
