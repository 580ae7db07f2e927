/*
 * Tests how host addresses that a tablet can reach are chosen. select_hosts filters
 * InterfaceAddress entries, ranks them, drops repeats and keeps at most four, while sort_hosts
 * reorders strings that are already chosen. The last tests read the real machine through
 * list_interface_addresses and host_addresses and, off Windows, compare the result with
 * getifaddrs.
 */
#ifndef _WIN32
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/hosts.hpp"

namespace qorvex::lib {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using A = InterfaceAddress;

// Copies the list into the vector that select_hosts takes.
std::vector<std::string> select(std::initializer_list<InterfaceAddress> list) {
    return select_hosts(std::vector<InterfaceAddress>(list));
}

}  // namespace

// Loopback, link-local, the all-zero address and non-IPv4 entries give nothing. A fifth argument
// of false marks an address as not preferred, and it is dropped too.
TEST(SelectHosts, SkipsAddressesNoTabletCanReach) {
    EXPECT_THAT(select({A::v4(127, 0, 0, 1), A::v4(169, 254, 10, 20), A::v4(0, 0, 0, 0), A::other_family()}),
                IsEmpty());
    // Not preferred: still tentative, or found to be a duplicate.
    EXPECT_THAT(select({A::v4(192, 168, 1, 20, false), A::other_family(), A::v4(10, 0, 0, 5)}),
                ElementsAre("10.0.0.5"));
    // Only 127/8 and 169.254/16 as a whole are cut, not their neighbours.
    EXPECT_THAT(select({A::v4(127, 255, 0, 1), A::v4(169, 253, 0, 1), A::v4(128, 0, 0, 1), A::v4(0, 0, 0, 1)}),
                ElementsAre("169.253.0.1", "128.0.0.1", "0.0.0.1"));
}

TEST(SelectHosts, OrdersHomeNetworkFirstThenPrivateThenOthersAndCutsToFour) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"public falls off as the fifth",
         {A::v4(10, 0, 0, 5), A::v4(203, 0, 113, 7), A::v4(192, 168, 1, 20), A::v4(172, 20, 0, 3),
          A::v4(192, 168, 56, 1)},
         {"192.168.1.20", "192.168.56.1", "10.0.0.5", "172.20.0.3"}},
        {"172.16/12 edges and CGNAT",
         {A::v4(172, 32, 0, 1), A::v4(100, 64, 0, 1), A::v4(172, 31, 255, 1), A::v4(172, 15, 0, 1),
          A::v4(172, 16, 0, 1)},
         {"172.31.255.1", "172.16.0.1", "172.32.0.1", "100.64.0.1"}},
        {"same address on two adapters once",
         {A::v4(192, 168, 1, 20), A::v4(8, 8, 8, 8), A::v4(192, 168, 1, 20), A::v4(8, 8, 8, 8)},
         {"192.168.1.20", "8.8.8.8"}},
        {"no leading zeros", {A::v4(10, 0, 10, 200)}, {"10.0.10.200"}},
        {"192.169 is public", {A::v4(192, 169, 0, 1), A::v4(10, 1, 1, 1)}, {"10.1.1.1", "192.169.0.1"}},
    };
    for (const auto& c : cases) EXPECT_THAT(select_hosts(c.in), ElementsAreArray(c.out)) << c.what;
}

TEST(SortHosts, MovesHomeNetworkAddressesFirstKeepingOrderWithinEachKind) {
    std::vector<std::string> hosts{"10.0.0.1", "192.168.2.1", "172.16.0.1", "192.168.1.1", "10.0.0.2"};
    // sort_hosts only lifts 192.168 addresses to the front; 10/8 and 172.16/12 stay interleaved in
    // their given order, unlike in select_hosts.
    sort_hosts(hosts);
    EXPECT_THAT(hosts, ElementsAre("192.168.2.1", "192.168.1.1", "10.0.0.1", "172.16.0.1", "10.0.0.2"));
}

TEST(HostAddresses, ReadsTheMachinesInterfaces) {
    // Every Linux machine, container or not, has its loopback interface up.
    const auto listed = list_interface_addresses();
    EXPECT_THAT(listed, ::testing::Contains(::testing::Field(
                            &InterfaceAddress::ipv4, std::optional(std::array<std::uint8_t, 4>{127, 0, 0, 1}))));
    const auto hosts = host_addresses();
    // host_addresses filters the same way, so loopback, which list_interface_addresses does
    // report, must be gone, and the count stays within kMaxHosts.
    EXPECT_LE(hosts.size(), kMaxHosts);
    for (const auto& h : hosts) EXPECT_FALSE(h.starts_with("127.")) << h;
}

#ifndef _WIN32
// The addresses are read by a cheaper call than getifaddrs; the two must list
// the same IPv4 addresses.
TEST(HostAddresses, ListsTheSameIpv4AddressesAsGetifaddrs) {
    std::vector<std::array<std::uint8_t, 4>> expected;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in in{};
        // Copying into a sockaddr_in avoids reading the generic sockaddr through the wrong type.
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        std::array<std::uint8_t, 4> bytes{};
        // s_addr is in network byte order, so its raw bytes are already in dotted order, the same
        // form as ipv4.
        std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
        expected.push_back(bytes);
    }
    // The list is freed before the ASSERTs below, which return from the test on failure, so it is
    // never leaked.
    freeifaddrs(list);
    std::vector<std::array<std::uint8_t, 4>> listed;
    for (const auto& address : list_interface_addresses()) {
        // On this path every entry must be IPv4 and preferred.
        ASSERT_TRUE(address.ipv4.has_value());
        EXPECT_TRUE(address.preferred);
        listed.push_back(*address.ipv4);
    }
    // Order is not compared but counts are, so a repeated address must appear equally often in
    // both lists.
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(expected));
}
#endif

}  // namespace qorvex::lib
