#pragma once
// The machine's IPv4 addresses that a tablet on the local network may use to
// reach the service, as the pairing URI lists them.
//
// The choice is a pure function over interface records (select_hosts); the
// system is asked only by list_interface_addresses, so a new platform needs a
// new source of records and nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorvex::lib {

// At most this many addresses go into the pairing URI: the QR code stays
// small enough to scan from a screen.
inline constexpr std::size_t kMaxHosts = 4;

// One unicast address of one network interface, in the order the system
// lists them.
struct InterfaceAddress {
    // The four bytes of an IPv4 address; empty for IPv6 and any other family.
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    // Whether duplicate-address detection has settled on the address. A
    // tentative or duplicate address may vanish again and is not offered.
    bool preferred = true;

    static InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool preferred = true) {
        return {std::array<std::uint8_t, 4>{a, b, c, d}, preferred};
    }
    static InterfaceAddress other_family(bool preferred = true) { return {std::nullopt, preferred}; }
};

// Puts every address beginning with "192.168." first; a stable partition, so
// each kind keeps its order. Home routers hand out 192.168.x.x, while 10.x and
// 172.16-31.x are more often VPN or virtual-machine adapters.
void sort_hosts(std::vector<std::string>& hosts);

// The addresses worth offering, in dotted decimal: preferred IPv4 addresses
// that are not loopback (127/8), link-local (169.254/16) or 0.0.0.0; the
// private ones (10/8, 172.16/12, 192.168/16) in sort_hosts order, then the
// rest in list order; each text once; at most kMaxHosts.
std::vector<std::string> select_hosts(std::span<const InterfaceAddress> addresses);

// The system's interface addresses in its own order; empty when they cannot
// be read. One version per system: SIOCGIFCONF in hosts_posix.cpp,
// GetAdaptersAddresses in hosts_win.cpp.
std::vector<InterfaceAddress> list_interface_addresses();

// select_hosts over list_interface_addresses.
std::vector<std::string> host_addresses();

}  // namespace qorvex::lib
