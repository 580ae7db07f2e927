// A keys tablet against the running service: presses, holds, rate limit,
// framing errors, and what happens to held keys when a tablet goes away.

#include <thread>

#include <fmt/format.h>

#include "service_fixture.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kLalt = key_text(0x38);
const std::string kF5 = key_text(0x3F);

bool has(const std::vector<InputEvent>& events, const std::string& key, bool down) {
    for (const auto& e : events) {
        if (e.key == key && e.down == down) return true;
    }
    return false;
}

class KeysTest : public ServiceTest {};

TEST_F(KeysTest, ReadyThenStatusWithoutAnyChange) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    Frame status = next_frame(*t);
    ASSERT_EQ(status.tag(), "status") << status.line;
    for (const char* k : {"game", "service", "binds", "held"}) EXPECT_TRUE(status.json.contains(k)) << status.line;
    ASSERT_TRUE(harness_->wait_tablets(1, 2s));
}

TEST_F(KeysTest, RequestsInOnePacketGetOneAckEachInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send_raw("\n{}\nnot json\n{\"t\":\"ping\",\"seq\":9}\r\n[\"ping\",10]\n"));
    auto acks = read_acks(*t, 5);
    ASSERT_EQ(acks.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(acks[i].line, "{\"t\":\"ack\",\"seq\":0,\"r\":\"bad\"}\n");
    EXPECT_EQ(acks[3].line, "{\"t\":\"ack\",\"seq\":9,\"r\":\"ok\"}\n");
    EXPECT_EQ(acks[4].line, "{\"t\":\"ack\",\"seq\":10,\"r\":\"ok\"}\n");
}

TEST_F(KeysTest, PressWithoutFocusIsRefusedAndSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    focus(false);
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send_line(R"({"t":"press","seq":1,"action":"fire","key":"f5"})"));
    auto acks = read_acks(*t, 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].line, "{\"t\":\"ack\",\"seq\":1,\"r\":\"nofocus\"}\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(harness_->inputs().empty());
}

TEST_F(KeysTest, TwentyOnePressesAtOnceASecondOfPressingWaitsTheRestRefused) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    focus(true);
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    std::string burst;
    for (int seq = 1; seq <= 21; ++seq) {
        burst += fmt::format(R"({{"t":"press","seq":{},"action":"fire_{}","key":"f5"}})", seq, seq) + "\n";
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(t->send_raw(burst));
    auto acks = read_acks(*t, 21);
    const auto answered = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(acks.size(), 21u);
    std::size_t taps = 0;
    for (int i = 0; i < 21; ++i) {
        SCOPED_TRACE(acks[i].line);
        EXPECT_EQ(acks[i].json["seq"], i + 1);
        taps += acks[i].json["r"] == "ok";
        EXPECT_TRUE(acks[i].json["r"] == "ok" || acks[i].json["r"] == "rate");
        EXPECT_EQ(acks[i].json.contains("key"), acks[i].json["r"] == "ok");
    }
    // A second of pressing waits: ten presses of 50 ms, each with the 50 ms
    // gap after the one before, besides the one under way. A machine slow
    // over the burst frees more room meanwhile; the bucket, which refills one
    // token every 50 ms, refuses the 21st on a quick one.
    EXPECT_GE(taps, 10u);
    if (answered < 50ms) {
        EXPECT_LE(taps, 11u);
        EXPECT_EQ(acks[20].json["r"], "rate");
    }

    // One tap of f5 for each "ok", each down then up at least 50 ms later,
    // and down again no sooner than 50 ms after it came up.
    ASSERT_TRUE(harness_->wait_inputs([&](const auto& in) { return in.size() >= 2 * taps; }, 10s))
        << harness_->inputs().size() << " input events";
    std::this_thread::sleep_for(300ms);
    auto in = harness_->inputs();
    ASSERT_EQ(in.size(), 2 * taps);
    for (std::size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in[i].key, kF5);
        EXPECT_EQ(in[i].down, i % 2 == 0);
        if (i > 0) {
            EXPECT_GE(in[i].ms - in[i - 1].ms, 45);
        }
    }
}

TEST_F(KeysTest, PlayersOwnTapReachesTheTabletAsSaw) {
    ServiceOptions options;
    options.watch_pips = true;
    ASSERT_NO_FATAL_FAILURE(start_service(options));
    focus(true);
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    EXPECT_EQ(harness_->ask("watching", "watching "), "watching 1");
    EXPECT_EQ(harness_->player_key(0x3F, false, true), true);
    EXPECT_EQ(harness_->player_key(0x3F, false, false), true);
    Frame saw = next_of(*t, "saw");
    EXPECT_EQ(saw.line, "{\"t\":\"saw\",\"action\":\"v_engineering_assignment_weapons_increase\"}\n");
    // The player's own keys are watched, never pressed by the service.
    EXPECT_TRUE(harness_->inputs().empty());
}

// A tablet that goes away while it holds keys: the presser lets go of them
// and its entry leaves the table, whether or not it said goodbye in TLS.
TEST_F(KeysTest, TabletThatGoesAwayWhileHoldingKeysLetsThemGo) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    focus(true);
    enum class Leave { Alert, Drop, Reset, LineTooLong };
    for (Leave how : {Leave::Alert, Leave::Drop, Leave::Reset, Leave::LineTooLong}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::size_t seen = harness_->inputs().size();
        auto t = connect_as("keys");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->send_line(R"({"t":"down","seq":1,"action":"boost","key":"lalt+f5"})"));
        auto acks = read_acks(*t, 1);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].json["r"], "ok") << acks[0].line;
        auto since = [seen](const std::vector<InputEvent>& in) {
            return std::vector<InputEvent>(in.begin() + static_cast<std::ptrdiff_t>(seen), in.end());
        };
        ASSERT_TRUE(harness_->wait_inputs(
            [&](const auto& in) { return has(since(in), kLalt, true) && has(since(in), kF5, true); }, 3s));
        ASSERT_TRUE(harness_->wait_tablets(1, 2s));

        switch (how) {
            case Leave::Alert: t->close_with_alert(); break;
            case Leave::Drop: t->drop(); break;
            case Leave::Reset: t->reset(); break;
            case Leave::LineTooLong: {
                ASSERT_TRUE(t->send_raw(std::string(5000, 'a')));
                auto end = t->read_to_end(5s);
                EXPECT_EQ(end.status, ReadStatus::Closed) << to_string(end.status);
                break;
            }
        }
        EXPECT_TRUE(harness_->wait_inputs(
            [&](const auto& in) { return has(since(in), kF5, false) && has(since(in), kLalt, false); }, 3s))
            << "held keys were not let go";
        auto released = since(harness_->inputs());
        ASSERT_EQ(released.size(), 4u);
        // Up in reverse order of going down.
        EXPECT_EQ(released[2].key, kF5);
        EXPECT_EQ(released[3].key, kLalt);
        EXPECT_TRUE(harness_->wait_tablets(0, 3s));

        auto error = wait_peer_error(*t, how == Leave::Alert ? 300ms : 3s);
        if (how == Leave::Alert) {
            EXPECT_FALSE(error) << error->message;
        } else {
            ASSERT_TRUE(error) << "no error logged for " << t->peer_text();
            EXPECT_EQ(error->level, "info");
            EXPECT_EQ(error->target, "qorvex_core::server");
            if (how == Leave::LineTooLong) {
                EXPECT_EQ(error->message, t->peer_text() + ": line too long");
            }
        }
    }
}

}  // namespace
}  // namespace qorvex::e2e

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;

// A new pairing code ends the connection without a message, lets go of its
// held keys, and only the new key pairs afterwards.
TEST_F(KeysTest, NewPairingCodeEndsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    focus(true);
    auto keys = connect_as("keys");
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->send_line(R"({"t":"down","seq":1,"action":"boost","key":"lalt+f5"})"));
    ASSERT_EQ(read_acks(*keys, 1).size(), 1u);
    ASSERT_TRUE(harness_->wait_inputs([](const auto& in) { return in.size() == 2; }, 3s));
    const PairKey old_key = pairing_.key;

    EXPECT_EQ(harness_->ask("new_pairing_code", "rotated "), "rotated ok");
    // Frames already queued may still come; then the stream just ends.
    for (;;) {
        auto r = keys->read_line(5s);
        if (r.ok()) {
            EXPECT_EQ(r.data.find("\"t\":\"ack\""), std::string::npos) << r.data;
            continue;
        }
        EXPECT_EQ(r.status, ReadStatus::Closed);
        break;
    }
    ASSERT_TRUE(harness_->wait_inputs([](const auto& in) { return in.size() == 4; }, 3s));
    EXPECT_FALSE(harness_->inputs()[2].down);
    EXPECT_FALSE(harness_->inputs()[3].down);
    EXPECT_TRUE(harness_->wait_tablets(0, 3s));
    EXPECT_FALSE(wait_peer_error(*keys, 300ms));

    auto fresh = read_pairing(dir_.path());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->key, old_key);
    EXPECT_EQ(fresh->fingerprint, pairing_.fingerprint);
    // The old key no longer pairs; the new one does.
    auto stale = connect_tls();
    ASSERT_TRUE(stale);
    auto hello = stale->hello();
    ASSERT_TRUE(hello);
    ASSERT_TRUE(stale->send_raw(auth_line(auth_label(), old_key, "keys", hello->nonce, "Tab")));
    EXPECT_EQ(stale->read_line(5s).data, "{\"t\":\"denied\",\"why\":\"pair\"}\n");
    pairing_ = *fresh;
    EXPECT_TRUE(connect_as("keys"));
}

}  // namespace
}  // namespace qorvex::e2e
