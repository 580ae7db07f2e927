#include "server/pip_reporter.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "binds/actionmaps.hpp"
#include "binds/binds_cache.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "keys/bind_text.hpp"
#include "keys/key_names.hpp"

namespace qorvex::server {

namespace {

bool contains(std::span<const keys::InputKey> keys, const keys::InputKey& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One row of the table with the player's bind applied; none when the row is
// left out of the watch.
std::optional<PipBind> make_pip_bind(const PipDefault& row, const binds::BindsMap& map) {
    std::string_view text = row.bind;
    const std::optional<binds::BindEntry> entry = binds::find_bind(map, row.action);
    if (entry) {
        if (!entry->input) return std::nullopt;  // the player cleared the bind
        text = *entry->input;
    }
    auto parsed = keys::parse_combo(text);
    if (!parsed) return std::nullopt;
    std::vector<keys::InputKey> combo = std::move(*parsed);
    // The keyboard watch never sees a wheel step, and a step has no duration.
    if (combo.back().is_wheel()) return std::nullopt;
    const keys::InputKey key = combo.back();
    combo.pop_back();
    keys::sort_keys(combo);
    return PipBind{std::move(combo), key, std::string(row.action), row.trigger};
}

void add_sorted(std::vector<keys::InputKey>& set, const keys::InputKey& key) {
    auto it = std::lower_bound(set.begin(), set.end(), key, keys::key_less);
    if (it == set.end() || *it != key) set.insert(it, key);
}

void remove_key(std::vector<keys::InputKey>& set, const keys::InputKey& key) { std::erase(set, key); }

void rebuild(ServerState& state, PipReporterState& reporter, platform::WatchedKeys& watched, Clock& clock) {
    reporter.set_binds(build_binds_snapshot(state), clock.now());
    watched.replace(build_watched_set(reporter.binds));
}

}  // namespace

void PipReporterState::set_binds(std::vector<PipBind> next, Instant at) {
    binds = std::move(next);
    built_at = at;
    modifiers.clear();
    for (const auto& key : keys::modifier_keys()) {
        const bool main_key =
            std::any_of(binds.begin(), binds.end(), [&](const PipBind& bind) { return bind.key == key; });
        if (!main_key) modifiers.push_back(key);
    }
    // A modifier that became a main key must not stay counted as held.
    std::erase_if(mods_down, [&](const keys::InputKey& key) { return !contains(modifiers, key); });
}

std::vector<PipBind> build_binds_snapshot(ServerState& state) {
    // game_folder() takes the game lock only to copy the path, so the two
    // locks are never held together.
    const std::optional<std::filesystem::path> folder = state.game_folder();
    std::vector<PipBind> result;
    std::lock_guard lock(state.binds_mutex);
    const binds::BindsMap& map = binds::read_actionmaps(state.binds, folder);
    for (const PipDefault& row : DEFAULT_BINDS) {
        if (auto bind = make_pip_bind(row, map)) result.push_back(std::move(*bind));
    }
    return result;
}

std::unordered_set<keys::InputKey> build_watched_set(std::span<const PipBind> binds) {
    std::unordered_set<keys::InputKey> set;
    for (const auto& bind : binds) set.insert(bind.key);
    for (const auto& key : keys::modifier_keys()) set.insert(key);
    return set;
}

std::optional<std::string_view> match_pip_bind(std::span<const PipBind> binds, const keys::InputKey& key,
                                               std::span<const keys::InputKey> mods, PipTrigger trigger) {
    for (const auto& bind : binds) {
        if (bind.key == key && bind.trigger == trigger && std::ranges::equal(bind.mods, mods)) {
            return std::string_view(bind.action);
        }
    }
    return std::nullopt;
}

std::vector<std::string> flush_long_presses(PipReporterState& reporter, Instant t) {
    std::vector<std::string> due;
    for (auto& [key, press] : reporter.pending) {
        if (press.fired || t < press.at || t - press.at < kLongPress) continue;
        if (auto action = match_pip_bind(reporter.binds, key, press.mods, PipTrigger::LongPress)) {
            due.emplace_back(*action);
        }
        press.fired = true;
    }
    return due;
}

std::vector<std::string> handle_key_event(PipReporterState& reporter, const platform::KeyEvent& event, bool focused) {
    if (!focused) {
        // Keys typed elsewhere are not the game's; a press under way there
        // would otherwise end as a tap or long press the game never saw.
        reporter.pending.clear();
        reporter.mods_down.clear();
        return {};
    }
    std::vector<std::string> results = flush_long_presses(reporter, event.at);

    if (contains(reporter.modifiers, event.key)) {
        if (event.down) {
            add_sorted(reporter.mods_down, event.key);
        } else {
            remove_key(reporter.mods_down, event.key);
        }
        return results;
    }

    if (event.down) {
        // Auto-repeat of a held key: the press keeps its first time stamp.
        if (reporter.pending.contains(event.key)) return results;
        if (auto action = match_pip_bind(reporter.binds, event.key, reporter.mods_down, PipTrigger::KeyDown)) {
            results.emplace_back(*action);
        }
        reporter.pending.emplace(event.key, PendingPress{reporter.mods_down, event.at, false});
        return results;
    }

    auto it = reporter.pending.find(event.key);
    if (it == reporter.pending.end()) return results;
    PendingPress press = std::move(it->second);
    reporter.pending.erase(it);
    if (press.fired) return results;
    if (event.at < press.at || event.at - press.at < kLongPress) {
        if (auto action = match_pip_bind(reporter.binds, event.key, press.mods, PipTrigger::Tap)) {
            results.emplace_back(*action);
        }
    }
    return results;
}

void report_actions(ServerState& state, std::span<const std::string> actions) {
    if (actions.empty()) return;
    auto logger = log::get("qorvex_core::server");
    for (const auto& action : actions) {
        logger->info("player pressed {}", action);
        // Dropped when no tablet listens.
        state.saw.send(action);
    }
}

void pip_reporter_loop(std::shared_ptr<ServerState> state, std::shared_ptr<platform::WatchedKeys> watched,
                       Receiver<platform::KeyEvent> events, Clock& clock) {
    PipReporterState reporter;
    rebuild(*state, reporter, *watched, clock);
    for (;;) {
        std::vector<std::string> results;
        auto event = events.receive_until(clock.now() + kPipWait);
        if (event) {
            results = handle_key_event(reporter, *event, state->platform->game_focused());
        } else if (event.error() == RecvError::Closed) {
            return;
        } else {
            // A long press is reported while the key is still down, so it
            // cannot wait for the next key event.
            results = flush_long_presses(reporter, clock.now());
        }
        report_actions(*state, results);

        // Only between presses: a press must be judged by the binds it began under.
        if (clock.now() - reporter.built_at > kSnapshotAge && reporter.pending.empty() && reporter.mods_down.empty()) {
            rebuild(*state, reporter, *watched, clock);
        }
    }
}

void spawn_pip_reporter(std::shared_ptr<ServerState> state) {
    Clock& clock = state->clock;
    auto watched = std::make_shared<platform::WatchedKeys>();
    auto [tx, rx] = make_channel<platform::KeyEvent>(clock);
    if (!state->platform->watch_keys(watched, std::move(tx))) return;
    try {
        std::thread thread(
            [state = std::move(state), watched = std::move(watched), rx = std::move(rx), &clock]() mutable {
                // Whatever ends the reporter must not end the process: the rest of
                // the service goes on without key-watch reports.
                try {
                    pip_reporter_loop(std::move(state), std::move(watched), std::move(rx), clock);
                } catch (...) {
                }
            });
        // A refused name changes nothing about the thread.
        set_thread_name(thread, "pip-watch");
        thread.detach();
    } catch (const std::system_error&) {
        // No thread: no reporter, as when the keyboard cannot be watched.
    }
}

}  // namespace qorvex::server
