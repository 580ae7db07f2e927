// The loop of a "keys" connection: ready, status and saw frames, one ack per
// line in order, and every way it ends, each with the presser told and the
// entry gone from the tablets.

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "conn/service.hpp"
#include "conn/test_tablet.hpp"

namespace qorvex::conn_test {
namespace {

using namespace std::chrono_literals;

const std::string kReady = "{\"t\":\"ready\",\"role\":\"keys\"}\n";
const std::string kFirstStatus = "{\"t\":\"status\",\"game\":\"\",\"service\":false,\"binds\":\"\",\"held\":0}\n";

// A tablet past its proof, with "ready" and the first status read.
std::unique_ptr<TestTablet> keys_tablet(Service& service, std::string_view device = "tab") {
    auto tablet = TestTablet::connect(service.port());
    if (!tablet || !tablet->read_hello()) return nullptr;
    if (!tablet->send(tablet->auth_line(service.key(), "keys", device))) return nullptr;
    if (tablet->read_line().text != kReady) return nullptr;
    if (tablet->read_line().text != kFirstStatus) return nullptr;
    return tablet;
}

// The connection id a ReleaseConnection names, or none for anything else.
std::optional<std::uint64_t> released_connection(const std::optional<presser::PresserCommand>& command) {
    if (!command) return std::nullopt;
    if (auto* r = std::get_if<presser::PresserCommand::ReleaseConnection>(&command->value)) return r->conn;
    return std::nullopt;
}

TEST(Keys, ReadyThenTheCurrentStatusThenOneAckPerLineInOrder) {
    Service service;
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->send("{\"t\":\"ping\",\"seq\":1}\n{\"t\":\"ping\",\"seq\":2}\n{\"t\":\"ping\",\"seq\":3}\n"));
    for (int seq = 1; seq <= 3; ++seq) {
        EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"r\":\"ok\"}\n");
    }
    tablet->close_with_alert();
}

TEST(Keys, LinesThatDoNotDecodeAreAnsweredBadAndTheConnectionGoesOn) {
    Service service;
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    for (const char* line : {"\n", "{}\n", "not json\n", "{\"t\":\"ping\",\"seq\":1.0}\n"}) {
        ASSERT_TRUE(tablet->send(line));
        EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":0,\"r\":\"bad\"}\n") << line;
    }
    ASSERT_TRUE(tablet->send("{\"t\":\"ping\",\"seq\":9}\n"));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":9,\"r\":\"ok\"}\n");
    tablet->close_with_alert();
}

TEST(Keys, StatusChangesAndSawNamesArePushed) {
    Service service;
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    service.state().status.send_if_changed({"focused", true, "LIVE", 2});
    EXPECT_EQ(tablet->read_line().text,
              "{\"t\":\"status\",\"game\":\"focused\",\"service\":true,\"binds\":\"LIVE\",\"held\":2}\n");
    service.state().saw.send("v_engineering_assignment_weapons_increase");
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"saw\",\"action\":\"v_engineering_assignment_weapons_increase\"}\n");
    tablet->close_with_alert();
}

TEST(Keys, TwentyOnePressesAtOnce) {
    Service service;
    service.platform().set_focused(true);
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    std::string burst;
    for (int seq = 1; seq <= 21; ++seq) {
        burst += "{\"t\":\"press\",\"seq\":" + std::to_string(seq) + ",\"action\":\"x\",\"key\":\"f5\"}\n";
    }
    ASSERT_TRUE(tablet->send(burst));
    // Nothing takes them out of the channel here: a second of pressing (10
    // presses of 50 ms, each with the 50 ms gap after the one before) fits,
    // then the rest is refused, the 21st by the bucket as well.
    for (int seq = 1; seq <= 21; ++seq) {
        EXPECT_EQ(tablet->read_line().text,
                  seq <= 10 ? "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"r\":\"ok\",\"key\":\"F5\"}\n"
                            : "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"r\":\"rate\"}\n");
    }
    int presses = 0;
    while (auto command = service.next_command(100ms)) {
        presses += std::holds_alternative<presser::PresserCommand::Press>(command->value);
    }
    EXPECT_EQ(presses, 10);
    tablet->close_with_alert();
}

enum class Ending { Alert, Drop, LongLine, PairingChange };

struct EndingCase {
    const char* name;
    Ending ending;
    std::string logged;  // after "<peer>: "; "" for none, "*" for any text
};

class KeysEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(KeysEnding, ReleasesTheConnectionsKeysAndLeavesTheTablets) {
    const EndingCase& c = GetParam();
    Service service;
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    ASSERT_EQ(service.state().tablet_count(), 1u);
    const std::uint64_t conn = service.state().tablets.begin()->first;
    const std::string peer = tablet->peer_text();

    // Hold a key for this connection first.
    service.platform().set_focused(true);
    ASSERT_TRUE(tablet->send("{\"t\":\"down\",\"seq\":1,\"action\":\"x\",\"key\":\"f5\"}\n"));
    ASSERT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":1,\"r\":\"ok\",\"key\":\"F5\"}\n");
    auto hold = service.next_command(5s);
    ASSERT_TRUE(hold && std::holds_alternative<presser::PresserCommand::Hold>(hold->value));
    EXPECT_EQ(std::get<presser::PresserCommand::Hold>(hold->value).conn, conn);

    switch (c.ending) {
        case Ending::Alert: tablet->close_with_alert(); break;
        case Ending::Drop: tablet->drop(); break;
        case Ending::LongLine: ASSERT_TRUE(tablet->send(std::string(5000, 'a'))); break;
        case Ending::PairingChange: service.state().pairing_changed.send({}); break;
    }
    if (c.ending == Ending::PairingChange || c.ending == Ending::LongLine) {
        // No goodbye frame, no close alert.
        EXPECT_EQ(tablet->read_line().end, End::Dropped);
    }

    EXPECT_EQ(released_connection(service.next_command(5s)), conn);
    EXPECT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));

    std::this_thread::sleep_for(100ms);
    std::vector<std::string> about_peer;
    for (const auto& line : service.lines()) {
        if (line.rfind(peer + ": ", 0) == 0 && line.find(" connected (keys)") == std::string::npos) {
            about_peer.push_back(line.substr(peer.size() + 2));
        }
    }
    if (c.logged.empty()) {
        EXPECT_TRUE(about_peer.empty()) << about_peer.front();
    } else {
        ASSERT_EQ(about_peer.size(), 1u);
        if (c.logged != "*") {
            EXPECT_EQ(about_peer.front(), c.logged);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeysEnding,
                         ::testing::Values(EndingCase{"close_alert", Ending::Alert, ""},
                                           EndingCase{"dropped", Ending::Drop, "*"},
                                           EndingCase{"line_of_5000_bytes", Ending::LongLine, "line too long"},
                                           EndingCase{"pairing_change", Ending::PairingChange, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Keys, ATabletThatStopsReadingDoesNotKeepItsConnectionFromEnding) {
    Service service;
    // Every connection task holds the shared state until it has ended.
    const long idle_holders = service.shared_state().use_count();
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    // Far more saw frames than the socket buffers and the queue of 64 hold:
    // the writer ends up stuck in a write.
    const std::string action(64 * 1024, 'a');
    for (const auto until = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < until;) {
        service.state().saw.send(action);
        std::this_thread::sleep_for(1ms);
    }
    service.state().pairing_changed.send({});
    EXPECT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));
    // The stuck writer is stopped and the connection ends, while the tablet
    // still reads nothing.
    EXPECT_TRUE(Service::eventually([&] { return service.shared_state().use_count() == idle_holders; }));
    tablet->drop();
}

TEST(Keys, SawNamesBeyondWhatTheConnectionHoldsAreSkippedAndTheRestComeInOrder) {
    Service service;
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    // The tablet reads nothing while far more than the socket buffers, the
    // queue and the broadcast's 64 names can hold is published.
    constexpr int kPublished = 6000;
    const std::string padding(4000, 'p');
    for (int i = 0; i < kPublished; ++i) service.state().saw.send("n" + std::to_string(i) + "_" + padding);

    std::vector<int> seen;
    for (;;) {
        Read r = tablet->read_line(1s);
        if (r.end != End::Line) break;
        const auto at = r.text.find("\"action\":\"n");
        ASSERT_NE(at, std::string::npos) << r.text.substr(0, 80);
        seen.push_back(std::stoi(r.text.substr(at + 11)));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.back(), kPublished - 1);
    EXPECT_LT(seen.size(), static_cast<std::size_t>(kPublished));
    tablet->close_with_alert();
}

TEST(Keys, ConnectionIdsGrowByOne) {
    Service service;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto tablet = keys_tablet(service);
        ASSERT_TRUE(tablet);
        {
            std::lock_guard lock(service.state().tablets_mutex);
            ASSERT_EQ(service.state().tablets.size(), 1u);
            ids.push_back(service.state().tablets.begin()->first);
        }
        tablet->close_with_alert();
        ASSERT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A tablet can make the presser's channel hold only what it holds: "up"
// lines for actions it does not hold are answered and go no further, and a
// connection that had nothing taken sends no release when it ends.
TEST(Keys, UpsOfActionsNotHeldSendThePresserNothing) {
    Service service;
    service.platform().set_focused(true);
    auto tablet = keys_tablet(service);
    ASSERT_TRUE(tablet);
    const std::string name(4000, 'u');
    constexpr int kUps = 200;
    for (int seq = 1; seq <= kUps; ++seq) {
        ASSERT_TRUE(tablet->send("{\"t\":\"up\",\"seq\":" + std::to_string(seq) + ",\"action\":\"" + name + "\"}\n"));
        ASSERT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"r\":\"ok\"}\n");
    }
    // A held action is let go by its "up", once.
    ASSERT_TRUE(tablet->send("{\"t\":\"down\",\"seq\":1,\"action\":\"x\",\"key\":\"f5\"}\n"));
    ASSERT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":1,\"r\":\"ok\",\"key\":\"F5\"}\n");
    for (int seq = 2; seq <= 3; ++seq) {
        ASSERT_TRUE(tablet->send("{\"t\":\"up\",\"seq\":" + std::to_string(seq) + ",\"action\":\"x\"}\n"));
        ASSERT_EQ(tablet->read_line().text, "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"r\":\"ok\"}\n");
    }
    auto hold = service.next_command(5s);
    ASSERT_TRUE(hold && std::holds_alternative<presser::PresserCommand::Hold>(hold->value));
    auto release = service.next_command(5s);
    ASSERT_TRUE(release && std::holds_alternative<presser::PresserCommand::Release>(release->value));
    EXPECT_EQ(std::get<presser::PresserCommand::Release>(release->value).action, "x");
    tablet->close_with_alert();
    // It held something, so its end lets go of the rest; nothing else came.
    EXPECT_TRUE(released_connection(service.next_command(5s)));
    EXPECT_FALSE(service.next_command(200ms));

    // A tablet that only pinged leaves the presser alone.
    auto idle = keys_tablet(service);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->send("{\"t\":\"ping\",\"seq\":1}\n"));
    ASSERT_EQ(idle->read_line().text, "{\"t\":\"ack\",\"seq\":1,\"r\":\"ok\"}\n");
    idle->close_with_alert();
    ASSERT_TRUE(Service::eventually([&] { return service.state().tablet_count() == 0; }));
    EXPECT_FALSE(service.next_command(200ms));
}

TEST(Keys, TheEntryCarriesTheCleanedDeviceName) {
    Service service;
    auto tablet = keys_tablet(service, "Pad\x01 two");
    ASSERT_TRUE(tablet);
    {
        std::lock_guard lock(service.state().tablets_mutex);
        ASSERT_EQ(service.state().tablets.size(), 1u);
        EXPECT_EQ(service.state().tablets.begin()->second.name, "Pad two");
        EXPECT_EQ(service.state().tablets.begin()->second.role, "keys");
    }
    tablet->close_with_alert();
}

}  // namespace
}  // namespace qorvex::conn_test
