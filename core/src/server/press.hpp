#pragma once
// Press requests of a "keys" connection: each request line gets exactly one
// "ack". A press or hold is checked against the name limits, charged to the
// connection's rate bucket, refused while the game is not in front, and
// resolved through the player's own keybinds (the tablet's key text is the
// fallback for actions the player never rebound) before the presser gets it.
// The bucket limits requests, not the presser's time: a press or hold that
// would leave the presser with more than about a second of waiting work is
// answered "rate" as well.
//
// What a connection sends the presser is bounded by what it holds: an "up"
// reaches the presser only for an action that this connection holds, so a
// tablet cannot fill the presser's channel with releases of nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "keys/input_key.hpp"
#include "proto/messages.hpp"
#include "server/state.hpp"

namespace qorvex::server {

inline constexpr double kRateCapacity = 20.0;
inline constexpr double kRatePerSecond = 20.0;
inline constexpr std::size_t kMaxActionBytes = 96;
inline constexpr std::size_t kMaxKeyTextBytes = 64;

// One connection's allowance of presses. Owned by the connection's request
// reader alone, so it has no lock.
struct RateBucket {
    double tokens = kRateCapacity;
    Instant last{};

    // A full bucket stamped at now.
    static RateBucket full(Instant now) { return RateBucket{kRateCapacity, now}; }

    // Refills for the time since `last` (none when the clock reads earlier),
    // then spends one token if there is one. The refill is kept either way.
    bool take(Instant now);
};

// Most actions one connection is taken to hold at once: more than a burst of
// "down" requests can bring, far more than the presser lets be active.
inline constexpr std::size_t kMaxHeldActions = 32;

// What one connection has handed the presser. Owned by the connection's
// request reader alone, beside its rate bucket, so it has no lock.
class ConnectionHolds {
public:
    // A "down" of action was answered "ok": it is held until an "up" lets
    // go of it. Past kMaxHeldActions the action held longest without a new
    // "down" is no longer taken as held and is given back, to be released.
    std::optional<std::string> hold(std::string_view action);
    // An "up": whether action was held (it no longer is).
    bool let_go(std::string_view action);
    // A press or a hold went to the presser for this connection: its end
    // must let go of whatever of it is still held or waiting.
    void sent() { sent_ = true; }
    bool sent_anything() const { return sent_; }
    std::size_t size() const { return held_.size(); }

private:
    std::vector<std::string> held_;  // the most recent "down" last
    bool sent_ = false;
};

// The answer words of "ack".
enum class Answer : std::uint8_t { Ok, Rate, NoFocus, Unbound, NoKey, Bad, Capped };

// "ok", "rate", "nofocus", "unbound", "nokey", "bad", "capped".
std::string_view answer_word(Answer answer);

// What a press or hold resolves to.
struct Resolved {
    std::string text;                  // the bind text used
    std::vector<keys::InputKey> keys;  // never empty
    std::uint8_t taps = 1;             // 1..3 from the player's bind; 1 for the tablet's key text

    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// 1..96 bytes, each an ASCII letter, digit or '_'.
bool action_name_ok(std::string_view action);
// At most 64 bytes; empty is fine.
bool key_text_ok(std::string_view key);

// Rate, focus, game folder of the stored game process, the player's bind
// (else the tablet's key text), then the parse, in that order; the first
// refusal is the answer. A token spent stays spent whatever follows. Takes
// the game lock and then the binds lock, never both at once.
std::expected<Resolved, Answer> resolve_press(ServerState& state, std::string_view action, std::string_view key,
                                              RateBucket& bucket);

// The one answer to a request of connection `conn`, whose presses and holds
// so far `holds` keeps. Never fails.
proto::Down handle_press_request(ServerState& state, std::uint64_t conn, proto::Up request, RateBucket& bucket,
                                 ConnectionHolds& holds);

// An "ack"; an empty key is left out of the encoded line.
proto::Down make_ack(std::uint64_t seq, std::string_view word, std::string key = {});

}  // namespace qorvex::server
