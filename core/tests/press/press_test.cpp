#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binds/game_folder.hpp"
#include "common/clock.hpp"
#include "keys/input_key.hpp"
#include "presser/presser.hpp"
#include "proto/messages.hpp"
#include "server/press.hpp"
#include "support/test_state.hpp"

namespace qorvex::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keys::InputKey;
using presser::PresserCommand;

constexpr InputKey kLAlt = InputKey::key(0x38);
constexpr InputKey kF5 = InputKey::key(0x3F);
constexpr InputKey kLShift = InputKey::key(0x2A);
constexpr InputKey kA = InputKey::key(0x1E);

const char* const kActionmaps = R"(<ActionMaps version="1"><actionmap name="spaceship">
  <action name="v_weapons"><rebind input="kb1_f5" multiTap="2"/></action>
  <action name="v_shields"><rebind input="kb1_lshift+a"/></action>
  <action name="v_cleared"><rebind input="kb1_ "/></action>
  <action name="v_strange"><rebind input="kb1_lalt+nosuchkey"/></action>
</actionmap></ActionMaps>)";

class PressTest : public testing::Test {
protected:
    void SetUp() override {
        const auto file = binds::keybind_file_path(game_folder_);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << kActionmaps;
        store_game(game_folder_ / "Bin64" / "StarCitizen.exe");
        t_.platform->set_game(game_folder_ / "Bin64" / "StarCitizen.exe");
        t_.platform->set_focused(true);
    }

    // What the status ticker would have stored in its last cycle.
    void store_game(std::optional<fs::path> exe) {
        std::lock_guard lock(t_.state->game_mutex);
        if (exe) {
            t_.state->game = platform::GameProcess{*exe, true};
        } else {
            t_.state->game.reset();
        }
    }

    proto::down::Ack ask(proto::Up request, std::uint64_t conn = 1) {
        auto answer = handle_press_request(*t_.state, conn, std::move(request), bucket_, holds_);
        auto* ack = std::get_if<proto::down::Ack>(&answer);
        if (ack == nullptr) {
            ADD_FAILURE() << "not an ack";
            return {};
        }
        return *ack;
    }
    proto::down::Ack press(std::string action, std::string key = "", std::uint64_t seq = 1) {
        return ask(proto::up::Press{seq, std::move(action), std::move(key)});
    }

    // Takes the queued commands out of the channel as the presser thread
    // would, so that their time no longer counts as waiting.
    std::vector<PresserCommand> queued() {
        std::vector<PresserCommand> out;
        while (auto command = t_.presser_rx->try_receive()) {
            if (auto* p = std::get_if<PresserCommand::Press>(&command->value)) {
                t_.state->presser.backlog->take(p->conn, presser::press_time(p->keys, p->taps));
            } else if (auto* h = std::get_if<PresserCommand::Hold>(&command->value)) {
                t_.state->presser.backlog->take(h->conn, presser::hold_time(h->keys));
            }
            out.push_back(std::move(*command));
        }
        return out;
    }

    void set_holds(std::size_t count) {
        std::lock_guard lock(t_.state->presser.held->mutex);
        t_.state->presser.held->count = count;
    }

    FakeClock clock_;
    test::TestState t_ = test::make_test_state({.clock = &clock_});
    RateBucket bucket_ = RateBucket::full(clock_.now());
    ConnectionHolds holds_;
    fs::path game_folder_ = t_.dir->path() / "StarCitizen" / "LIVE";
};

TEST(PressLimits, ActionNamesAndKeyTexts) {
    const std::pair<std::string, bool> actions[] = {
        {std::string(96, 'a'), true},
        {"v_Weapons_09", true},
        {"_", true},
        {std::string(97, 'a'), false},
        {"", false},
        {"v-weapons", false},
        {"v weapons", false},
        {"v_w\xc3\xa9", false},
        {std::string("v\0w", 3), false},
        {"v.w", false},
    };
    for (const auto& [action, ok] : actions) EXPECT_EQ(action_name_ok(action), ok) << action;
    EXPECT_TRUE(key_text_ok(""));
    EXPECT_TRUE(key_text_ok(std::string(64, 'x')));
    EXPECT_FALSE(key_text_ok(std::string(65, 'x')));
}

TEST_F(PressTest, RequestsBreakingTheLimitsAreBadAndCostNothing) {
    const std::pair<std::string, std::string> requests[] = {
        {std::string(97, 'a'), "f5"},
        {"", "f5"},
        {"v-weapons", "f5"},
        {"v weapons", "f5"},
        {"v_w\xc3\xa9", "f5"},
        // The key text would not even be used for a bound action; the limit holds all the same.
        {"v_weapons", std::string(65, 'f')},
    };
    for (const auto& [action, key] : requests) {
        EXPECT_EQ(ask(proto::up::Press{3, action, key}), (proto::down::Ack{3, "bad", ""})) << action;
        EXPECT_EQ(ask(proto::up::Down{4, action, key}), (proto::down::Ack{4, "bad", ""})) << action;
    }
    EXPECT_EQ(bucket_.tokens, kRateCapacity);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(t_.platform->focus_checks(), 0u);

    // At the limits themselves.
    EXPECT_EQ(press(std::string(96, 'a'), "f5").r, "ok");
    EXPECT_EQ(press("v_weapons", std::string(64, ' ')).r, "ok");
}

TEST_F(PressTest, TwentyPressesAtOnceThenOneEveryFiftyMilliseconds) {
    // A presser that keeps up, so that only the bucket refuses.
    std::size_t taken = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(press("v_weapons", "", i).r, "ok") << i;
        taken += queued().size();
    }
    EXPECT_EQ(press("v_weapons", "", 20), (proto::down::Ack{20, "rate", ""}));
    EXPECT_EQ(taken, 20u);

    clock_.advance(50ms);
    EXPECT_EQ(press("v_weapons").r, "ok");
    EXPECT_EQ(press("v_weapons").r, "rate");
    clock_.advance(49ms);
    EXPECT_EQ(press("v_weapons").r, "rate");
    clock_.advance(50ms);
    EXPECT_EQ(press("v_weapons").r, "ok");

    // A long pause fills the bucket, but never beyond 20.
    clock_.advance(1h);
    queued();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(press("v_weapons").r, "ok") << i;
        queued();
    }
    EXPECT_EQ(press("v_weapons").r, "rate");
}

TEST_F(PressTest, MoreThanASecondOfWaitingPresserWorkIsAnsweredRate) {
    // 340 ms to press, 170 ms to hold down, each with the gap after the
    // command before it.
    const std::string seven = "lctrl+rctrl+lalt+ralt+lshift+rshift+a";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(press("v_other", seven, i).r, "ok") << i;
    EXPECT_EQ(press("v_other", seven, 2), (proto::down::Ack{2, "rate", ""}));
    EXPECT_EQ(ask(proto::up::Down{4, "v_other", seven}, 1).r, "ok");  // 850 ms
    EXPECT_EQ(ask(proto::up::Down{5, "v_hold", seven}, 1), (proto::down::Ack{5, "rate", ""}));
    EXPECT_EQ(bucket_.tokens, 15.0);  // the refused ones spent their tokens too
    // An "up" is never refused: it lets go, whatever waits.
    EXPECT_EQ(ask(proto::up::Up{6, "v_other"}, 1).r, "ok");
    EXPECT_EQ(queued().size(), 4u);

    // Once the presser has taken them, there is room again.
    EXPECT_EQ(press("v_other", seven, 7).r, "ok");
    EXPECT_EQ(ask(proto::up::Down{8, "v_hold", seven}, 1).r, "ok");
}

TEST_F(PressTest, PressesCarryTheirConnection) {
    EXPECT_EQ(ask(proto::up::Press{1, "v_weapons", ""}, 42).r, "ok");
    auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<PresserCommand::Press>(commands[0].value).conn, 42u);
}

TEST_F(PressTest, RefusalsAfterTheRateStepStillCostAToken) {
    t_.platform->set_focused(false);
    EXPECT_EQ(press("v_weapons"), (proto::down::Ack{1, "nofocus", ""}));
    EXPECT_EQ(bucket_.tokens, 19.0);
    t_.platform->set_focused(true);
    EXPECT_EQ(press("v_cleared", "f5").r, "unbound");
    EXPECT_EQ(press("v_unknown", "").r, "nokey");
    EXPECT_EQ(press("v_strange").r, "bad");
    EXPECT_EQ(bucket_.tokens, 16.0);
    EXPECT_TRUE(queued().empty());

    // Pings and ups are not charged.
    ask(proto::up::Ping{9});
    ask(proto::up::Up{10, "v_shields"});
    EXPECT_EQ(bucket_.tokens, 16.0);
}

TEST(RateBucket, RefillsForTheTimeSinceTheLastRequestOnly) {
    const Instant t0 = Instant{} + 1h;
    RateBucket bucket{0.0, t0};
    EXPECT_FALSE(bucket.take(t0 + 49ms));
    EXPECT_EQ(bucket.last, t0 + 49ms);
    EXPECT_DOUBLE_EQ(bucket.tokens, 0.98);
    EXPECT_TRUE(bucket.take(t0 + 50ms));
    EXPECT_NEAR(bucket.tokens, 0.0, 1e-9);

    // A clock that reads earlier than the last stamp adds nothing.
    bucket = RateBucket{0.5, t0};
    EXPECT_FALSE(bucket.take(t0 - 10s));
    EXPECT_EQ(bucket.tokens, 0.5);
    EXPECT_EQ(bucket.last, t0 - 10s);

    // Whole seconds and the nanoseconds beyond them both count.
    bucket = RateBucket{0.0, t0};
    EXPECT_TRUE(bucket.take(t0 + 2s + 1ns));
    EXPECT_EQ(bucket.tokens, kRateCapacity - 1.0);
}

TEST_F(PressTest, ResolvesThroughThePlayersBindsThenTheTabletsKeyText) {
    struct Case {
        std::string action;
        std::string key;
        std::string answer;
        std::string shown;
        std::vector<InputKey> keys;
        std::uint8_t taps;
    };
    const Case cases[] = {
        // The player's bind wins over the key text the tablet sent, with its tap count.
        {"v_weapons", "", "ok", "F5", {kF5}, 2},
        {"v_weapons", "lalt+f5", "ok", "F5", {kF5}, 2},
        {"v_shields", "", "ok", "LShift+A", {kLShift, kA}, 1},
        // Not rebound by the player: the tablet's key text, as sent, one tap.
        {"v_other", "lalt+f5", "ok", "LAlt+F5", {kLAlt, kF5}, 1},
        {"v_other", " LAlt + F5 ", "ok", "LAlt+F5", {kLAlt, kF5}, 1},
        {"v_other", "", "nokey", "", {}, 0},
        {"v_other", "   ", "nokey", "", {}, 0},
        {"v_other", "\xe3\x80\x80\t", "nokey", "", {}, 0},
        {"v_other", "+", "unbound", "", {}, 0},
        {"v_other", "lalt+zz", "bad", "", {}, 0},
        // A bind the player cleared is not replaced by the tablet's key text.
        {"v_cleared", "f5", "unbound", "", {}, 0},
        {"v_strange", "f5", "bad", "", {}, 0},
        // Action names are exact.
        {"V_WEAPONS", "a", "ok", "A", {kA}, 1},
    };
    for (const auto& c : cases) {
        bucket_ = RateBucket::full(clock_.now());
        EXPECT_EQ(press(c.action, c.key, 7), (proto::down::Ack{7, c.answer, c.shown})) << c.action << " " << c.key;
        auto commands = queued();
        if (c.answer != "ok") {
            EXPECT_TRUE(commands.empty()) << c.action;
            continue;
        }
        ASSERT_EQ(commands.size(), 1u) << c.action;
        auto* sent = std::get_if<PresserCommand::Press>(&commands[0].value);
        ASSERT_NE(sent, nullptr) << c.action;
        EXPECT_EQ(sent->keys, c.keys) << c.action;
        EXPECT_EQ(sent->taps, c.taps) << c.action;
    }
}

TEST_F(PressTest, ResolveGivesTheTextKeysAndTaps) {
    EXPECT_EQ(resolve_press(*t_.state, "v_weapons", "", bucket_), (Resolved{"f5", {kF5}, 2}));
    EXPECT_EQ(resolve_press(*t_.state, "v_other", " lalt+f5", bucket_), (Resolved{" lalt+f5", {kLAlt, kF5}, 1}));
    EXPECT_EQ(resolve_press(*t_.state, "v_other", "", bucket_), std::unexpected(Answer::NoKey));
}

TEST_F(PressTest, WithoutAStoredGameTheBindsAreNotConsulted) {
    // The game runs, but the ticker has not stored it yet.
    store_game(std::nullopt);
    EXPECT_EQ(press("v_weapons", "lalt+f5"), (proto::down::Ack{1, "ok", "LAlt+F5"}));
    EXPECT_EQ(press("v_weapons", "").r, "nokey");
    EXPECT_EQ(press("v_cleared", "a").r, "ok");

    // An executable outside a Bin64 folder gives no game folder either.
    store_game(game_folder_ / "StarCitizen.exe");
    EXPECT_EQ(press("v_weapons", "").r, "nokey");

    store_game(game_folder_ / "Bin64" / "StarCitizen.exe");
    EXPECT_EQ(press("v_weapons", "lalt+f5"), (proto::down::Ack{1, "ok", "F5"}));
    std::lock_guard lock(t_.state->binds_mutex);
    EXPECT_EQ(t_.state->binds.folder, game_folder_);
}

TEST_F(PressTest, HoldsAreQueuedForTheConnectionUntilEightAreActive) {
    EXPECT_EQ(ask(proto::up::Down{5, "v_shields", ""}, 42), (proto::down::Ack{5, "ok", "LShift+A"}));
    auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    auto* hold = std::get_if<PresserCommand::Hold>(&commands[0].value);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->action, "v_shields");
    EXPECT_EQ(hold->keys, (std::vector{kLShift, kA}));
    EXPECT_EQ(hold->conn, 42u);

    // The tap count plays no part in a hold.
    EXPECT_EQ(ask(proto::up::Down{6, "v_weapons", ""}, 42), (proto::down::Ack{6, "ok", "F5"}));
    ASSERT_EQ(queued().size(), 1u);

    set_holds(7);
    EXPECT_EQ(ask(proto::up::Down{7, "v_other", "a"}).r, "ok");
    queued();
    set_holds(8);
    EXPECT_EQ(ask(proto::up::Down{8, "v_other", "a"}), (proto::down::Ack{8, "capped", ""}));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(bucket_.tokens, 16.0);  // the capped hold's token is not given back

    // A hold is refused for the same reasons as a press.
    set_holds(0);
    EXPECT_EQ(ask(proto::up::Down{9, "v_cleared", "a"}).r, "unbound");
    t_.platform->set_focused(false);
    EXPECT_EQ(ask(proto::up::Down{10, "v_shields", ""}).r, "nofocus");
    EXPECT_TRUE(queued().empty());
}

TEST_F(PressTest, AnUpReachesThePresserOnlyForAnActionThisConnectionHolds) {
    // Never held, names unchecked: "ok", and nothing for the presser.
    EXPECT_EQ(ask(proto::up::Up{11, "never-held action"}, 3), (proto::down::Ack{11, "ok", ""}));
    EXPECT_EQ(ask(proto::up::Up{12, std::string(4000, 'u')}, 3), (proto::down::Ack{12, "ok", ""}));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(holds_.sent_anything());

    ASSERT_EQ(ask(proto::up::Down{13, "v_shields", ""}, 3).r, "ok");
    ASSERT_EQ(queued().size(), 1u);
    // Held: the first "up" lets go, a second one has nothing left to let go.
    EXPECT_EQ(ask(proto::up::Up{14, "v_shields"}, 3), (proto::down::Ack{14, "ok", ""}));
    auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    auto* release = std::get_if<PresserCommand::Release>(&commands[0].value);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->action, "v_shields");
    EXPECT_EQ(release->conn, 3u);
    EXPECT_EQ(ask(proto::up::Up{15, "v_shields"}, 3).r, "ok");
    EXPECT_TRUE(queued().empty());

    // A "down" that was not answered "ok" holds nothing.
    set_holds(8);
    EXPECT_EQ(ask(proto::up::Down{16, "v_weapons", ""}, 3).r, "capped");
    EXPECT_EQ(ask(proto::up::Up{17, "v_weapons"}, 3).r, "ok");
    EXPECT_TRUE(queued().empty());

    // Not in front, or out of tokens: an "up" of a held action still lets go.
    set_holds(0);
    ASSERT_EQ(ask(proto::up::Down{18, "v_shields", ""}, 3).r, "ok");
    queued();
    t_.platform->set_focused(false);
    bucket_.tokens = 0;
    EXPECT_EQ(ask(proto::up::Up{19, "v_shields"}, 3).r, "ok");
    EXPECT_EQ(queued().size(), 1u);
}

TEST(ConnectionHolds, KeepsTheMostRecentlyHeldAndGivesBackTheOldest) {
    ConnectionHolds holds;
    for (std::size_t i = 0; i < kMaxHeldActions; ++i) EXPECT_EQ(holds.hold("a" + std::to_string(i)), std::nullopt);
    // A second "down" of the oldest makes it the most recent.
    EXPECT_EQ(holds.hold("a0"), std::nullopt);
    EXPECT_EQ(holds.hold("b"), "a1");
    EXPECT_EQ(holds.size(), kMaxHeldActions);
    EXPECT_FALSE(holds.let_go("a1"));
    EXPECT_TRUE(holds.let_go("a0"));
    EXPECT_FALSE(holds.let_go("a0"));
    EXPECT_TRUE(holds.sent_anything());
}

TEST_F(PressTest, PingAndAuth) {
    EXPECT_EQ(ask(proto::up::Ping{12}), (proto::down::Ack{12, "ok", ""}));
    EXPECT_EQ(ask(proto::up::Auth{"keys", "mac", "tablet"}), (proto::down::Ack{0, "bad", ""}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(PressTest, OnlyATakenPressOrHoldCountsAsSentToThePresser) {
    EXPECT_EQ(press("v_unknown", "").r, "nokey");
    EXPECT_EQ(ask(proto::up::Ping{2}).r, "ok");
    EXPECT_FALSE(holds_.sent_anything());
    EXPECT_EQ(press("v_weapons").r, "ok");
    EXPECT_TRUE(holds_.sent_anything());
}

TEST_F(PressTest, AnEndedPresserStillGetsOk) {
    t_.presser_rx.reset();
    EXPECT_EQ(press("v_weapons"), (proto::down::Ack{1, "ok", "F5"}));
    EXPECT_EQ(ask(proto::up::Down{2, "v_shields", ""}), (proto::down::Ack{2, "ok", "LShift+A"}));
    EXPECT_EQ(ask(proto::up::Up{3, "v_shields"}), (proto::down::Ack{3, "ok", ""}));
}

TEST(MakeAck, LeavesAnEmptyKeyOutOfTheLine) {
    EXPECT_EQ(proto::encode_frame(make_ack(5, "rate")), "{\"t\":\"ack\",\"seq\":5,\"r\":\"rate\"}\n");
    EXPECT_EQ(proto::encode_frame(make_ack(6, answer_word(Answer::Ok), "LAlt+F5")),
              "{\"t\":\"ack\",\"seq\":6,\"r\":\"ok\",\"key\":\"LAlt+F5\"}\n");
    const std::pair<Answer, std::string> words[] = {
        {Answer::Ok, "ok"},       {Answer::Rate, "rate"}, {Answer::NoFocus, "nofocus"}, {Answer::Unbound, "unbound"},
        {Answer::NoKey, "nokey"}, {Answer::Bad, "bad"},   {Answer::Capped, "capped"},
    };
    for (const auto& [answer, word] : words) EXPECT_EQ(answer_word(answer), word);
}

}  // namespace
}  // namespace qorvex::server
