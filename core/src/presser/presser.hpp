#pragma once
// The presser: the one thread that sends key, mouse-button and wheel events
// to the game. Others reach it through a Presser handle; it carries out their
// commands one after another, spacing a chord's events so the game sees each
// of them, counting every key it holds so a key shared by several chords goes
// down once and up once, and letting go of every hold after 10 s or as soon as
// the game is no longer in front. No key reaches another window: the game must
// be in front right before each key goes down, however long the command
// waited; a chord cut short that way lets go of what it put down and the rest
// of its command is dropped. A release overtakes the presses queued before it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/io_error.hpp"
#include "keys/input_key.hpp"
#include "platform/platform.hpp"
#include "presser/backlog.hpp"

namespace qorvex::presser {

// Between the keys of a chord, in both directions.
inline constexpr Duration kKeyGap = std::chrono::milliseconds(20);
// Between a chord going down and coming up, and between taps.
inline constexpr Duration kDownUpGap = std::chrono::milliseconds(50);
// At least this long between the last key-up of one command and the first
// key-down of the next: a game that reads the keyboard once a frame would
// otherwise take two presses of one key for one.
inline constexpr Duration kCommandGap = std::chrono::milliseconds(50);
// A hold lasts this long after its last Hold command.
inline constexpr Duration kHoldCap = std::chrono::seconds(10);
// How long the thread waits for a command while it holds keys, and while not.
inline constexpr Duration kWaitWhileHolding = std::chrono::milliseconds(100);
inline constexpr Duration kWaitIdle = std::chrono::seconds(1);
// queue_hold refuses once more holds than this are published.
inline constexpr std::size_t kMaxHolds = 7;

// One message to the presser thread. Key lists are in bind-text order:
// modifiers first, the main key last.
struct PresserCommand {
    // Press the chord and let go of it, taps times (a command with taps 0
    // does nothing; queue_press never sends one), for connection conn.
    struct Press {
        std::vector<keys::InputKey> keys;
        std::uint8_t taps = 1;
        std::uint64_t conn = 0;
    };
    // Press the chord and leave it down for (conn, action).
    struct Hold {
        std::string action;
        std::vector<keys::InputKey> keys;
        std::uint64_t conn = 0;
    };
    // Let go of the hold of (conn, action).
    struct Release {
        std::string action;
        std::uint64_t conn = 0;
    };
    // Let go of every hold of one connection.
    struct ReleaseConnection {
        std::uint64_t conn = 0;
    };
    // Let go of every hold.
    struct ReleaseAll {};

    using Variant = std::variant<Press, Hold, Release, ReleaseConnection, ReleaseAll>;

    PresserCommand(Press c) : value(std::move(c)) {}
    PresserCommand(Hold c) : value(std::move(c)) {}
    PresserCommand(Release c) : value(std::move(c)) {}
    PresserCommand(ReleaseConnection c) : value(std::move(c)) {}
    PresserCommand(ReleaseAll c) : value(c) {}

    Variant value;
};

// The number of holds as the presser thread last published it.
struct HeldCount {
    std::mutex mutex;
    std::size_t count = 0;
};

// The handle kept by the service. Release is sent straight through tx; a
// failed send (the thread has ended) is ignored. Presses, holds and the
// releases that must overtake them go through the queue_ functions, which
// keep backlog up to date.
struct Presser {
    Sender<PresserCommand> tx;
    std::shared_ptr<HeldCount> held;
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
};

// The presser time of one Press, at most: the gap after the command before
// it, then per tap the down pass, the down-to-up gap and the up pass, with a
// gap between taps. A key list never takes less than its gaps, whatever is
// held; an empty list waits for no gap after the command before it.
Duration press_time(const std::vector<keys::InputKey>& keys, std::uint8_t taps);
// The presser time of one Hold, at most: the gap after the command before it
// and its down pass.
Duration hold_time(const std::vector<keys::InputKey>& keys);

// What became of a press or hold handed to the presser.
enum class Queued : std::uint8_t {
    Yes,     // sent (also when the thread has ended and drops it)
    Busy,    // refused: about kMaxBacklog of presser time already waits
    Capped,  // refused by queue_hold: more than kMaxHolds holds are published
};

// Sends Press for connection conn with taps brought into 1..3, unless the
// presser is Busy.
Queued queue_press(const Presser& presser, std::uint64_t conn, std::vector<keys::InputKey> keys, std::uint8_t taps);

// Sends Hold, unless more than kMaxHolds holds are published (Capped) or the
// presser is Busy. Holds still waiting in the channel are not counted as
// published, so a burst can go past the limit.
Queued queue_hold(const Presser& presser, std::uint64_t conn, std::string action, std::vector<keys::InputKey> keys);

// The number of holds at the end of the presser's last cycle.
std::size_t active_holds(const Presser& presser);

// Sends ReleaseAll; the presses and holds still waiting ahead of it are
// dropped. Dropped if the thread has ended.
void queue_release_all(const Presser& presser);

// Sends ReleaseConnection for a connection that has ended; its presses and
// holds still waiting ahead of it are dropped. Dropped if the thread has
// ended.
void queue_release_connection(const Presser& presser, std::uint64_t conn);

// The body of the presser thread. Returns once every sender is gone, after
// letting go of every hold (without log lines). held and backlog are the
// handle's; clock must be the clock of rx's channel.
void presser_loop(Receiver<PresserCommand> rx, std::shared_ptr<platform::Platform> platform,
                  std::shared_ptr<HeldCount> held, std::shared_ptr<Backlog> backlog, Clock& clock = real_clock());

// Makes the command channel and the hold count, and starts presser_loop on a
// detached thread named "qorvex-presser". The error is the system's refusal to
// start the thread.
IoResult<Presser> spawn_presser(std::shared_ptr<platform::Platform> platform, Clock& clock = real_clock());

}  // namespace qorvex::presser
