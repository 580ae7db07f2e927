#include "server/peer_log_limit.hpp"

#include <fmt/format.h>

namespace qorvex::server {

namespace {
// Peers remembered before the quiet ones are swept out early.
constexpr std::size_t kSweepAbove = 256;
}  // namespace

PeerLogLimit::PeerLogLimit(Clock& clock, std::size_t lines_per_interval, Duration interval, std::size_t budget)
    : clock_(clock), lines_per_interval_(lines_per_interval), interval_(interval), budget_(budget) {}

PeerLogLimit::Verdict PeerLogLimit::admit(std::string_view peer) {
    const Instant now = clock_.now();
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        // Many addresses at once: drop what is only remembered, never a count.
        if (peers_.size() >= kSweepAbove) forget_quiet(now);
        it = peers_.emplace(std::string(peer), Peer{now + interval_}).first;
    }
    Peer& p = it->second;
    // An interval that ended with nothing left out to report was quiet
    // enough: start afresh.
    if (now >= p.interval_end && p.counted == 0) p = Peer{now + interval_};
    if (!p.flooding && p.written < lines_per_interval_) {
        ++p.written;
        if (spend_budget(now)) return Verdict::Write;
        leave_out(peer, 1);
        return counted();
    }
    ++p.counted;
    return counted();
}

PeerLogLimit::Verdict PeerLogLimit::counted() {
    if (summaries_running_) return Verdict::Count;
    summaries_running_ = true;
    return Verdict::CountAndStartSummaries;
}

bool PeerLogLimit::spend_budget(Instant now) {
    if (now >= budget_end_) {
        // The summary of the last interval comes first: until it is written,
        // lines are left out for it.
        if (left_out_ > 0) return false;
        budget_end_ = now + interval_;
        budget_spent_ = 0;
    }
    if (budget_spent_ >= budget_) return false;
    ++budget_spent_;
    return true;
}

void PeerLogLimit::leave_out(std::string_view peer, std::uint64_t lines) {
    left_out_ += lines;
    if (left_out_peers_.find(peer) == left_out_peers_.end()) left_out_peers_.emplace(peer);
}

std::vector<PeerLogLimit::Summary> PeerLogLimit::take_due() {
    const Instant now = clock_.now();
    std::lock_guard lock(mutex_);
    std::vector<Summary> due;
    if (left_out_ > 0 && now >= budget_end_) {
        due.push_back({"", left_out_, left_out_peers_.size()});
        left_out_ = 0;
        left_out_peers_.clear();
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        if (now < p.interval_end) {
            ++it;
        } else if (p.counted > 0) {
            if (spend_budget(now)) {
                due.push_back({it->first, p.counted});
            } else {
                leave_out(it->first, p.counted);
            }
            p = Peer{now + interval_, 0, 0, true};
            ++it;
        } else {
            it = peers_.erase(it);
        }
    }
    return due;
}

std::optional<Instant> PeerLogLimit::next_due() {
    std::lock_guard lock(mutex_);
    std::optional<Instant> next;
    for (const auto& [peer, p] : peers_) {
        if (p.counted > 0 && (!next || p.interval_end < *next)) next = p.interval_end;
    }
    if (left_out_ > 0 && (!next || budget_end_ < *next)) next = budget_end_;
    if (!next) summaries_running_ = false;
    return next;
}

std::string PeerLogLimit::summary_line(const Summary& summary) {
    if (!summary.peer.empty()) return fmt::format("… and {} more from {}", summary.more, summary.peer);
    return fmt::format("… and {} more from {} {}", summary.more, summary.peers, summary.peers == 1 ? "peer" : "peers");
}

void PeerLogLimit::forget_quiet(Instant now) {
    std::erase_if(peers_,
                  [&](const auto& entry) { return now >= entry.second.interval_end && entry.second.counted == 0; });
}

}  // namespace qorvex::server
