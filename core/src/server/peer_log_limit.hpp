#pragma once
// A per-peer limit on log lines that strangers can cause. A client that
// connects and drops in a loop would otherwise write a line for every
// attempt, and the log file is only trimmed at the next start. The first few
// lines of an interval from one peer address are written; the rest are
// counted and written as one summary line per interval,
// "… and N more from {peer}". A peer that keeps going stays on summaries
// only; one quiet interval and its lines are written again.
//
// Many peers at once would still write a line (or a summary) each: over all
// peers, only a budget of lines per interval is written, first lines and
// summaries alike, and whatever the budget leaves out is written as one line
// per interval, "… and N more from M peers". Every left-out line is counted
// in exactly one summary.
//
// Pure logic over an injectable clock; one mutex, never held across a wait.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qorvex::server {

class PeerLogLimit {
public:
    static constexpr std::size_t kLinesPerInterval = 5;
    static constexpr Duration kInterval = std::chrono::seconds(1);
    // Lines per interval over all peers.
    static constexpr std::size_t kBudgetPerInterval = 20;

    explicit PeerLogLimit(Clock& clock, std::size_t lines_per_interval = kLinesPerInterval,
                          Duration interval = kInterval, std::size_t budget = kBudgetPerInterval);

    enum class Verdict {
        Write,  // write the line
        Count,  // leave it out: it is counted for the peer's next summary
        // Leave it out, and start the one task that writes the summaries when
        // they fall due (see next_due); none is running.
        CountAndStartSummaries,
    };
    Verdict admit(std::string_view peer);

    struct Summary {
        std::string peer;  // empty for the summary over all peers
        std::uint64_t more = 0;
        // For the summary over all peers: how many peers its lines came from.
        std::size_t peers = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };
    // The summaries of the intervals that have ended, to be written in this
    // order. Peers that stayed quiet for a whole interval are forgotten.
    std::vector<Summary> take_due();

    // When the next summary falls due. None when nothing is counted: the
    // summary task then ends, and the next counted line starts one again.
    std::optional<Instant> next_due();

    // The line that stands for `more` left-out lines of one peer, or of
    // `peers` peers.
    static std::string summary_line(const Summary& summary);

private:
    struct Peer {
        Instant interval_end;
        std::size_t written = 0;
        std::uint64_t counted = 0;
        // The last interval ended with lines left out: only summaries until
        // an interval passes without any line.
        bool flooding = false;
    };
    void forget_quiet(Instant now);
    // Takes one line of the budget; false when it is spent.
    bool spend_budget(Instant now);
    void leave_out(std::string_view peer, std::uint64_t lines);
    Verdict counted();

    Clock& clock_;
    const std::size_t lines_per_interval_;
    const Duration interval_;
    const std::size_t budget_;
    std::mutex mutex_;
    std::map<std::string, Peer, std::less<>> peers_;
    bool summaries_running_ = false;
    // The budget's interval: it starts with the first line after the last one
    // ended, and ends with the summary of what it left out.
    Instant budget_end_{};
    std::size_t budget_spent_ = 0;
    std::uint64_t left_out_ = 0;
    std::set<std::string, std::less<>> left_out_peers_;
};

}  // namespace qorvex::server
