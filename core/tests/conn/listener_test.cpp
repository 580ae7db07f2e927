// The accept loop: its limit of registered connections, failed accepts, and
// what connection_task logs.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/service.hpp"
#include "conn/test_tablet.hpp"
#include "server/connection.hpp"
#include "server/tablet_conn.hpp"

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
        auto t = TestTablet::connect(service.port());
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

// Lines that start with this peer address and are not "connected" lines, and
// the sum of the summaries for that address.
struct EndingLines {
    long written = 0;
    long summed = 0;
};
EndingLines ending_lines(const Service& service, const std::string& address, const std::string& ending) {
    EndingLines out;
    const std::string summary = "… and ";
    const std::string from = " more from " + address;
    for (const auto& line : service.lines()) {
        if (line.rfind(summary, 0) == 0 && line.size() > from.size() &&
            line.compare(line.size() - from.size(), from.size(), from) == 0) {
            out.summed += std::stol(line.substr(summary.size()));
        } else if (line.find(ending) != std::string::npos) {
            ++out.written;
        }
    }
    return out;
}

// A stranger connecting and dropping in a loop: a few lines, then summaries
// that still account for every attempt.
TEST(Listener, AConnectAndDropLoopIsSummedUpInTheLog) {
    Service service;
    constexpr long kAttempts = 60;
    for (long i = 0; i < kAttempts; ++i) {
        auto t = TestTablet::connect_tcp(service.port());
        ASSERT_TRUE(t);
        t->drop();
    }
    ASSERT_TRUE(Service::eventually(
        [&] {
            const EndingLines seen = ending_lines(service, "127.0.0.1", ": tls handshake eof");
            return seen.written + seen.summed == kAttempts;
        },
        5s))
        << testing::PrintToString(service.lines());
    const EndingLines seen = ending_lines(service, "127.0.0.1", ": tls handshake eof");
    EXPECT_LE(seen.written, 5);
    EXPECT_GE(seen.summed, kAttempts - 5);

    // A tablet that proves its key is logged as ever.
    auto tablet = TestTablet::connect(service.port());
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->read_hello());
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": tab connected (keys)"));
    tablet->close_with_alert();
}

// At most 64 connections wait for their handshake or proof; more are closed
// before TLS, and a place frees up as soon as one proves its key or ends.
TEST(Listener, ConnectionsBeforeTheirProofAreCapped) {
    ServiceOptions options;
    options.deadlines = {20s, 20s};
    Service service(options);
    std::vector<std::unique_ptr<TestTablet>> waiting;
    for (std::size_t i = 0; i < server::kMaxUnprovenConnections; ++i) {
        waiting.push_back(TestTablet::connect_tcp(service.port()));
        ASSERT_TRUE(waiting.back());
    }
    ASSERT_TRUE(Service::eventually([&] { return service.state().unproven == server::kMaxUnprovenConnections; }));

    constexpr long kTurnedAway = 8;
    for (long i = 0; i < kTurnedAway; ++i) {
        auto late = TestTablet::connect_tcp(service.port());
        ASSERT_TRUE(late);
        EXPECT_FALSE(late->handshake(2s));
    }
    ASSERT_TRUE(Service::eventually(
        [&] {
            const EndingLines seen = ending_lines(service, "127.0.0.1", ": too many connections");
            return seen.written + seen.summed == kTurnedAway;
        },
        5s))
        << testing::PrintToString(service.lines());
    EXPECT_LE(ending_lines(service, "127.0.0.1", ": too many connections").written, 5);
    EXPECT_EQ(service.state().unproven, server::kMaxUnprovenConnections);

    // One of them finishes TLS and proves its key: registered, its place free.
    ASSERT_TRUE(waiting.front()->handshake());
    ASSERT_TRUE(waiting.front()->read_hello());
    ASSERT_TRUE(waiting.front()->send(waiting.front()->auth_line(service.key(), "keys", "tab")));
    EXPECT_EQ(waiting.front()->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_EQ(service.state().tablet_count(), 1u);
    EXPECT_TRUE(Service::eventually([&] { return service.state().unproven == server::kMaxUnprovenConnections - 1; }));
    auto next = TestTablet::connect(service.port());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->read_hello());

    // Every place comes back when the connections end.
    next->drop();
    for (auto& t : waiting) t->drop();
    EXPECT_TRUE(Service::eventually([&] { return service.state().unproven == 0; }));
}

TEST(Listener, PeerTextIsAddressColonPort) {
    EXPECT_EQ(server::peer_text({asio::ip::make_address("192.168.1.20"), 51234}), "192.168.1.20:51234");
}

}  // namespace
}  // namespace qorvex::conn_test
