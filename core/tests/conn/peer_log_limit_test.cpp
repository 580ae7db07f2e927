// The per-peer limit on lines about connections that end before their proof,
// on a fake clock: which lines are written, what the summaries say and when
// they fall due.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "server/peer_log_limit.hpp"

namespace qorvex::server {
namespace {

using namespace std::chrono_literals;
using Verdict = PeerLogLimit::Verdict;
using Summary = PeerLogLimit::Summary;

// What happens to n lines from one peer in a row.
std::vector<Verdict> admit_n(PeerLogLimit& limit, const std::string& peer, int n) {
    std::vector<Verdict> out;
    for (int i = 0; i < n; ++i) out.push_back(limit.admit(peer));
    return out;
}

TEST(PeerLogLimit, FirstLinesOfAnIntervalThenOneSummary) {
    FakeClock clock;
    PeerLogLimit limit(clock, 5, 1s);
    const std::vector<Verdict> expected = {Verdict::Write, Verdict::Write, Verdict::Write,
                                           Verdict::Write, Verdict::Write, Verdict::CountAndStartSummaries,
                                           Verdict::Count, Verdict::Count};
    EXPECT_EQ(admit_n(limit, "10.0.0.7", 8), expected);
    const Instant start = clock.now();
    EXPECT_EQ(limit.next_due(), start + 1s);
    clock.advance(999ms);
    EXPECT_TRUE(limit.take_due().empty());
    clock.advance(1ms);
    EXPECT_EQ(limit.take_due(), (std::vector<Summary>{{"10.0.0.7", 3}}));
    EXPECT_EQ(PeerLogLimit::summary_line({"10.0.0.7", 3}), "… and 3 more from 10.0.0.7");
    // Nothing counted since: the summary task may end.
    EXPECT_EQ(limit.next_due(), std::nullopt);
}

TEST(PeerLogLimit, AFloodStaysOnSummariesUntilAQuietInterval) {
    FakeClock clock;
    PeerLogLimit limit(clock, 5, 1s);
    admit_n(limit, "p", 5);
    EXPECT_EQ(limit.admit("p"), Verdict::CountAndStartSummaries);
    for (int second = 0; second < 3; ++second) {
        clock.advance(1s);
        ASSERT_EQ(limit.take_due().size(), 1u);
        // Still going: every line of the next interval is counted, none written.
        for (const Verdict v : admit_n(limit, "p", 20)) EXPECT_EQ(v, Verdict::Count);
        EXPECT_EQ(limit.next_due(), clock.now() + 1s);
    }
    clock.advance(1s);
    EXPECT_EQ(limit.take_due(), (std::vector<Summary>{{"p", 20}}));
    // A whole interval without a line: the peer is forgotten, its lines are
    // written again.
    clock.advance(1s);
    EXPECT_TRUE(limit.take_due().empty());
    EXPECT_EQ(limit.admit("p"), Verdict::Write);
}

TEST(PeerLogLimit, PeersAreCountedApart) {
    FakeClock clock;
    PeerLogLimit limit(clock, 2, 1s);
    EXPECT_EQ(admit_n(limit, "a", 3),
              (std::vector<Verdict>{Verdict::Write, Verdict::Write, Verdict::CountAndStartSummaries}));
    // The summary task runs already: b's first left-out line does not start another.
    EXPECT_EQ(admit_n(limit, "b", 4),
              (std::vector<Verdict>{Verdict::Write, Verdict::Write, Verdict::Count, Verdict::Count}));
    clock.advance(1s);
    EXPECT_EQ(limit.take_due(), (std::vector<Summary>{{"a", 1}, {"b", 2}}));
}

TEST(PeerLogLimit, SpreadOutLinesAreAllWritten) {
    FakeClock clock;
    PeerLogLimit limit(clock, 5, 1s);
    // Five a second, for a minute: never more than the limit in one interval.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(limit.admit("p"), Verdict::Write) << i;
        clock.advance(200ms);
        EXPECT_TRUE(limit.take_due().empty());
    }
}

TEST(PeerLogLimit, ALateSummaryTaskLosesNoCount) {
    FakeClock clock;
    PeerLogLimit limit(clock, 1, 1s);
    EXPECT_EQ(admit_n(limit, "p", 2), (std::vector<Verdict>{Verdict::Write, Verdict::CountAndStartSummaries}));
    // The interval ended, the summary is not written yet, and more lines come.
    clock.advance(1500ms);
    EXPECT_EQ(limit.admit("p"), Verdict::Count);
    EXPECT_EQ(limit.take_due(), (std::vector<Summary>{{"p", 2}}));
}

TEST(PeerLogLimit, TheSummaryTaskStartsAgainAfterItEnded) {
    FakeClock clock;
    PeerLogLimit limit(clock, 1, 1s);
    EXPECT_EQ(admit_n(limit, "p", 2), (std::vector<Verdict>{Verdict::Write, Verdict::CountAndStartSummaries}));
    clock.advance(1s);
    EXPECT_EQ(limit.take_due().size(), 1u);
    EXPECT_EQ(limit.next_due(), std::nullopt);  // the task ends here
    EXPECT_EQ(limit.admit("p"), Verdict::CountAndStartSummaries);
}

}  // namespace
}  // namespace qorvex::server
