// The per-peer limit on lines about connections that end before their proof,
// on a fake clock: which lines are written, what the summaries say and when
// they fall due.

#include <cstdint>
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

// Over all peers only a budget of lines per interval is written, first lines
// and per-peer summaries alike; the rest goes into one summary over all peers,
// and every left-out line is counted exactly once.
TEST(PeerLogLimit, ManyPeersShareOneBudget) {
    FakeClock clock;
    PeerLogLimit limit(clock, 2, 1s, 5);
    long written = 0;
    long counted = 0;
    // Ten peers with three lines each: each peer's third line is over its own
    // limit, and of the twenty first lines only five fit the budget.
    for (int peer = 0; peer < 10; ++peer) {
        for (const Verdict v : admit_n(limit, "10.0.0." + std::to_string(peer), 3)) {
            (v == Verdict::Write ? written : counted) += 1;
        }
    }
    EXPECT_EQ(written, 5);
    EXPECT_EQ(limit.next_due(), clock.now() + 1s);
    clock.advance(1s);
    const std::vector<Summary> due = limit.take_due();
    // The summary of the budget's interval first: the fifteen first lines it
    // left out, from peers 2 to 9 (peer 2's first line was written). Then
    // five of the ten per-peer summaries fit the new interval's budget.
    ASSERT_EQ(due.size(), 6u);
    EXPECT_EQ(due[0], (Summary{"", 15, 8}));
    std::uint64_t summed = 0;
    for (std::size_t i = 1; i < due.size(); ++i) {
        EXPECT_FALSE(due[i].peer.empty());
        EXPECT_EQ(due[i].more, 1u);
        summed += due[i].more;
    }
    // The other five per-peer summaries wait for the next interval's one line.
    EXPECT_EQ(limit.next_due(), clock.now() + 1s);
    clock.advance(1s);
    const std::vector<Summary> rest = limit.take_due();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], (Summary{"", 5, 5}));
    EXPECT_EQ(written + static_cast<long>(due[0].more + summed + rest[0].more), 30);
    EXPECT_EQ(limit.next_due(), std::nullopt);
}

TEST(PeerLogLimit, TheBudgetIsWholeAgainInTheNextInterval) {
    FakeClock clock;
    PeerLogLimit limit(clock, 5, 1s, 3);
    const std::vector<Verdict> expected = {Verdict::Write, Verdict::Write, Verdict::Write,
                                           Verdict::CountAndStartSummaries};
    std::vector<Verdict> got;
    for (const char* peer : {"a", "b", "c", "d"}) got.push_back(limit.admit(peer));
    EXPECT_EQ(got, expected);
    // The interval is over, but its summary is not written yet: lines wait
    // behind it, so that the log stays in order.
    clock.advance(1s);
    EXPECT_EQ(limit.admit("e"), Verdict::Count);
    EXPECT_EQ(limit.take_due(), (std::vector<Summary>{{"", 2, 2}}));
    EXPECT_EQ(limit.next_due(), std::nullopt);
    EXPECT_EQ(limit.admit("f"), Verdict::Write);
}

TEST(PeerLogLimit, SummaryLines) {
    const struct {
        Summary summary;
        const char* line;
    } cases[] = {
        {{"10.0.0.7", 3}, "… and 3 more from 10.0.0.7"},
        {{"", 412, 250}, "… and 412 more from 250 peers"},
        {{"", 4, 1}, "… and 4 more from 1 peer"},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerLogLimit::summary_line(c.summary), c.line);
}

}  // namespace
}  // namespace qorvex::server
