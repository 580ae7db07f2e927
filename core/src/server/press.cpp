#include "server/press.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "binds/actionmaps.hpp"
#include "binds/binds_cache.hpp"
#include "common/token_bucket.hpp"
#include "keys/bind_text.hpp"
#include "presser/presser.hpp"

namespace qorvex::server {

bool RateBucket::take(Instant now) {
    tokens = refilled_tokens(tokens, last, now, kRateCapacity, kRatePerSecond);
    last = now;
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

std::optional<std::string> ConnectionHolds::hold(std::string_view action) {
    sent_ = true;
    if (auto it = std::find(held_.begin(), held_.end(), action); it != held_.end()) {
        std::rotate(it, it + 1, held_.end());
        return std::nullopt;
    }
    held_.emplace_back(action);
    if (held_.size() <= kMaxHeldActions) return std::nullopt;
    std::string oldest = std::move(held_.front());
    held_.erase(held_.begin());
    return oldest;
}

bool ConnectionHolds::let_go(std::string_view action) {
    auto it = std::find(held_.begin(), held_.end(), action);
    if (it == held_.end()) return false;
    held_.erase(it);
    return true;
}

std::string_view answer_word(Answer answer) {
    switch (answer) {
        case Answer::Ok: return "ok";
        case Answer::Rate: return "rate";
        case Answer::NoFocus: return "nofocus";
        case Answer::Unbound: return "unbound";
        case Answer::NoKey: return "nokey";
        case Answer::Bad: return "bad";
        case Answer::Capped: return "capped";
    }
    return "bad";
}

bool action_name_ok(std::string_view action) {
    if (action.empty() || action.size() > kMaxActionBytes) return false;
    return std::all_of(action.begin(), action.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool key_text_ok(std::string_view key) { return key.size() <= kMaxKeyTextBytes; }

std::expected<Resolved, Answer> resolve_press(ServerState& state, std::string_view action, std::string_view key,
                                              RateBucket& bucket) {
    if (!bucket.take(state.clock.now())) return std::unexpected(Answer::Rate);
    if (!state.platform->game_focused()) return std::unexpected(Answer::NoFocus);

    // Only the ticker looks the game up; a press uses what it stored last.
    const auto folder = state.game_folder();

    std::string text;
    std::uint8_t taps = 1;
    {
        std::lock_guard lock(state.binds_mutex);
        const auto& map = binds::read_actionmaps(state.binds, folder);
        if (auto entry = binds::find_bind(map, action)) {
            // A bind the player cleared stays cleared: the tablet's key text
            // must not bring back a key the player took away.
            if (!entry->input) return std::unexpected(Answer::Unbound);
            text = *entry->input;
            taps = entry->taps;
        } else {
            if (keys::trim_white_space(key).empty()) return std::unexpected(Answer::NoKey);
            text = std::string(key);
        }
    }

    auto parsed = keys::parse_combo(text);
    if (!parsed) {
        return std::unexpected(parsed.error().kind == keys::ComboError::Empty ? Answer::Unbound : Answer::Bad);
    }
    return Resolved{std::move(text), std::move(*parsed), taps};
}

proto::Down make_ack(std::uint64_t seq, std::string_view word, std::string key) {
    return proto::down::Ack{seq, std::string(word), std::move(key)};
}

namespace {

proto::Down refuse(std::uint64_t seq, Answer answer) { return make_ack(seq, answer_word(answer)); }

// Lets go of a hold of this connection. A presser that has ended holds
// nothing to let go of.
void release(ServerState& state, std::uint64_t conn, std::string action) {
    (void)state.presser.tx.send(presser::PresserCommand::Release{std::move(action), conn});
}

}  // namespace

proto::Down handle_press_request(ServerState& state, std::uint64_t conn, proto::Up request, RateBucket& bucket,
                                 ConnectionHolds& holds) {
    return std::visit(
        [&](auto&& message) -> proto::Down {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<M, proto::up::Press>) {
                if (!action_name_ok(message.action) || !key_text_ok(message.key))
                    return refuse(message.seq, Answer::Bad);
                auto resolved = resolve_press(state, message.action, message.key, bucket);
                if (!resolved) return refuse(message.seq, resolved.error());
                if (presser::queue_press(state.presser, conn, std::move(resolved->keys), resolved->taps) !=
                    presser::Queued::Yes) {
                    return refuse(message.seq, Answer::Rate);
                }
                holds.sent();
                return make_ack(message.seq, answer_word(Answer::Ok), keys::display_combo(resolved->text));
            } else if constexpr (std::is_same_v<M, proto::up::Down>) {
                if (!action_name_ok(message.action) || !key_text_ok(message.key))
                    return refuse(message.seq, Answer::Bad);
                auto resolved = resolve_press(state, message.action, message.key, bucket);
                if (!resolved) return refuse(message.seq, resolved.error());
                switch (presser::queue_hold(state.presser, conn, message.action, std::move(resolved->keys))) {
                    case presser::Queued::Yes: break;
                    case presser::Queued::Busy: return refuse(message.seq, Answer::Rate);
                    case presser::Queued::Capped: return refuse(message.seq, Answer::Capped);
                }
                // A hold this connection no longer keeps track of must not stay
                // down until its cap.
                if (auto dropped = holds.hold(message.action)) release(state, conn, std::move(*dropped));
                return make_ack(message.seq, answer_word(Answer::Ok), keys::display_combo(resolved->text));
            } else if constexpr (std::is_same_v<M, proto::up::Up>) {
                // Only what this connection holds goes to the presser: each
                // release there stands for a hold it was sent before.
                if (holds.let_go(message.action)) release(state, conn, std::move(message.action));
                return make_ack(message.seq, answer_word(Answer::Ok));
            } else if constexpr (std::is_same_v<M, proto::up::Ping>) {
                return make_ack(message.seq, answer_word(Answer::Ok));
            } else {
                static_assert(std::is_same_v<M, proto::up::Auth>);
                // The proof belongs to the handshake; a second one is a confused tablet.
                return refuse(0, Answer::Bad);
            }
        },
        std::move(request));
}

}  // namespace qorvex::server
