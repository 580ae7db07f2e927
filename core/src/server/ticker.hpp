#pragma once
// The status ticker: once a period it looks the game up (on the blocking
// pool when the lookup may block), stores what it found for press resolution
// and the key-watch reporter, probes the game's local service while a tablet
// is connected, refreshes the player's binds, and publishes a Status only when
// something in it changed, so "keys" connections send "status" on change and
// not every second. It is the only writer of the status watch and of the stored game.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/clock.hpp"
#include "platform/platform.hpp"
#include "server/state.hpp"

namespace qorvex::server {

struct TickerTiming {
    // The sleep after each cycle's work (not a fixed-rate timer).
    Duration period = std::chrono::seconds(1);
    // How long a probe of the game's service waits for the connection.
    Duration probe_limit = std::chrono::milliseconds(400);
};

// Probes run in the cycles whose tick number is divisible by this.
inline constexpr std::uint64_t kProbeEvery = 3;

class StatusTicker {
public:
    explicit StatusTicker(std::shared_ptr<ServerState> state, TickerTiming timing = {});

    // One cycle, without the sleep after it. Never fails.
    asio::awaitable<void> cycle();

    // Cycles run so far.
    std::uint64_t ticks() const { return ticks_; }

private:
    std::shared_ptr<ServerState> state_;
    TickerTiming timing_;
    std::uint64_t ticks_ = 0;
    bool service_ = false;
    std::optional<platform::GameProcess> game_;
    std::optional<std::filesystem::path> folder_;
};

// Cycles for ever, the first one at once. Ends only when cancelled.
asio::awaitable<void> run_status_ticker(std::shared_ptr<ServerState> state, TickerTiming timing = {});

// Starts run_status_ticker as a detached task with the default timing.
void spawn_status_ticker(const asio::any_io_executor& ex, std::shared_ptr<ServerState> state);

// Whether something accepts TCP connections on 127.0.0.1:port within limit.
// A connection made is closed at once without sending anything.
asio::awaitable<bool> probe_local_port(std::uint16_t port, Duration limit);

// The last name of a game folder as shown to tablets ("LIVE" for
// C:\Games\StarCitizen\LIVE), Windows separators understood on every system;
// "" for a drive or a root. Anything that is not valid text becomes U+FFFD.
std::string folder_name(const std::filesystem::path& folder);

}  // namespace qorvex::server
