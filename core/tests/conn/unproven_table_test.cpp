// The bookkeeping of connections before their proof: what counts as one
// source, and which connection gives way to a newcomer at each limit.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/unproven_table.hpp"

namespace qorvex::server {
namespace {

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
    UnprovenTable::Evict of(std::string name) {
        return [this, name] { ended.push_back(name); };
    }
};

// Runs what admit handed back, as the accept loop does.
UnprovenTable::Id enter(UnprovenTable& table, Evictions& log, const std::string& source, const std::string& name,
                        UnprovenLimits limits) {
    UnprovenTable::Admission a = table.admit(source, log.of(name), limits);
    if (a.evict) a.evict();
    return a.id;
}

TEST(UnprovenTable, BeyondItsLimitASourceGivesUpItsOldest) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits{.per_source = 2, .total = 100};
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

TEST(UnprovenTable, AtTheTotalTheSourceHoldingTheMostGivesWay) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits{.per_source = 8, .total = 6};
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
    const UnprovenLimits limits{.per_source = 8, .total = 2};
    enter(table, log, "a", "a1", limits);
    enter(table, log, "b", "b1", limits);
    enter(table, log, "c", "c1", limits);  // a and b hold one each: a's is older
    enter(table, log, "a", "a2", limits);  // b and c hold one each: b's is older
    EXPECT_EQ(log.ended, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(table.count("a"), 1u);
    EXPECT_EQ(table.count("b"), 0u);
    // Limits of 0 are taken as 1: the newcomer still gets its place.
    enter(table, log, "a", "a3", {.per_source = 0, .total = 0});
    EXPECT_EQ(log.ended.back(), "a2");
    EXPECT_EQ(table.size(), 2u);
}

TEST(UnprovenTable, LeavingFreesThePlaceOnce) {
    UnprovenTable table;
    Evictions log;
    const UnprovenLimits limits{.per_source = 1, .total = 10};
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

// Workers admit and end connections at once, as the accept loop and the
// connection tasks do; every connection leaves or is evicted exactly once and
// the limits hold throughout.
TEST(UnprovenTable, ManyThreadsKeepTheCountsRight) {
    UnprovenTable table;
    const UnprovenLimits limits{.per_source = 3, .total = 10};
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
                    source, [&] { ++evicted; }, limits);
                if (a.evict) a.evict();
                if (table.size() > limits.total || table.count(source) > limits.per_source) over_limit = true;
                if (i % 3 == 0 && table.leave(source, a.id)) ++left;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over_limit);
    EXPECT_EQ(evicted + left + static_cast<long>(table.size()), kThreads * kRounds);
}

}  // namespace
}  // namespace qorvex::server
