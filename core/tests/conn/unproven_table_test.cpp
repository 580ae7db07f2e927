// The bookkeeping of connections before their proof: what counts as one
// source, and which connection gives way to a newcomer at each limit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/unproven_table.hpp"

namespace qorvex::server {
namespace {

// An IPv4 address is its own source, while IPv6 addresses collapse to their /64 prefix. So
// 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:… share one source, and 2001:db8:1:3::1 is another. An
// IPv4-mapped address counts as the IPv4 address it carries.
TEST(UnprovenSource, OneAddressOrOneSlash64) {
    const struct {
        const char* address;
        const char* source;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"127.0.0.7", "127.0.0.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"::ffff:10.0.0.5", "10.0.0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_of(asio::ip::make_address(c.address)), c.source) << c.address;
}

// Which connections were ended, by their names.
struct Evictions {
    std::vector<std::string> ended;
    // Each callback captures this and its own copy of the name, so the log must outlive any call.
    // ended lists names in the order the callbacks ran.
    UnprovenTable::Evict of(std::string name) {
        return [this, name] { ended.push_back(name); };
    }
};

// Each step's time is t0 plus its offset, so outcomes never depend on the real clock.
const Instant t0 = Instant{} + std::chrono::hours(1);

// Limits of the older cases, where every newcomer gets in: no settling
// time and no rate.
UnprovenLimits plain(std::size_t per_source, std::size_t total) {
    // Zero settling makes no connection young, and a burst and rate of a million never run out
    // within a test.
    return {
        .per_source = per_source, .total = total, .settling = Duration::zero(), .burst = 1000000, .per_second = 1e6};
}

// Runs what admit handed back, as the accept loop does.
UnprovenTable::Id enter(UnprovenTable& table, Evictions& log, const std::string& source, const std::string& name,
                        UnprovenLimits limits, Instant at = t0) {
    // admit hands back at most one eviction, run here after admit returns. A falsy id means the
    // newcomer was turned away.
    UnprovenTable::Admission a = table.admit(source, at, log.of(name), limits);
    if (a.evict) a.evict();
    return a.id;
}

// With two places per source, a3 evicts a1 and a4 evicts a2, leaving a3, a4 and b1.
TEST(UnprovenTable, BeyondItsLimitASourceGivesUpItsOldest) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits = plain(2, 100);
    enter(table, log, "a", "a1", limits);
    enter(table, log, "a", "a2", limits);
    enter(table, log, "b", "b1", limits);
    EXPECT_TRUE(log.ended.empty());
    enter(table, log, "a", "a3", limits);
    enter(table, log, "a", "a4", limits);
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(table.count("a"), 2u);
    EXPECT_EQ(table.count("b"), 1u);
    EXPECT_EQ(table.size(), 3u);
}

// After six entries, a holds 3, b holds 2 and c holds 1. b1 came before a2, which decides the
// later tie at two each.
TEST(UnprovenTable, AtTheTotalTheSourceHoldingTheMostGivesWay) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits = plain(8, 6);
    enter(table, log, "b", "b1", limits);
    enter(table, log, "a", "a1", limits);
    enter(table, log, "a", "a2", limits);
    enter(table, log, "a", "a3", limits);
    enter(table, log, "b", "b2", limits);
    enter(table, log, "c", "c1", limits);
    ASSERT_TRUE(log.ended.empty());
    // A newcomer pushes out the oldest of the source with the most (a: 3).
    enter(table, log, "d", "d1", limits);
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1"}));
    // a and b hold two each: the one whose oldest has waited longest gives way.
    enter(table, log, "e", "e1", limits);
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1", "b1"}));
    // A newcomer of the biggest source pushes out its own oldest.
    enter(table, log, "a", "a4", limits);
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1", "b1", "a2"}));
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.count("a"), 2u);
}

TEST(UnprovenTable, ASourceThatGaveUpItsLastPlaceCanComeBack) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits = plain(8, 2);
    enter(table, log, "a", "a1", limits);
    enter(table, log, "b", "b1", limits);
    enter(table, log, "c", "c1", limits);  // a and b hold one each: a's is older
    enter(table, log, "a", "a2", limits);  // b and c hold one each: b's is older
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(table.count("a"), 1u);
    EXPECT_EQ(table.count("b"), 0u);
    // Limits of 0 are taken as 1: the newcomer still gets its place.
    enter(table, log, "a", "a3", plain(0, 0));
    // Only one eviction comes back: a3 replaces a2 under the per-source limit of one, while c1
    // stays, so the size remains 2.
    EXPECT_EQ(log.ended.back(), "a2");
    EXPECT_EQ(table.size(), 2u);
}

TEST(UnprovenTable, LeavingFreesThePlaceOnce) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits = plain(1, 10);
    const auto first = enter(table, log, "a", "a1", limits);
    const auto second = enter(table, log, "a", "a2", limits);
    // The first gave way already: its own leaving finds nothing.
    EXPECT_FALSE(table.leave("a", first));
    EXPECT_TRUE(table.leave("a", second));
    EXPECT_FALSE(table.leave("a", second));
    EXPECT_FALSE(table.leave("nobody", 12345));
    EXPECT_EQ(table.size(), 0u);
    // Nothing is left to push out.
    enter(table, log, "a", "a3", limits);
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1"}));
}

// What a series of arrivals, first bytes, proofs and endings leaves: who gave
// way, in order, and who was turned away.
struct Step {
    // at_ms defaults to 0, so steps without a time all happen at t0.
    enum Op { Admit, Progress, Prove, Leave } op;
    const char* name;  // the source is its first letter
    int at_ms = 0;
};
struct RuleCase {
    const char* rule;
    UnprovenLimits limits;
    std::vector<Step> steps;
    std::vector<std::string> ended;
    std::vector<std::string> turned_away;
};

TEST(UnprovenTable, WhoGivesWayAndWhoIsTurnedAway) {
    using enum Step::Op;
    // slow spares connections under 250 ms old. In its first case, a3 at 200 ms finds a1 and a2
    // both young and is turned away. a4 at 260 ms finds a1 aged 260 and evicts it. a5 at 300 ms
    // finds a2 aged 200 and a4 aged 40 and is turned away.
    const UnprovenLimits slow{.per_source = 2, .total = 100, .settling = std::chrono::milliseconds(250)};
    // In the rate case, a's bucket holds 3 tokens and refills at 2 a second. a1 to a3 spend the
    // burst, a4 is turned away, and b1 still gets in. a then has 0.8 tokens at 400 ms, so a5 is
    // refused. At 600 ms it has 1.2, so a6 enters with 0.2 left. At 700 ms it has 0.4, so a7 is
    // refused. At 1100 ms it has 1.2, so a8 enters. In the last case, a5 at 150 ms still finds the
    // token a2 to a4 did not spend.
    const RuleCase cases[] = {
        {"within a source, one that sent nothing goes before one in its handshake",
         plain(2, 100),
         {{Admit, "a1"}, {Progress, "a1"}, {Admit, "a2"}, {Admit, "a3"}, {Admit, "a4"}},
         {"a2", "a3"},
         {}},
        {"within a source, the oldest in progress goes only when none is silent",
         plain(2, 100),
         {{Admit, "a1"}, {Admit, "a2"}, {Progress, "a2"}, {Progress, "a1"}, {Admit, "a3"}},
         {"a1"},
         {}},
        {"over all sources, a silent one goes before one in progress, however many its source holds",
         plain(8, 3),
         {{Admit, "b1"}, {Admit, "b2"}, {Progress, "b1"}, {Progress, "b2"}, {Admit, "c1"}, {Admit, "d1"}},
         {"c1"},
         {}},
        {"over all sources, of the silent ones that of the source holding the most",
         plain(8, 4),
         {{Admit, "c1"}, {Admit, "a1"}, {Admit, "a2"}, {Admit, "b1"}, {Progress, "b1"}, {Admit, "d1"}},
         {"a1"},
         {}},
        {"a tablet in its handshake outlives a flood of silent renewals from its own address",
         plain(3, 100),
         {{Admit, "s1"},
          {Admit, "s2"},
          {Admit, "s3"},
          {Admit, "s4"},
          {Progress, "s4"},
          {Admit, "s5"},
          {Admit, "s6"},
          {Admit, "s7"},
          {Admit, "s8"}},
         {"s1", "s2", "s3", "s5", "s6"},
         {}},
        {"a source's newcomer does not push out its own young ones: it is turned away",
         slow,
         {{Admit, "a1", 0}, {Admit, "a2", 100}, {Admit, "a3", 200}, {Admit, "a4", 260}, {Admit, "a5", 300}},
         {"a1"},
         {"a3", "a5"}},
        {"young ones that are making progress are spared as well",
         slow,
         {{Admit, "a1", 0},
          {Progress, "a1", 1},
          {Admit, "a2", 1},
          {Progress, "a2", 2},
          {Admit, "a3", 100},
          {Admit, "a4", 250}},
         {"a1"},
         {"a3"}},
        {"another source's newcomer pushes out a young one at the total",
         {.per_source = 8, .total = 2, .settling = std::chrono::seconds(10)},
         {{Admit, "a1", 0}, {Admit, "b1", 0}, {Admit, "c1", 1}},
         {"a1"},
         {}},
        {"a source that proved is not pushed out by others, only by its own",
         plain(2, 3),
         {{Admit, "t1"},
          {Prove, "t1"},
          {Admit, "t2"},
          {Admit, "t3"},
          {Admit, "x1"},
          {Admit, "y1"},
          {Admit, "y2"},
          {Admit, "t4"}},
         {"x1", "y1", "t2"},
         {}},
        {"when only shielded sources hold places, another source is turned away",
         plain(8, 2),
         {{Admit, "t1"}, {Prove, "t1"}, {Admit, "t2"}, {Admit, "t3"}, {Admit, "z1"}, {Leave, "t2"}, {Admit, "z2"}},
         {},
         {"z1"}},
        {"only the last sources that proved are shielded",
         {.per_source = 8, .total = 3, .settling = Duration::zero(), .shielded = 2},
         {{Admit, "a1"},
          {Prove, "a1"},
          {Admit, "b1"},
          {Prove, "b1"},
          {Admit, "c1"},
          {Prove, "c1"},
          {Admit, "a2"},
          {Admit, "b2"},
          {Admit, "c2"},
          {Admit, "d1"}},
         {"a2"},
         {}},
        {"a source is admitted at a burst, then at its rate; others are not held back",
         {.per_source = 100, .total = 100, .burst = 3, .per_second = 2},
         {{Admit, "a1", 0},
          {Admit, "a2", 0},
          {Admit, "a3", 0},
          {Admit, "a4", 0},
          {Admit, "b1", 0},
          {Admit, "a5", 400},
          {Admit, "a6", 600},
          {Admit, "a7", 700},
          {Admit, "a8", 1100}},
         {},
         {"a4", "a5", "a7"}},
        {"a turned-away newcomer takes no token",
         {.per_source = 1, .total = 100, .settling = std::chrono::milliseconds(100), .burst = 2, .per_second = 0.001},
         {{Admit, "a1", 0}, {Admit, "a2", 10}, {Admit, "a3", 20}, {Admit, "a4", 30}, {Admit, "a5", 150}},
         {"a1"},
         {"a2", "a3", "a4"}},
    };
    // Each case starts from an empty table. ids maps names to admitted ids, so a Progress, Prove
    // or Leave of a turned-away name would make ids.at throw.
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.rule);
        UnprovenTable table;
        Evictions log;
        std::map<std::string, UnprovenTable::Id> ids;
        std::vector<std::string> turned_away;
        for (const Step& step : c.steps) {
            const std::string name = step.name;
            const std::string source = name.substr(0, 1);
            const Instant at = t0 + std::chrono::milliseconds(step.at_ms);
            switch (step.op) {
                case Step::Admit:
                    if (const auto id = enter(table, log, source, name, c.limits, at)) {
                        ids[name] = id;
                    } else {
                        turned_away.push_back(name);
                    }
                    break;
                // In the first case, a1 has progressed, so a3 evicts the silent a2, and a4 evicts
                // the silent a3 rather than a1.
                case Step::Progress: table.progressed(source, ids.at(name)); break;
                // A proved entry no longer counts toward the total, and its source is shielded.
                // With shielded = 2, a, b and c prove in turn, so only b and c stay shielded, and
                // d1 evicts a2.
                case Step::Prove: EXPECT_TRUE(table.proved(source, ids.at(name), c.limits)) << name; break;
                case Step::Leave: EXPECT_TRUE(table.leave(source, ids.at(name))) << name; break;
            }
            // This is checked after every step, with a total of 0 taken as 1.
            EXPECT_LE(table.size(), std::max<std::size_t>(c.limits.total, 1));
        }
        EXPECT_EQ(log.ended, c.ended);
        EXPECT_EQ(turned_away, c.turned_away);
    }
}

// Workers admit and end connections at once, as the accept loop and the
// connection tasks do; every connection leaves or is evicted exactly once and
// the limits hold throughout.
TEST(UnprovenTable, ManyThreadsKeepTheCountsRight) {
    // Four threads each admit 2000 times at t0, cycling over sources s0 to s4. Plain limits turn
    // no one away, so all 8000 admissions get places.
    UnprovenTable table;
    const UnprovenLimits limits = plain(3, 10);
    std::atomic<long> evicted{0};
    std::atomic<long> left{0};
    std::atomic<bool> over_limit{false};
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<UnprovenTable::Id> mine;
            for (int i = 0; i < kRounds; ++i) {
                const std::string source = "s" + std::to_string((t + i) % 5);
                UnprovenTable::Admission a = table.admit(
                    source, t0, [&] { ++evicted; }, limits);
                if (a.evict) a.evict();
                // These counts are read while other threads change the table, so even a passing
                // excess fails the test.
                if (table.size() > limits.total || table.count(source) > limits.per_source) over_limit = true;
                // Every third round, the thread leaves its newest entry. leave is false when
                // another thread's newcomer has already evicted it, so each connection is counted
                // once.
                if (i % 3 == 0 && table.leave(source, a.id)) ++left;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over_limit);
    // Every admission ended as evicted or left, or is still held: evicted + left + size = 4 × 2000
    // = 8000.
    EXPECT_EQ(evicted + left + static_cast<long>(table.size()), kThreads * kRounds);
}

}  // namespace
}  // namespace qorvex::server
