#pragma once
// A per-peer limit on log lines that strangers can cause. A client that
// connects and drops in a loop would otherwise write a line for every
// attempt, and the log file is only trimmed at the next start. The first few
// lines of an interval from one peer address are written; the rest are
// counted and written as one summary line per interval,
// "… and N more from {peer}". A peer that keeps going stays on summaries
// only; one quiet interval and its lines are written again.
//
// Pure logic over an injectable clock; one mutex, never held across a wait.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qorvex::server {

class PeerLogLimit {
public:
    static constexpr std::size_t kLinesPerInterval = 5;
    static constexpr Duration kInterval = std::chrono::seconds(1);

    explicit PeerLogLimit(Clock& clock, std::size_t lines_per_interval = kLinesPerInterval,
                          Duration interval = kInterval);

    enum class Verdict {
        Write,  // write the line
        Count,  // leave it out: it is counted for the peer's next summary
        // Leave it out, and start the one task that writes the summaries when
        // they fall due (see next_due); none is running.
        CountAndStartSummaries,
    };
    Verdict admit(std::string_view peer);

    struct Summary {
        std::string peer;
        std::uint64_t more = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };
    // The summaries of the intervals that have ended. Peers that stayed quiet
    // for a whole interval are forgotten.
    std::vector<Summary> take_due();

    // When the next summary falls due. None when nothing is counted: the
    // summary task then ends, and the next counted line starts one again.
    std::optional<Instant> next_due();

    // The line that stands for `more` left-out lines of one peer.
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

    Clock& clock_;
    const std::size_t lines_per_interval_;
    const Duration interval_;
    std::mutex mutex_;
    std::map<std::string, Peer, std::less<>> peers_;
    bool summaries_running_ = false;
};

}  // namespace qorvex::server
