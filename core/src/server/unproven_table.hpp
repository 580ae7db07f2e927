#pragma once
// Which connections have not proved their pairing key yet, by source, and
// which of them gives way to a newcomer.
//
// Anyone on the network can open connections; a tablet sends its first bytes
// within a round trip of its connect and proves itself within a few more. So
// what decides who gives way is progress, not arrival:
// - A connection that has sent nothing gives way before one whose first bytes
//   arrived (in its handshake, or past hello); of equals, the oldest.
// - Beyond the limit of its own source, a newcomer takes the place of that
//   source's first connection in this order; at the limit over all sources,
//   the place of the first of the source that holds the most (of equals, the
//   one whose first has waited longest). A stranger can then only ever push
//   out its own connections, or those of a source that holds more than it.
// - A source's own newcomer never takes the place of a connection younger
//   than `settling`: the newcomer is turned away instead. A stranger that
//   renews its idle connections the moment they close would otherwise run
//   through its own places faster than a tablet beside it on the same
//   address can send its first bytes.
// - The last sources that proved a pairing key are not pushed out by another
//   source's newcomer; their own newcomers still push out their own.
// - Each source is admitted at most at a tablet's pace (a token bucket: a
//   burst, then a steady rate). The excess is turned away before any TLS
//   work; only admissions take a token, so a tablet behind a refused flood
//   does not pay for the refusals.
// A newcomer that is turned away never enters the table.
//
// Pure bookkeeping over the instants it is given; one mutex, held only inside
// the calls. The eviction itself is the caller's: admit hands back what to
// run, outside the lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "common/clock.hpp"

namespace qorvex::server {

struct UnprovenLimits {
    // Per source: one IPv4 address, or one /64 of IPv6 (what one host or one
    // home network is usually given).
    std::size_t per_source = 8;
    // Over all sources, sized for memory.
    std::size_t total = 256;
    // Within this of its accept a connection is not pushed out by a newcomer
    // of its own source: longer than a tablet on a slow network takes to
    // send its first bytes.
    Duration settling = std::chrono::milliseconds(250);
    // Admissions per source: this many at once, then `per_second`. A tablet
    // opens one connection and, when it fails, another a moment later.
    std::size_t burst = 20;
    double per_second = 20;
    // How many of the sources that proved a pairing key last are shielded
    // from other sources' newcomers.
    std::size_t shielded = 32;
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
        // 0 when the newcomer was turned away.
        Id id = 0;
        // The connection that gave way, to be ended by the caller; empty when
        // there was room (or nobody could give way).
        Evict evict;
        bool admitted() const { return id != 0; }
    };

    // Enters a new connection of `source`, accepted at `now`, making room
    // when `limits` are reached; or turns it away (see above). Limits of 0
    // are taken as 1.
    Admission admit(std::string_view source, Instant now, Evict on_evict, UnprovenLimits limits = {});

    // The connection's first bytes arrived: it gives way after those that
    // have sent nothing.
    void progressed(std::string_view source, Id id);

    // The connection ended. False when it had been evicted already (or never
    // entered).
    bool leave(std::string_view source, Id id);
    // The connection proved its key: it leaves, and its source is among the
    // last that proved.
    bool proved(std::string_view source, Id id, UnprovenLimits limits = {});

    std::size_t size() const;
    std::size_t count(std::string_view source) const;

private:
    struct Entry {
        Evict evict;
        Instant since;
        bool progressed = false;
    };
    // The oldest entry of a source comes first: ids only grow.
    using Entries = std::map<Id, Entry>;
    struct Source {
        Entries entries;
        bool shielded = false;
    };
    using Sources = std::map<std::string, Source, std::less<>>;
    struct Bucket {
        double tokens = 0;
        Instant last{};
    };

    // The entry of `source` that gives way first: the oldest that has sent
    // nothing, else the oldest. Null for an empty source.
    static Entries::iterator first_to_go(Entries& entries);
    // The source whose first_to_go gives way to a newcomer of `own` at the
    // limit over all sources; end() when every other source is shielded.
    Sources::iterator victim_source(Sources::iterator own);
    // Takes a token of `source`'s bucket; false when there is none.
    bool take_token(std::string_view source, Instant now, const UnprovenLimits& limits);
    void remember_proved(std::string_view source, std::size_t keep);
    // Takes an entry out, with its source once that is empty; the lock is held.
    bool remove(std::string_view source, Id id);

    mutable std::mutex mutex_;
    Sources sources_;
    std::size_t size_ = 0;
    Id next_id_ = 1;
    // Buckets that are not full; a full one is forgotten.
    std::map<std::string, Bucket, std::less<>> buckets_;
    std::size_t sweep_buckets_above_ = 1024;
    // The sources that proved last, by the order of their last proof.
    std::map<std::string, std::uint64_t, std::less<>> proved_;
    std::uint64_t proofs_ = 0;
};

}  // namespace qorvex::server
