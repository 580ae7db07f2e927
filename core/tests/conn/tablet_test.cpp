// One tablet connection up to its role: the TLS handshake, hello, the proof,
// and every way this part ends, with the log line each leaves (or none).

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <nlohmann/json.hpp>

#include "conn/service.hpp"
#include "conn/test_tablet.hpp"
#include "lib/pairing.hpp"

namespace qorvex::conn_test {
namespace {

using namespace std::chrono_literals;

// Both deadlines are cut to 300 ms so the timeout cases finish quickly instead of after the 5 s
// defaults.
ServiceOptions short_deadlines() {
    ServiceOptions o;
    o.deadlines = {300ms, 300ms};
    return o;
}

// A tablet connected over TLS that has read its hello.
std::unique_ptr<TestTablet> greeted(Service& service) {
    // connect performs TLS. A failure there or in reading hello gives nullptr, which callers
    // ASSERT on.
    auto tablet = TestTablet::connect(service.port());
    if (!tablet || !tablet->read_hello()) return nullptr;
    return tablet;
}

// No line about this peer shows up for a while.
void expect_no_line_for(const Service& service, const TestTablet& tablet) {
    // After 200 ms any line starting with this peer's prefix must be a "connected (" line. An
    // ending line such as a timeout or error fails the test.
    std::this_thread::sleep_for(200ms);
    for (const auto& line : service.lines()) {
        if (line.rfind(tablet.peer_text() + ":", 0) == 0) {
            EXPECT_NE(line.find(" connected ("), std::string::npos) << "unexpected line: " << line;
        }
    }
}

// Plain TCP with no ClientHello, so the 300 ms TLS deadline ends the connection.
TEST(Tablet, SilentClientEndsWithTlsTimedOut) {
    Service service(short_deadlines());
    auto tablet = TestTablet::connect_tcp(service.port());
    ASSERT_TRUE(tablet);
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": TLS timed out"));
}

TEST(Tablet, HandshakeEndingsAreLogged) {
    Service service;
    {
        auto tablet = TestTablet::connect_tcp(service.port());
        ASSERT_TRUE(tablet);
        const std::string peer = tablet->peer_text();
        // Dropping before any TLS bytes makes the service log a handshake EOF.
        tablet->drop();
        EXPECT_TRUE(service.wait_for_line(peer + ": tls handshake eof"));
    }
    {
        auto tablet = TestTablet::connect_tcp(service.port());
        ASSERT_TRUE(tablet);
        // An HTTP request is not a TLS ClientHello, so the handshake fails with the TLS library's
        // own message.
        ASSERT_TRUE(tablet->send_plain("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string prefix = tablet->peer_text() + ": ";
        // The TLS layer's own words, whatever they are.
        EXPECT_TRUE(Service::eventually([&] {
            for (const auto& line : service.lines()) {
                // Only the first line for this peer counts, and it must be something other than
                // the EOF text.
                if (line.rfind(prefix, 0) == 0) return line != prefix + "tls handshake eof";
            }
            return false;
        }));
    }
}

TEST(Tablet, HelloCarriesIdNameAndAFreshNonce) {
    ServiceOptions options;
    // Leading and trailing spaces are kept: hello must carry the name untrimmed.
    options.settings.name = "  Den PC ";
    Service service(options);
    std::set<std::string> nonces;
    for (int i = 0; i < 2; ++i) {
        auto tablet = TestTablet::connect(service.port());
        ASSERT_TRUE(tablet);
        ASSERT_TRUE(tablet->read_hello());
        auto hello = nlohmann::json::parse(tablet->hello_line());
        EXPECT_EQ(hello, nlohmann::json({{"t", "hello"},
                                         {"v", 1},
                                         {"velket", service.id()},
                                         {"name", "  Den PC "},
                                         {"nonce", tablet->nonce()}}));
        // Every nonce is 22 characters long.
        EXPECT_EQ(tablet->nonce().size(), 22u);
        nonces.insert(tablet->nonce());
        tablet->close_with_alert();
    }
    // Two connections gave two different nonces.
    EXPECT_EQ(nonces.size(), 2u);
}

TEST(Tablet, EmptyNameSettingSendsThePcName) {
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // With the default (empty) name setting, hello carries lib::pc_name().
    EXPECT_EQ(nlohmann::json::parse(tablet->hello_line())["name"], lib::pc_name());
    tablet->close_with_alert();
}

TEST(Tablet, NoAnswerToHello) {
    Service service(short_deadlines());
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // The client stays silent after hello, so the 300 ms deadline logs this line.
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": no answer to hello"));
    // Nothing is written before the connection goes.
    EXPECT_EQ(tablet->read_line().end, End::Dropped);
}

TEST(Tablet, CleanCloseAfterHelloIsQuietAndADropIsLogged) {
    Service service;
    auto quiet = greeted(service);
    ASSERT_TRUE(quiet);
    // A close alert after hello leaves no log line, while a bare drop leaves some line for the
    // peer.
    quiet->close_with_alert();
    expect_no_line_for(service, *quiet);

    auto dropped = greeted(service);
    ASSERT_TRUE(dropped);
    const std::string prefix = dropped->peer_text() + ": ";
    dropped->drop();
    EXPECT_TRUE(Service::eventually([&] {
        for (const auto& line : service.lines()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }));
}

// One row per kind of bad first line after hello.
struct FirstLineCase {
    const char* name;
    std::string line;    // what the tablet sends after hello
    std::string answer;  // the frame it gets, "" for none
    std::string logged;  // after "<peer>: ", "" for no line
};

class FirstLine : public ::testing::TestWithParam<FirstLineCase> {};

// For each row: send the line, read the answer frame if one is expected, see the connection
// dropped without an alert, check the log, and check that nothing stays registered.
TEST_P(FirstLine, IsAnsweredAndLogged) {
    const FirstLineCase& c = GetParam();
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->send(c.line));
    if (!c.answer.empty()) {
        EXPECT_EQ(tablet->read_line().text, c.answer);
    }
    // Then the connection goes without a close alert.
    EXPECT_EQ(tablet->read_line().end, End::Dropped);
    if (c.logged.empty()) {
        expect_no_line_for(service, *tablet);
    } else {
        EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": " + c.logged));
    }
    EXPECT_EQ(service.state().tablet_count(), 0u);
}

// The lambda turns each row's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLine,
    ::testing::Values(
        FirstLineCase{"ping", "{\"t\":\"ping\",\"seq\":1}\n", "{\"t\":\"denied\",\"why\":\"auth\"}\n", "no auth frame"},
        FirstLineCase{"not_json", "hello there\n", "{\"t\":\"denied\",\"why\":\"auth\"}\n", "no auth frame"},
        FirstLineCase{"wrong_mac",
                      "{\"t\":\"auth\",\"role\":\"keys\",\"mac\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}\n",
                      "{\"t\":\"denied\",\"why\":\"pair\"}\n", "wrong pair key"},
        FirstLineCase{"line_too_long", std::string(4096, 'x'), "", "line too long"},
        FirstLineCase{"not_utf8", "{\"t\":\"\xff\"}\n", "", "invalid utf-8 sequence of 1 bytes from index 6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tablet, ProofOverAnEarlierNonceIsRefused) {
    Service service;
    auto first = greeted(service);
    ASSERT_TRUE(first);
    // The proof is computed over the first connection's nonce and then replayed on a second
    // connection, which has a fresh nonce.
    const std::string stale = first->auth_line(service.key(), "keys", "");
    first->close_with_alert();

    auto second = greeted(service);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->send(stale));
    EXPECT_EQ(second->read_line().text, "{\"t\":\"denied\",\"why\":\"pair\"}\n");
    EXPECT_TRUE(service.wait_for_line(second->peer_text() + ": wrong pair key"));
}

TEST(Tablet, ProofAgainstTheKeyCopiedBeforeHello) {
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // The key is copied, then flipped under identity_mutex after hello. The proof made with the
    // old key is still accepted, so the connection checks against the key it took before sending
    // hello.
    const auto old_key = service.key();
    {
        std::unique_lock lock(service.state().identity_mutex);
        service.state().identity.key[0] ^= 0xff;
    }
    ASSERT_TRUE(tablet->send(tablet->auth_line(old_key, "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    tablet->close_with_alert();
}

TEST(Tablet, UnknownRoleIsLoggedThenDeniedQuietly) {
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // "Keys" with a capital K is not a known role, so roles are compared case-sensitively.
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "Keys", "Pad\x07 one")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"denied\",\"why\":\"role\"}\n");
    EXPECT_EQ(tablet->read_line().end, End::Dropped);
    // The connected line is written before the role is refused, and no further line follows it.
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": Pad one connected (Keys)"));
    expect_no_line_for(service, *tablet);
    EXPECT_EQ(service.state().tablet_count(), 0u);
}

// The role and the device name are the tablet's own texts: in the log line
// they are escaped, so a line feed or a terminal sequence cannot forge lines.
// The registered name keeps the text (the page shows it as sent).
TEST(Tablet, TabletTextsAreEscapedInTheConnectedLine) {
    Service service;
    auto odd_role = greeted(service);
    ASSERT_TRUE(odd_role);
    ASSERT_TRUE(
        odd_role->send(odd_role->auth_line(service.key(), "keys\n1700000000 [WARN] forged\x1b[2K", "Pad\u202e\\x")));
    EXPECT_EQ(odd_role->read_line().text, "{\"t\":\"denied\",\"why\":\"role\"}\n");
    EXPECT_TRUE(service.wait_for_line(odd_role->peer_text() +
                                      ": Pad\\u{202e}\\\\x connected (keys\\n1700000000 [WARN] forged\\u{1b}[2K)"));

    auto keys = greeted(service);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->send(keys->auth_line(service.key(), "keys", "Pad\u202e\\x")));
    EXPECT_EQ(keys->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(service.wait_for_line(keys->peer_text() + ": Pad\\u{202e}\\\\x connected (keys)"));
    {
        std::lock_guard lock(service.state().tablets_mutex);
        ASSERT_EQ(service.state().tablets.size(), 1u);
        // The registered name holds the raw text, not the escaped form.
        EXPECT_EQ(service.state().tablets.begin()->second.name, "Pad\u202e\\x");
    }
    // No captured line contains a line feed, so the forged text never starts a line of its own.
    for (const auto& line : service.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    keys->close_with_alert();
}

TEST(Tablet, AuthWithoutDeviceLogsAnEmptyName) {
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    // Two spaces: the empty name sits between ": " and " connected".
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ":  connected (keys)"));
    tablet->close_with_alert();
}

TEST(Tablet, GameRoleGoesToTheGamePipe) {
    ServiceOptions options;
    {
        // A port where nothing listens.
        asio::io_context io;
        // The probe is closed at the end of the block, leaving a port where nothing listens, so
        // connecting to the game fails with "game-off".
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        options.settings.game_port = probe.local_endpoint().port();
    }
    Service service(options);
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "game", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"denied\",\"why\":\"game-off\"}\n");
    EXPECT_TRUE(service.wait_for_line(tablet->peer_text() + ": tab connected (game)"));
    expect_no_line_for(service, *tablet);
    EXPECT_EQ(service.state().tablet_count(), 0u);
}

TEST(Tablet, BytesBehindTheAuthLineReachTheGameFirst) {
    asio::io_context io;
    asio::ip::tcp::acceptor game(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ServiceOptions options;
    options.settings.game_port = game.local_endpoint().port();
    Service service(options);
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // "early bytes" travel in the same write as the auth line and must still be forwarded to the
    // game before the later bytes.
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "game", "tab") + "early bytes"));
    // Blocks until the service has connected to the game port.
    asio::ip::tcp::socket socket = game.accept();
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"game\"}\n");
    ASSERT_TRUE(tablet->send(" and later ones"));
    // 26 bytes: 11 for "early bytes" plus 15 for " and later ones".
    std::string got(26, '\0');
    asio::read(socket, asio::buffer(got));
    EXPECT_EQ(got, "early bytes and later ones");
    tablet->close_with_alert();
    // Both ends are closed so that the service's registration goes away.
    socket.close();
    EXPECT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));
}

TEST(Tablet, BytesBehindTheAuthLineReachTheKeysLoop) {
    Service service;
    auto tablet = greeted(service);
    ASSERT_TRUE(tablet);
    // The ping shares one write with the auth line and must still be handled by the keys loop
    // after ready.
    ASSERT_TRUE(tablet->send(tablet->auth_line(service.key(), "keys", "tab") + "{\"t\":\"ping\",\"seq\":7}\n"));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    // The ack and the first status, in either order.
    std::set<std::string> next{tablet->read_line().text, tablet->read_line().text};
    EXPECT_TRUE(next.contains("{\"t\":\"ack\",\"seq\":7,\"r\":\"ok\"}\n"));
    tablet->close_with_alert();
}

}  // namespace
}  // namespace qorvex::conn_test
