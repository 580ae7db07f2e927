#include "presser/presser.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/precise_sleeps.hpp"
#include "common/thread_name.hpp"

namespace qorvex::presser {

using keys::InputKey;

namespace {

// One pass over a key list, down or up: the pauses between its keys.
Duration pass_time(const std::vector<InputKey>& keys) {
    const auto gaps = static_cast<Duration::rep>(keys.empty() ? 0 : keys.size() - 1);
    return gaps * kKeyGap;
}

Duration command_gap(const std::vector<InputKey>& keys) { return keys.empty() ? Duration::zero() : kCommandGap; }

}  // namespace

Duration press_time(const std::vector<InputKey>& keys, std::uint8_t taps) {
    if (taps == 0) return Duration::zero();
    const Duration tap = 2 * pass_time(keys) + kDownUpGap;
    return command_gap(keys) + int{taps} * tap + (int{taps} - 1) * kDownUpGap;
}

Duration hold_time(const std::vector<InputKey>& keys) { return command_gap(keys) + pass_time(keys); }

Queued queue_press(const Presser& presser, std::uint64_t conn, std::vector<InputKey> keys, std::uint8_t taps) {
    taps = std::clamp<std::uint8_t>(taps, 1, 3);
    const Duration work = press_time(keys, taps);
    if (!presser.backlog->try_add(work)) return Queued::Busy;
    if (!presser.tx.send(PresserCommand::Press{std::move(keys), taps, conn})) presser.backlog->remove(work);
    return Queued::Yes;
}

Queued queue_hold(const Presser& presser, std::uint64_t conn, std::string action, std::vector<InputKey> keys) {
    if (active_holds(presser) > kMaxHolds) return Queued::Capped;
    const Duration work = hold_time(keys);
    if (!presser.backlog->try_add(work)) return Queued::Busy;
    if (!presser.tx.send(PresserCommand::Hold{std::move(action), std::move(keys), conn})) {
        presser.backlog->remove(work);
    }
    return Queued::Yes;
}

std::size_t active_holds(const Presser& presser) {
    if (!presser.held) return 0;
    std::lock_guard lock(presser.held->mutex);
    return presser.held->count;
}

// Announced before the send, so that the presser cannot take a press out of
// the channel after the release went in and still carry it out.
void queue_release_all(const Presser& presser) {
    presser.backlog->releasing_all();
    presser.tx.send(PresserCommand::ReleaseAll{});
}

void queue_release_connection(const Presser& presser, std::uint64_t conn) {
    presser.backlog->releasing_connection(conn);
    presser.tx.send(PresserCommand::ReleaseConnection{conn});
}

namespace {

struct ActiveHold {
    std::vector<InputKey> keys;
    Instant deadline;
};

using HoldId = std::pair<std::uint64_t, std::string>;  // (conn, action)

// The state of the presser thread; nothing else touches it.
class PresserState {
public:
    PresserState(platform::Platform& platform, Backlog& backlog, Clock& clock)
        : platform_(platform), backlog_(backlog), clock_(clock) {}

    bool holding() const { return !holds_.empty(); }
    std::size_t hold_count() const { return holds_.size(); }

    void carry_out(const PresserCommand& command) {
        std::visit([this](const auto& c) { run(c); }, command.value);
    }

    // Lets go of the holds past their deadline, or of all of them when the
    // game is no longer in front. The focus is asked once per wake-up.
    void expire() {
        if (holds_.empty()) return;
        const Instant now = clock_.now();
        const bool focused = platform_.game_focused();
        const char* reason = focused ? "10 s cap" : "game lost focus";
        std::vector<HoldId> due;
        for (const auto& [id, hold] : holds_) {
            if (!focused || hold.deadline <= now) due.push_back(id);
        }
        auto log = log::get("qorvex_core::presser");
        for (const auto& id : due) {
            auto node = holds_.extract(id);
            log->info("released {} ({})", id.second, reason);
            keys_up(node.mapped().keys);
        }
    }

    // The channel stayed empty until the receive deadline: a run of
    // dropped commands, if any, is over.
    void idle() { dropping_ = false; }

    void release_all() {
        auto holds = std::exchange(holds_, {});
        for (const auto& [id, hold] : holds) keys_up(hold.keys);
    }

private:
    void run(const PresserCommand::Press& c) {
        if (!still_wanted(c.conn, press_time(c.keys, c.taps))) return;
        for (std::uint8_t t = 0; t < c.taps; ++t) {
            if (t > 0) clock_.sleep_for(kDownUpGap);
            if (!keys_down(c.keys)) return;
            clock_.sleep_for(kDownUpGap);
            keys_up(c.keys);
        }
    }

    void run(const PresserCommand::Hold& c) {
        if (!still_wanted(c.conn, hold_time(c.keys))) return;
        HoldId id{c.conn, c.action};
        if (auto it = holds_.find(id); it != holds_.end()) {
            // A repeated hold only extends the time; its keys are already down.
            it->second.deadline = clock_.now() + kHoldCap;
            return;
        }
        if (!keys_down(c.keys)) return;
        holds_.emplace(std::move(id), ActiveHold{c.keys, clock_.now() + kHoldCap});
    }

    void run(const PresserCommand::Release& c) {
        auto node = holds_.extract(HoldId{c.conn, c.action});
        if (node) keys_up(node.mapped().keys);
    }

    void run(const PresserCommand::ReleaseConnection& c) {
        backlog_.released_connection(c.conn);
        auto first = holds_.lower_bound(HoldId{c.conn, std::string()});
        while (first != holds_.end() && first->first.first == c.conn) {
            auto node = holds_.extract(first++);
            keys_up(node.mapped().keys);
        }
    }

    void run(const PresserCommand::ReleaseAll&) {
        backlog_.released_all();
        release_all();
    }

    // Whether a press or hold that waited in the channel is still to be
    // carried out: no release sent after it covers it, and the game is in
    // front now, since whatever is in front gets the keys. A run of
    // commands dropped for the focus is logged once.
    bool still_wanted(std::uint64_t conn, Duration work) {
        if (!backlog_.take(conn, work)) return false;
        if (!platform_.game_focused()) {
            if (!dropping_) log::get("qorvex_core::presser")->info("dropped queued presses (game lost focus)");
            dropping_ = true;
            return false;
        }
        dropping_ = false;
        return true;
    }

    // The pause comes before every key but the first, also before a key whose
    // event is not sent, so a chord's timing never depends on what is held.
    // The first key waits until kCommandGap after the last key-up, whichever
    // command sent it. Whatever is in front gets the key, so the focus is
    // asked right before each key-down that goes out; when the game is no
    // longer in front, the keys this pass put down are let go and the answer
    // is false.
    bool keys_down(const std::vector<InputKey>& keys) {
        if (!keys.empty() && last_up_) {
            if (const Instant gap_end = *last_up_ + kCommandGap; clock_.now() < gap_end) clock_.sleep_until(gap_end);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) clock_.sleep_for(kKeyGap);
            const InputKey& key = keys[i];
            const bool goes_out = key.is_wheel() || !counts_.contains(key);
            if (goes_out && !platform_.game_focused()) {
                keys_up(std::span(keys).first(i));
                return false;
            }
            if (key.is_wheel()) {
                platform_.send_input(key, true);
                continue;
            }
            if (counts_[key]++ == 0) platform_.send_input(key, true);
        }
        return true;
    }

    // Key-ups always go out, whatever is in front, so that no key stays down.
    void keys_up(std::span<const InputKey> keys) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) clock_.sleep_for(kKeyGap);
            const InputKey& key = keys[keys.size() - 1 - i];
            if (key.is_wheel()) continue;
            auto it = counts_.find(key);
            if (it == counts_.end()) continue;
            if (--it->second == 0) {
                counts_.erase(it);
                platform_.send_input(key, false);
                last_up_ = clock_.now();
            }
        }
    }

    platform::Platform& platform_;
    Backlog& backlog_;
    Clock& clock_;
    // Commands are being dropped because the game is not in front.
    bool dropping_ = false;
    // When the last key-up went out; none before the first.
    std::optional<Instant> last_up_;
    // A key is here exactly while its down event went out and its up event
    // did not; the count is the number of reasons it is down.
    std::unordered_map<InputKey, std::uint32_t> counts_;
    // Ordered by (conn, action): one connection's holds lie together.
    std::map<HoldId, ActiveHold> holds_;
};

}  // namespace

void presser_loop(Receiver<PresserCommand> rx, std::shared_ptr<platform::Platform> platform,
                  std::shared_ptr<HeldCount> held, std::shared_ptr<Backlog> backlog, Clock& clock) {
    PresserState state(*platform, *backlog, clock);
    for (;;) {
        const Instant deadline = clock.now() + (state.holding() ? kWaitWhileHolding : kWaitIdle);
        auto command = rx.receive_until(deadline);
        if (!command && command.error() == RecvError::Closed) {
            state.release_all();
            return;
        }
        if (command) {
            state.carry_out(*command);
        } else {
            state.idle();
        }
        state.expire();
        std::lock_guard lock(held->mutex);
        held->count = state.hold_count();
    }
}

IoResult<Presser> spawn_presser(std::shared_ptr<platform::Platform> platform, Clock& clock) {
    auto [tx, rx] = make_channel<PresserCommand>(clock);
    auto held = std::make_shared<HeldCount>();
    auto backlog = std::make_shared<Backlog>();
    try {
        std::thread thread([rx = std::move(rx), platform = std::move(platform), held, backlog, &clock]() mutable {
            // The gaps between a chord's events are sleeps of this thread.
            use_precise_sleeps_on_this_thread();
            presser_loop(std::move(rx), std::move(platform), std::move(held), std::move(backlog), clock);
        });
        // Named from here so that the name is there as soon as we return. A
        // refused name changes nothing about the thread.
        set_thread_name(thread, "qorvex-presser");
        thread.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(IoError::from_error_code(e.code()));
    }
    return Presser{std::move(tx), std::move(held), std::move(backlog)};
}

}  // namespace qorvex::presser
