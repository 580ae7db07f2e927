/*
 * Chooses the IPv4 addresses to offer from interface records. It drops non-preferred, non-IPv4 and
 * unreachable records, formats the rest as dotted text, puts private addresses ahead of the
 * others, removes repeated texts and cuts the list to kMaxHosts.
 */
#include "lib/hosts.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qorvex::lib {

namespace {

bool is_private(const std::array<std::uint8_t, 4>& a) {
    // The 172.16–172.31 range is tested on the second byte alone, the /12 block.
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool is_unreachable(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 127 || (a[0] == 169 && a[1] == 254) || a == std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

void add_once(std::vector<std::string>& group, std::string text) {
    // A linear search within one group. A text can never fall in both groups, because the group is
    // chosen from the same bytes the text is made of.
    if (std::find(group.begin(), group.end(), text) == group.end()) group.push_back(std::move(text));
}

}  // namespace

void sort_hosts(std::vector<std::string>& hosts) {
    std::stable_partition(hosts.begin(), hosts.end(), [](const std::string& h) { return h.starts_with("192.168."); });
}

std::vector<std::string> select_hosts(std::span<const InterfaceAddress> addresses) {
    std::vector<std::string> private_group;
    std::vector<std::string> other_group;
    for (const auto& address : addresses) {
        if (!address.preferred || !address.ipv4) continue;
        const auto& a = *address.ipv4;
        if (is_unreachable(a)) continue;
        auto text = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        add_once(is_private(a) ? private_group : other_group, std::move(text));
    }
    sort_hosts(private_group);
    // A 10.x address listed before a 192.168.x address ends up after it, the other addresses
    // follow all private ones, and the cut to kMaxHosts drops entries from the end.
    private_group.insert(private_group.end(), std::make_move_iterator(other_group.begin()),
                         std::make_move_iterator(other_group.end()));
    if (private_group.size() > kMaxHosts) private_group.resize(kMaxHosts);
    return private_group;
}

std::vector<std::string> host_addresses() { return select_hosts(list_interface_addresses()); }

}  // namespace qorvex::lib
