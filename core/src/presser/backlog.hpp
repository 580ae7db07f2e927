#pragma once
// What waits for the presser thread, as its senders and the thread itself
// both see it. The channel keeps commands strictly in order, so a release
// would otherwise wait behind every press queued before it, and those presses
// would go on reaching whatever window is in front long after the tablet or
// the player asked to stop. This record lets a release overtake them: it is
// announced here the moment it is sent, and the thread drops the presses and
// holds it takes out of the channel while a release that covers them is
// still on its way. It also bounds how much pressing may wait at all: in
// presser time, and in number, since a hold of one key takes no time.
//
// One mutex guards the whole record and is held only to read or change it,
// never across a send or a wait.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/clock.hpp"

namespace qorvex::presser {

// How much presser time the waiting presses and holds may take before more
// are refused.
inline constexpr Duration kMaxBacklog = std::chrono::seconds(1);
// How many presses and holds may wait at once, whatever their time.
inline constexpr std::size_t kMaxWaiting = 64;

class Backlog {
public:
    // Senders, before a press or hold enters the channel: counts its presser
    // time as waiting and answers true, or answers false (counting nothing)
    // when other work waits and this would take the total past kMaxBacklog,
    // or when kMaxWaiting commands wait already. A chord that alone takes
    // longer is accepted while nothing waits.
    bool try_add(Duration work);
    // Senders whose send failed (the thread has ended): uncounts it again.
    void remove(Duration work);

    // Senders, right before ReleaseAll or ReleaseConnection enters the
    // channel: from now on the presser drops every press and hold that it
    // takes out of the channel (of that connection) until it reaches the
    // release itself.
    void releasing_all();
    void releasing_connection(std::uint64_t conn);

    // The presser thread, for each press or hold it takes out of the channel:
    // no longer counts its work as waiting, and answers whether it still
    // stands, that is whether no release sent after it covers it.
    bool take(std::uint64_t conn, Duration work);

    // The presser thread, when it carries out ReleaseAll or
    // ReleaseConnection. A release that was sent straight through the
    // channel, without being announced, changes nothing here.
    void released_all();
    void released_connection(std::uint64_t conn);

    // The presser time that waiting presses and holds will take.
    Duration waiting() const;

private:
    void subtract(Duration work);  // with mutex_ held

    mutable std::mutex mutex_;
    Duration work_{};
    std::size_t commands_ = 0;
    std::size_t releases_all_ = 0;
    // Connections whose ReleaseConnection is still in the channel, each with
    // the number of them; an entry goes once its releases are carried out.
    std::unordered_map<std::uint64_t, std::size_t> releasing_;
};

}  // namespace qorvex::presser
