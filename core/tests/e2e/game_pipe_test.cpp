// A game tablet piped to a fake game service: bytes both ways, the bytes
// that rode behind the auth line, half-closes from each side, and the
// service refusing or hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "service_fixture.hpp"
#include "support/fake_game_service.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = FakeGameService::Mode;

const std::string kReadyGame = "{\"t\":\"ready\",\"role\":\"game\"}\n";
const std::string kGameOff = "{\"t\":\"denied\",\"why\":\"game-off\"}\n";

ServiceOptions game_options(std::uint16_t port) {
    ServiceOptions o;
    o.game_port = port;
    return o;
}

class GamePipeTest : public ServiceTest {
protected:
    void start_with(Mode mode, std::string payload = {}) {
        auto g = FakeGameService::start(mode, std::move(payload));
        ASSERT_TRUE(g) << g.error();
        game_ = std::move(*g);
        ASSERT_NO_FATAL_FAILURE(start_service(game_options(game_->port())));
    }
    // A game tablet whose pipe stands ("ready" read).
    std::unique_ptr<TabletClient> connect_piped(std::string_view extra = {}) {
        auto t = connect_as("game", "Tab", extra);
        if (t) {
            EXPECT_EQ(t->read_line(5s).data, kReadyGame);
        }
        return t;
    }
    std::unique_ptr<FakeGameService> game_;
};

TEST_F(GamePipeTest, BytesBehindTheAuthLineGoFirstThenBothWays) {
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::Record));
    auto t = connect_piped("early|");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send_raw("late"));
    ASSERT_TRUE(game_->wait_received(0, 10, 3s)) << game_->received(0);
    EXPECT_EQ(game_->received(0), "early|late");
    ASSERT_TRUE(harness_->wait_tablets(1, 2s));

    const std::string big = FakeGameService::pattern(300'000, 7);
    ASSERT_TRUE(game_->send(0, big));
    auto r = t->read_exact(big.size(), 10s);
    EXPECT_EQ(r.status, ReadStatus::Data) << r.data.size() << " of " << big.size();
    EXPECT_TRUE(r.data == big);

    // The pipe lasts until both sides have ended theirs.
    t->close_with_alert();
    ASSERT_TRUE(game_->wait_peer_closed(0, 3s));
    ASSERT_TRUE(game_->shutdown_send(0));
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
}

TEST_F(GamePipeTest, EchoRoundTripsLargeTraffic) {
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::Echo));
    auto t = connect_piped();
    ASSERT_TRUE(t);
    const std::string big = FakeGameService::pattern(1'000'000, 3);
    // Send in pieces while reading back, so neither side's buffers fill up.
    std::string back;
    for (std::size_t off = 0; off < big.size(); off += 64 * 1024) {
        ASSERT_TRUE(t->send_raw(std::string_view(big).substr(off, 64 * 1024)));
        auto r = t->read_exact(std::min<std::size_t>(64 * 1024, big.size() - off), 10s);
        ASSERT_EQ(r.status, ReadStatus::Data);
        back += r.data;
    }
    EXPECT_TRUE(back == big);
}

// The tablet ends its side with the TLS alert: the game sees the end after
// all of the tablet's bytes and can still answer until it ends too.
TEST_F(GamePipeTest, TabletHalfCloseStillCarriesTheGamesAnswer) {
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::Record));
    auto t = connect_piped();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send_raw("request"));
    ASSERT_TRUE(t->shutdown_send());
    ASSERT_TRUE(game_->wait_peer_closed(0, 3s));
    EXPECT_EQ(game_->received(0), "request");
    EXPECT_FALSE(game_->peer_reset(0));

    ASSERT_TRUE(game_->send(0, "answer"));
    ASSERT_TRUE(game_->shutdown_send(0));
    auto rest = t->read_to_end(5s);
    EXPECT_EQ(rest.data, "answer");
    EXPECT_EQ(rest.status, ReadStatus::EndOfStream) << rest.error;
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
    EXPECT_FALSE(wait_peer_error(*t, 300ms));
}

// The game ends its side first: the tablet gets every byte and then the TLS
// alert, and can still send until it closes its own side.
TEST_F(GamePipeTest, GameHalfCloseEndsWithTheAlertAfterAllBytes) {
    const std::string payload = FakeGameService::pattern(200'000, 11);
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::CloseAfterSending, payload));
    auto t = connect_piped();
    ASSERT_TRUE(t);
    auto all = t->read_to_end(10s);
    EXPECT_EQ(all.status, ReadStatus::EndOfStream) << all.error;
    EXPECT_EQ(all.data.size(), payload.size());
    EXPECT_TRUE(all.data == payload);

    ASSERT_TRUE(t->send_raw("after"));
    ASSERT_TRUE(game_->wait_received(0, 5, 3s));
    EXPECT_EQ(game_->received(0), "after");
    ASSERT_TRUE(harness_->wait_tablets(1, 2s));
    t->close_with_alert();
    EXPECT_TRUE(game_->wait_peer_closed(0, 3s));
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
    EXPECT_FALSE(wait_peer_error(*t, 300ms));
}

TEST_F(GamePipeTest, TabletDropEndsThePipeWithAnError) {
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::Record));
    auto t = connect_piped();
    ASSERT_TRUE(t);
    ASSERT_TRUE(harness_->wait_tablets(1, 2s));
    t->drop();
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
    EXPECT_TRUE(game_->wait_peer_closed(0, 3s));
    EXPECT_TRUE(wait_peer_error(*t, 3s));
}

TEST_F(GamePipeTest, NewPairingCodeClosesBothSides) {
    ASSERT_NO_FATAL_FAILURE(start_with(Mode::Record));
    auto t = connect_piped();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send_raw("abc"));
    ASSERT_TRUE(game_->wait_received(0, 3, 3s));
    ASSERT_TRUE(harness_->wait_tablets(1, 2s));
    EXPECT_EQ(harness_->ask("new_pairing_code", "rotated "), "rotated ok");
    auto end = t->read_to_end(5s);
    EXPECT_EQ(end.status, ReadStatus::Closed);
    EXPECT_EQ(end.data, "");
    EXPECT_TRUE(game_->wait_peer_closed(0, 3s));
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
    EXPECT_FALSE(wait_peer_error(*t, 300ms));
}

TEST_F(GamePipeTest, RefusedPortAnswersGameOffAtOnce) {
    // A bound socket that does not listen: connects to it are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_NO_FATAL_FAILURE(start_service(game_options(ntohs(addr.sin_port))));

    auto t = connect_as("game");
    ASSERT_TRUE(t);
    auto start = Clock::now();
    EXPECT_EQ(t->read_line(5s).data, kGameOff);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(t->read_line(3s).status, ReadStatus::Closed);
    EXPECT_EQ(harness_->tablets(), 0u);
    // Only the "connected" line names this peer.
    EXPECT_FALSE(wait_peer_error(*t, 300ms));
    EXPECT_EQ(peer_logs(*t).size(), 1u);
    ::close(fd);
}

TEST_F(GamePipeTest, HangingConnectAnswersGameOffAfterTwoSeconds) {
    auto hole = BlackHole::open();
    ASSERT_TRUE(hole) << hole.error();
    ASSERT_NO_FATAL_FAILURE(start_service(game_options((*hole)->port())));
    auto t = connect_as("game");
    ASSERT_TRUE(t);
    auto start = Clock::now();
    EXPECT_EQ(t->read_line(6s).data, kGameOff);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1800ms);
    EXPECT_LT(waited, 4000ms);
    EXPECT_EQ(harness_->tablets(), 0u);
    EXPECT_FALSE(wait_peer_error(*t, 300ms));
}

}  // namespace
}  // namespace qorvex::e2e
