// The front door: hello, proof, roles, deadlines and the connection limit,
// seen from a tablet and from the service's log.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "service_fixture.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TabletTest : public ServiceTest {};

TEST_F(TabletTest, HelloCarriesIdentityNameAndAFreshNonce) {
    ServiceOptions options;
    options.name = "  Rig  ";
    ASSERT_NO_FATAL_FAILURE(start_service(options));
    auto a = connect_tls();
    auto b = connect_tls();
    ASSERT_TRUE(a && b);
    auto ha = a->hello();
    auto hb = b->hello();
    ASSERT_TRUE(ha && hb);
    EXPECT_EQ(ha->v, 1u);
    EXPECT_EQ(ha->velket, pairing_.id);
    EXPECT_EQ(ha->name, "  Rig  ");
    EXPECT_EQ(ha->nonce.size(), 22u);
    EXPECT_NE(ha->nonce, hb->nonce);
}

// Refusals after hello: what the tablet reads, and what the log says.
TEST_F(TabletTest, RefusedFirstFrames) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    PairKey wrong_key = pairing_.key;
    wrong_key[0] ^= 0xff;
    struct Case {
        const char* name;
        // The first line, given the nonce of this connection.
        std::function<std::string(const std::string&)> first;
        const char* denied;     // the frame the tablet gets, or "" for none
        const char* error;      // the listener's "<peer>: <error>", or "" for none
        const char* connected;  // the role in the "connected" line, or "" for none
    };
    const std::vector<Case> cases = {
        {"ping first", [](const std::string&) { return std::string("{\"t\":\"ping\",\"seq\":1}\n"); },
         R"({"t":"denied","why":"auth"})", "no auth frame", ""},
        {"not json", [](const std::string&) { return std::string("hello there\n"); }, R"({"t":"denied","why":"auth"})",
         "no auth frame", ""},
        {"wrong key", [&](const std::string& n) { return auth_line(auth_label(), wrong_key, "keys", n, "Tab"); },
         R"({"t":"denied","why":"pair"})", "wrong pair key", ""},
        {"other nonce",
         [&](const std::string&) { return auth_line(auth_label(), pairing_.key, "keys", std::string(22, 'A'), "Tab"); },
         R"({"t":"denied","why":"pair"})", "wrong pair key", ""},
        {"role case", [&](const std::string& n) { return auth_line(auth_label(), pairing_.key, "Keys", n, "Tab"); },
         R"({"t":"denied","why":"role"})", "", "Keys"},
        {"line too long", [](const std::string&) { return std::string(4096, 'x'); }, "", "line too long", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = connect_tls();
        ASSERT_TRUE(t);
        auto hello = t->hello();
        ASSERT_TRUE(hello) << hello.error();
        ASSERT_TRUE(t->send_raw(c.first(hello->nonce)));
        auto r = t->read_line(5s);
        if (*c.denied != '\0') {
            EXPECT_EQ(r.data, std::string(c.denied) + "\n") << to_string(r.status);
            r = t->read_line(5s);
        }
        // The service closes without the TLS alert.
        EXPECT_EQ(r.status, ReadStatus::Closed) << r.data;
        auto error = wait_peer_error(*t, *c.error != '\0' ? 3s : 300ms);
        if (*c.error != '\0') {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message, t->peer_text() + ": " + c.error);
            EXPECT_EQ(error->level, "info");
        } else {
            EXPECT_FALSE(error) << error->message;
        }
        if (*c.connected != '\0') {
            EXPECT_TRUE(harness_->wait_log(fmt::format("{}: Tab connected ({})", t->peer_text(), c.connected), 1s));
        }
        EXPECT_EQ(harness_->tablets(), 0u);
    }
}

// Peers that never finish TLS: closing during the handshake has its own text;
// garbage instead of a ClientHello ends with the TLS layer's error.
TEST_F(TabletTest, HandshakeEndings) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto closes = TabletClient::connect_tcp_only(port_);
    ASSERT_TRUE(closes);
    (*closes)->drop();
    auto eof = wait_peer_error(**closes, 3s);
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof->message, (*closes)->peer_text() + ": tls handshake eof");

    auto garbage = TabletClient::connect_tcp_only(port_);
    ASSERT_TRUE(garbage);
    ASSERT_TRUE((*garbage)->send_raw("GET / HTTP/1.0\r\n\r\n"));
    auto failed = wait_peer_error(**garbage, 3s);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->message, (*garbage)->peer_text() + ": TLS timed out");
    EXPECT_EQ(harness_->tablets(), 0u);
}

TEST_F(TabletTest, AuthWithoutDeviceLogsAnEmptyName) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto t = connect_tls();
    ASSERT_TRUE(t);
    auto hello = t->hello();
    ASSERT_TRUE(hello);
    std::string mac = auth_proof(auth_label(), pairing_.key, "keys", hello->nonce);
    ASSERT_TRUE(t->send_line(fmt::format(R"({{"t":"auth","role":"keys","mac":"{}"}})", mac)));
    EXPECT_EQ(next_frame(*t).line, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(harness_->wait_log(t->peer_text() + ":  connected (keys)", 2s)) << harness_->transcript();
}

TEST_F(TabletTest, CleanCloseAfterHelloLogsNothing) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto t = connect_tls();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->hello());
    t->close_with_alert();
    EXPECT_FALSE(wait_peer_error(*t, 500ms));
}

// Both deadlines are 5 s; one test waits them out together.
TEST_F(TabletTest, SilentPeersAreEndedAtTheirDeadlines) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto start = Clock::now();
    auto tcp_only = TabletClient::connect_tcp_only(port_);
    ASSERT_TRUE(tcp_only);
    auto silent = connect_tls();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->hello());

    auto tls_timeout = wait_peer_error(**tcp_only, 9s);
    ASSERT_TRUE(tls_timeout);
    EXPECT_EQ(tls_timeout->message, (*tcp_only)->peer_text() + ": TLS timed out");
    auto no_answer = wait_peer_error(*silent, 9s);
    ASSERT_TRUE(no_answer);
    EXPECT_EQ(no_answer->message, silent->peer_text() + ": no answer to hello");
    EXPECT_GE(Clock::now() - start, 4500ms);
    // No denied frame: the stream just ends.
    auto r = silent->read_line(2s);
    EXPECT_EQ(r.status, ReadStatus::Closed);
    EXPECT_EQ(r.data, "");
}

// A stranger that connects and drops in a loop fills no disk: a few lines of
// the first second, then one summary a second that counts the rest. Every
// attempt stands for one line or one count: its own ending, or a refusal
// (it came faster than one address may open, or a newcomer pushed it out).
TEST_F(TabletTest, AConnectAndDropLoopIsSummedUpInTheLog) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    constexpr long kAttempts = 40;
    for (long i = 0; i < kAttempts; ++i) {
        auto t = TabletClient::connect_tcp_only(port_);
        ASSERT_TRUE(t);
        (*t)->drop();
    }
    long written = 0;
    long summed = 0;
    const bool all = harness_->wait_logs(
        [&](const std::vector<LogLine>& logs) {
            written = 0;
            summed = 0;
            for (const auto& l : logs) {
                if (l.message.rfind("… and ", 0) == 0 && l.message.ends_with(" more from 127.0.0.1")) {
                    EXPECT_EQ(l.level, "info");
                    summed += std::stol(l.message.substr(std::string_view("… and ").size()));
                } else if (l.message.rfind("127.0.0.1:", 0) == 0 || (l.message.rfind("refused 127.0.0.1:", 0) == 0 &&
                                                                     l.message.ends_with(": too many connections"))) {
                    ++written;
                }
            }
            return written + summed == kAttempts;
        },
        30s);
    EXPECT_TRUE(all) << harness_->transcript();
    EXPECT_LE(written, 5);
}

TEST_F(TabletTest, SixteenRegisteredTabletsTurnTheNextAway) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    std::vector<std::unique_ptr<TabletClient>> tablets;
    for (int i = 0; i < 16; ++i) {
        tablets.push_back(connect_as("keys", fmt::format("tab{}", i)));
        ASSERT_TRUE(tablets.back());
    }
    ASSERT_TRUE(harness_->wait_tablets(16, 3s));

    // The 17th is closed before TLS.
    auto refused = TabletClient::connect_tcp_only(port_);
    ASSERT_TRUE(refused);
    auto r = (*refused)->read_some(3s);
    EXPECT_EQ(r.status, ReadStatus::Closed);
    auto warn = harness_->wait_log(fmt::format("refused {}: too many connections", (*refused)->peer_text()), 2s);
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, "warn");

    // One leaves; the next is admitted.
    tablets.back()->close_with_alert();
    tablets.pop_back();
    ASSERT_TRUE(harness_->wait_tablets(15, 3s));
    EXPECT_TRUE(connect_as("keys", "late"));
}

}  // namespace
}  // namespace qorvex::e2e
