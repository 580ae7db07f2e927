// The accept loop: its limit of registered connections, failed accepts, and
// what connection_task logs.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/service.hpp"
#include "conn/test_tablet.hpp"
#include "server/connection.hpp"
#include "server/tablet_conn.hpp"
#include "support/connect_flood.hpp"

namespace qorvex::conn_test {
namespace {

using namespace std::chrono_literals;

void register_tablets(server::ServerState& state, int n) {
    for (int i = 0; i < n; ++i) state.register_tablet({"t", "keys"});
}

TEST(Listener, AdmitsWithFifteenRegisteredAndRefusesWithSixteen) {
    Service service;
    register_tablets(service.state(), 15);
    auto admitted = TestTablet::connect(service.port());
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->read_hello());

    register_tablets(service.state(), 1);
    auto refused = TestTablet::connect_tcp(service.port());
    ASSERT_TRUE(refused);
    // Closed before the handshake: the TLS layer sees the end of the stream.
    EXPECT_FALSE(refused->handshake(2s));
    EXPECT_TRUE(service.wait_for_line("refused " + refused->peer_text() + ": too many connections"));
    admitted->close_with_alert();
}

TEST(Listener, UnprovenConnectionsAreNotCounted) {
    Service service;
    std::vector<std::unique_ptr<TestTablet>> tablets;
    for (int i = 0; i < 20; ++i) {
        // Twenty devices: twenty addresses.
        auto t = TestTablet::connect(service.port(), 5s, "127.0.0.1", "127.0.0." + std::to_string(10 + i));
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->read_hello());
        tablets.push_back(std::move(t));
    }
    for (auto& t : tablets) ASSERT_TRUE(t->send(t->auth_line(service.key(), "keys", "tab")));
    for (auto& t : tablets) EXPECT_EQ(t->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_EQ(service.state().tablet_count(), 20u);
    for (auto& t : tablets) t->close_with_alert();
    EXPECT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));
    for (const auto& line : service.lines()) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

TEST(Listener, FailedAcceptsAreLoggedAndRetriedAfterAPause) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open pipes, and fail without descriptors.
    GTEST_SKIP() << "needs every descriptor of the process";
#endif
    Service service;
    // Use up every descriptor but one, which the tablet's own socket takes:
    // accepting its connection then fails until descriptors are back.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto tablet = TestTablet::connect_tcp(service.port());
    std::this_thread::sleep_for(1s);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(tablet);

    auto lines = service.lines();
    const auto failures = std::count(lines.begin(), lines.end(), "accept: Too many open files (os error 24)");
    // One failure every 200 ms over about one second.
    EXPECT_GE(failures, 3);
    EXPECT_LE(failures, 7);
    // Only that attempt was lost: the connection is served once descriptors are back.
    ASSERT_TRUE(tablet->handshake());
    EXPECT_TRUE(tablet->read_hello());
    tablet->close_with_alert();
}

// What the log says about connections that ended before their proof, over
// every address: lines written (the ending, or a refusal: an attempt that
// came faster than its address may open, or that a newcomer pushed out),
// the sum of the per-address summaries, and the sum and peer count of the
// summaries over all addresses.
struct EarlyEndingTally {
    long written = 0;
    long per_peer = 0;
    long over_all = 0;
    long over_all_lines = 0;
    long total() const { return written + per_peer + over_all; }
};
EarlyEndingTally tally_early_endings(const Service& service, const std::string& ending) {
    EarlyEndingTally out;
    const std::string summary = "… and ";
    for (const auto& line : service.lines()) {
        if (line.rfind(summary, 0) == 0) {
            const long n = std::stol(line.substr(summary.size()));
            if (line.ends_with(" peers") || line.ends_with(" peer")) {
                out.over_all += n;
                ++out.over_all_lines;
            } else {
                out.per_peer += n;
            }
        } else if (line.find(ending) != std::string::npos ||
                   (line.rfind("refused ", 0) == 0 && line.ends_with(": too many connections"))) {
            ++out.written;
        }
    }
    return out;
}

// A stranger connecting and dropping in a loop: a few lines, then summaries
// that still account for every attempt, whether it ended by itself or was
// refused.
TEST(Listener, AConnectAndDropLoopIsSummedUpInTheLog) {
    Service service;
    constexpr long kAttempts = 60;
    for (long i = 0; i < kAttempts; ++i) {
        auto t = TestTablet::connect_tcp(service.port());
        ASSERT_TRUE(t);
        t->drop();
    }
    ASSERT_TRUE(Service::eventually(
        [&] { return tally_early_endings(service, ": tls handshake eof").total() == kAttempts; }, 30s))
        << testing::PrintToString(service.lines());
    const EarlyEndingTally seen = tally_early_endings(service, ": tls handshake eof");
    EXPECT_LE(seen.written, 5);
    EXPECT_GE(seen.per_peer, kAttempts - 5);

    // A tablet that proves its key is logged as ever.
    auto tablet = TestTablet::connect(service.port());
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->read_hello());
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": tab connected (keys)"));
    tablet->close_with_alert();
}

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

// A service with narrow limits on connections before their proof, holding
// two such connections from 127.0.0.2 and then one from 127.0.0.3.
class UnprovenLimitsTest : public testing::Test {
protected:
    void start(server::UnprovenLimits limits) {
        ServiceOptions options;
        options.deadlines = {20s, 20s};
        options.limits = limits;
        service_ = std::make_unique<Service>(options);
        a1 = TestTablet::connect_tcp(service_->port(), "127.0.0.1", loopback(2));
        a2 = TestTablet::connect_tcp(service_->port(), "127.0.0.1", loopback(2));
        b1 = TestTablet::connect_tcp(service_->port(), "127.0.0.1", loopback(3));
        ASSERT_TRUE(a1 && a2 && b1);
        ASSERT_TRUE(Service::eventually([&] { return service_->state().unproven.size() == 3; }));
    }

    std::unique_ptr<Service> service_;
    std::unique_ptr<TestTablet> a1, a2, b1;
};

// Beyond the limit of its address, a newcomer takes the place of that
// address's oldest connection that has sent nothing; other addresses keep
// theirs, and so does one that is past its hello.
TEST_F(UnprovenLimitsTest, ANewcomerPushesOutTheOldestSilentConnectionOfItsAddress) {
    ASSERT_NO_FATAL_FAILURE(start({.per_source = 2, .total = 256, .settling = 0s}));
    Service& service = *service_;

    auto a3 = TestTablet::connect_tcp(service.port(), "127.0.0.1", loopback(2));
    ASSERT_TRUE(a3);
    // Closed before its handshake, and logged as a refusal.
    EXPECT_TRUE(service.wait_for_line("refused " + a1->peer_text() + ": too many connections"));
    EXPECT_FALSE(a1->handshake(2s));
    ASSERT_TRUE(a2->handshake());
    EXPECT_TRUE(a2->read_hello());
    ASSERT_TRUE(b1->handshake());
    EXPECT_TRUE(b1->read_hello());

    // A tablet from the same address pushes out a3, which has sent nothing,
    // not a2, which waits after its hello; and gets in.
    auto tablet = TestTablet::connect(service.port(), 5s, "127.0.0.1", loopback(2));
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->read_hello());
    EXPECT_TRUE(service.wait_for_line("refused " + a3->peer_text() + ": too many connections"));
    EXPECT_FALSE(a3->handshake(2s));
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_EQ(service.state().tablet_count(), 1u);
    // a2 and b1 were never touched.
    EXPECT_EQ(a2->read_line(200ms).end, End::Timeout);
    EXPECT_EQ(b1->read_line(200ms).end, End::Timeout);
    EXPECT_EQ(service.state().unproven.count("127.0.0.2"), 1u);
    EXPECT_EQ(service.state().unproven.count("127.0.0.3"), 1u);

    tablet->close_with_alert();
    for (auto* t : {a2.get(), b1.get()}) t->drop();
    EXPECT_TRUE(Service::eventually([&] { return service.state().unproven.size() == 0; }));
}

// A stranger on the tablet's own address (a shared network, a second program
// on the tablet) holding 8 silent connections and opening a new one the
// moment one is closed: each tablet in turn gets in, since its connection,
// once its handshake began, outlives the stranger's.
TEST(Listener, ATabletGetsInPastSilentRenewedStrangersOnItsOwnAddress) {
    ServiceOptions options;
    options.deadlines = {60s, 60s};
    Service service(options);
    test::ConnectFlood stranger({.source = loopback(2),
                                 .port = service.port(),
                                 .connections = 8,
                                 .renew_every = std::nullopt,
                                 .renew_when_closed = true,
                                 .more_sources = {},
                                 .limit = std::chrono::seconds(120)});
    ASSERT_TRUE(stranger.wait_opened(10s));
    ASSERT_TRUE(Service::eventually([&] { return service.state().unproven.count("127.0.0.2") == 8; }, 10s));
    constexpr int kTablets = 6;
    int attempts = 0;
    for (int i = 0; i < kTablets; ++i) {
        bool in = false;
        // A tablet that arrives while the stranger's places are all fresh is
        // turned away and tries again, as a tablet does.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!in && std::chrono::steady_clock::now() < until) {
            if (attempts++ > 0) std::this_thread::sleep_for(20ms);
            auto tablet = TestTablet::connect(service.port(), 5s, "127.0.0.1", loopback(2));
            if (!tablet || !tablet->read_hello()) continue;
            if (!tablet->send(tablet->auth_line(service.key(), "keys", "tab"))) continue;
            in = tablet->read_line().text == "{\"t\":\"ready\",\"role\":\"keys\"}\n";
            tablet->close_with_alert();
        }
        ASSERT_TRUE(in) << "tablet " << i << " after " << attempts << " attempts";
    }
    std::printf("%d tablets in %d attempts beside %zu connects of the stranger\n", kTablets, attempts,
                stranger.connects());
}

// At the limit over all addresses, the address that holds the most gives way,
// so a tablet from an address of its own always gets in.
TEST_F(UnprovenLimitsTest, AtTheTotalTheAddressHoldingTheMostGivesWay) {
    ASSERT_NO_FATAL_FAILURE(start({.per_source = 8, .total = 3}));
    Service& service = *service_;

    auto tablet = TestTablet::connect(service.port(), 5s, "127.0.0.1", loopback(4));
    ASSERT_TRUE(tablet);
    EXPECT_FALSE(a1->handshake(2s));
    ASSERT_TRUE(tablet->read_hello());
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(service.wait_for_line("refused " + a1->peer_text() + ": too many connections"));
    // Its place is free once the proof is good.
    EXPECT_TRUE(Service::eventually([&] { return service.state().unproven.size() == 2; }));
    ASSERT_TRUE(a2->handshake());
    ASSERT_TRUE(b1->handshake());

    tablet->close_with_alert();
    a2->drop();
    b1->drop();
    EXPECT_TRUE(Service::eventually([&] { return service.state().unproven.size() == 0; }));
}

// Strangers from many addresses, each under its own limit: the lines over all
// of them keep to one budget a second, and the rest is summed up.
TEST(Listener, ManyAddressesShareOneLogBudget) {
    Service service;
    constexpr int kAddresses = 60;
    constexpr int kEach = 3;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kEach; ++round) {
        for (int host = 0; host < kAddresses; ++host) {
            auto t = TestTablet::connect_tcp(service.port(), "127.0.0.1", "127.0.1." + std::to_string(10 + host));
            ASSERT_TRUE(t);
            t->drop();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    constexpr long kAttempts = kAddresses * kEach;
    ASSERT_TRUE(Service::eventually(
        [&] { return tally_early_endings(service, ": tls handshake eof").total() == kAttempts; }, 30s))
        << testing::PrintToString(service.lines());
    const EarlyEndingTally seen = tally_early_endings(service, ": tls handshake eof");
    // Every address stayed within its own limit of 5, so only the budget
    // over all of them (20 a second) can have left lines out.
    const long seconds_begun = static_cast<long>(seconds) + 2;
    EXPECT_LE(seen.written, 20 * seconds_begun) << seconds;
    EXPECT_GE(seen.over_all, kAttempts - 20 * seconds_begun);
    EXPECT_GE(seen.over_all_lines, 1);
    EXPECT_LE(seen.over_all_lines, seconds_begun + 1);
}

TEST(Listener, PeerTextIsAddressColonPort) {
    EXPECT_EQ(server::peer_text({asio::ip::make_address("192.168.1.20"), 51234}), "192.168.1.20:51234");
}

}  // namespace
}  // namespace qorvex::conn_test
