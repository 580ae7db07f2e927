#pragma once
// A connection's place among those that have not proved their pairing key
// yet (server/unproven_table.hpp), held from the accept until the proof is
// good or the connection ends.
//
// A newcomer may take the place of this connection. The accept loop runs on
// another worker than the connection, so the eviction is posted to the
// connection's own executor, where it makes the connection's pending deadline
// (handshake or first frame) fire at once; the connection then ends as at any
// deadline, on its own thread, and nothing of it is touched from outside.

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "common/clock.hpp"
#include "common/io_error.hpp"
#include "server/unproven_table.hpp"

namespace qorvex::server {

// What a connection that gave way to a newcomer ends with; the listener logs
// it as a refusal.
inline constexpr std::string_view kEvictedText = "too many connections";

class UnprovenPlace {
public:
    // Holds no place: a connection served outside the accept loop.
    UnprovenPlace() = default;
    // Takes a place in `table` for a connection from `peer`, accepted at
    // `now`, whose tasks run on `connection_executor`. Room is made as the
    // table decides; the connection that gave way, if any, is told on its own
    // executor. None when the table turned the newcomer away.
    static std::optional<UnprovenPlace> take(UnprovenTable& table, const asio::ip::address& peer,
                                             const asio::any_io_executor& connection_executor, Instant now,
                                             UnprovenLimits limits = {});
    UnprovenPlace(UnprovenPlace&& other) noexcept;
    UnprovenPlace& operator=(UnprovenPlace&&) = delete;
    ~UnprovenPlace() { give_back(); }

    // The connection's first bytes arrived: it now outlives those that have
    // sent nothing.
    void progressed();
    // The proof was good: the place is free for the next connection, and the
    // source is among those that proved last.
    void proved();
    bool is_proved() const { return proved_; }

    // Waits until `deadline`, or less when the connection is (or was already)
    // evicted. Only on the connection's executor.
    asio::awaitable<void> wait_until(Instant deadline);
    // Whether a newcomer took this place. Only on the connection's executor.
    bool evicted() const;

private:
    struct Signal;
    void give_back();

    UnprovenTable* table_ = nullptr;
    std::string source_;
    UnprovenTable::Id id_ = 0;
    UnprovenLimits limits_{};
    // Owned here alone: the table's eviction holds it weakly, so that it
    // (with its timer) always ends on the connection's executor.
    std::shared_ptr<Signal> signal_;
    bool proved_ = false;
};

// The error of a connection that gave way.
IoError evicted_error();

}  // namespace qorvex::server
