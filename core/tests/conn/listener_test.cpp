// The accept loop: its limit of registered connections, failed accepts, and
// what connection_task logs.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "conn/service.hpp"
#include "conn/test_tablet.hpp"
#include "server/connection.hpp"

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

TEST(Listener, PeerTextIsAddressColonPort) {
    EXPECT_EQ(server::peer_text({asio::ip::make_address("192.168.1.20"), 51234}), "192.168.1.20:51234");
}

}  // namespace
}  // namespace qorvex::conn_test
