#pragma once
// Which connections have not proved their pairing key yet, by source, and
// which of them gives way to a newcomer.
//
// Anyone on the network can open connections; a tablet proves itself within
// a few milliseconds of its handshake. So a newcomer is never turned away for
// the sake of the strangers before it: beyond the limit of its own source it
// takes the place of that source's oldest unproven connection, and at the
// limit over all sources the place of the oldest one of the source that holds
// the most. A stranger can then only ever push out its own connections, or
// those of a source that holds more than it does.
//
// Pure bookkeeping; one mutex, held only inside the calls. The eviction itself
// is the caller's: admit hands back what to run, outside the lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace qorvex::server {

struct UnprovenLimits {
    // Per source: one IPv4 address, or one /64 of IPv6 (what one host or one
    // home network is usually given).
    std::size_t per_source = 8;
    // Over all sources, sized for memory.
    std::size_t total = 256;
};

// The source that an address counts toward: "192.168.1.20", "2001:db8:1:2::/64"
// (an IPv4 address mapped into IPv6 counts as that IPv4 address).
std::string source_of(const asio::ip::address& address);

class UnprovenTable {
public:
    using Id = std::uint64_t;
    // Ends one connection early. Called at most once, never under the lock.
    using Evict = std::function<void()>;

    struct Admission {
        Id id = 0;
        // The connection that gave way, to be ended by the caller; empty when
        // there was room.
        Evict evict;
    };

    // Enters a new connection of `source`, making room when `limits` are
    // reached. Limits of 0 are taken as 1: the newcomer always gets its place.
    Admission admit(std::string_view source, Evict on_evict, UnprovenLimits limits = {});

    // The connection proved its key or ended. False when it had been evicted
    // already (or never entered).
    bool leave(std::string_view source, Id id);

    std::size_t size() const;
    std::size_t count(std::string_view source) const;

private:
    // The oldest entry of a source comes first: ids only grow.
    using Entries = std::map<Id, Evict>;
    // Removes the oldest entry of `it` (the source stays, even when emptied),
    // giving back what ends it.
    Evict take_oldest(std::map<std::string, Entries, std::less<>>::iterator it);

    mutable std::mutex mutex_;
    std::map<std::string, Entries, std::less<>> sources_;
    std::size_t size_ = 0;
    Id next_id_ = 1;
};

}  // namespace qorvex::server
