// WinPlatform against the stand-in game under the real window system: what
// the game receives from send_input and the presser, how its process is
// found, and when it counts as in front.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "keys/key_names.hpp"
#include "platform/win/win_platform.hpp"
#include "presser/presser.hpp"

namespace qorvex::platform {
namespace {

using namespace std::chrono_literals;
using keys::InputKey;
using wintest::KeyRecord;
using wintest::StandInGame;

InputKey key(const char* name) { return *keys::key_from_name(name); }

class WinPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        game_ = StandInGame::start(folder_.path() / "game");
        ASSERT_TRUE(game_);
        ASSERT_TRUE(game_->bring_to_front());
    }

    wintest::TempFolder folder_;
    std::unique_ptr<StandInGame> game_;
    std::shared_ptr<WinPlatform> platform_ = std::make_shared<WinPlatform>();
};

TEST_F(WinPlatformTest, AChordPressedTwiceArrivesByScanCodeInOrderWithThePressersGaps) {
    auto presser = presser::spawn_presser(platform_);
    ASSERT_TRUE(presser);
    presser::queue_press(*presser, 1, {key("lctrl"), key("f5")}, 2);
    ASSERT_TRUE(game_->wait_count("key", 8, 5s)) << ::testing::PrintToString(game_->records().size());
    auto got = wintest::key_records(game_->records());
    ASSERT_EQ(got.size(), 8u);
    struct Want {
        bool down;
        unsigned scan;
        long gap_ms;  // since the previous message
    };
    const Want want[] = {{true, 0x1D, 0},  {true, 0x3F, 20}, {false, 0x3F, 50}, {false, 0x1D, 20},
                         {true, 0x1D, 50}, {true, 0x3F, 20}, {false, 0x3F, 50}, {false, 0x1D, 20}};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].down, want[i].down);
        EXPECT_EQ(got[i].scan, want[i].scan);
        EXPECT_FALSE(got[i].extended);
        if (i > 0) {
            long gap = static_cast<long>(got[i].ms - got[i - 1].ms);
            // Message times have a resolution of a few ms. A gap is never
            // shorter; a loaded machine (CI, other test programs under the
            // same Wine) can make one much longer, which is no fault here.
            EXPECT_GE(gap, want[i].gap_ms - 3);
            EXPECT_LE(gap, want[i].gap_ms + 150);
        }
    }
}

// Two presses of the same key queued at once: a game that reads the keyboard
// once a frame must see the key come up before it goes down again, so the
// second press waits for the gap between commands after the first one's up.
TEST_F(WinPlatformTest, TheSameKeyPressedTwiceInARowComesUpForTheGapBetweenCommands) {
    auto presser = presser::spawn_presser(platform_);
    ASSERT_TRUE(presser);
    presser::queue_press(*presser, 1, {key("f5")}, 1);
    presser::queue_press(*presser, 1, {key("f5")}, 1);
    ASSERT_TRUE(game_->wait_count("key", 4, 5s)) << ::testing::PrintToString(game_->records().size());
    auto got = wintest::key_records(game_->records());
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].down, i % 2 == 0) << i;
        EXPECT_EQ(got[i].scan, 0x3Fu) << i;
    }
    const long between = static_cast<long>(got[2].ms - got[1].ms);
    std::printf("f5 up to f5 down by message time: %ld ms\n", between);
    // Message times have a resolution of a few ms; a loaded machine can only
    // make the gap longer.
    EXPECT_GE(between, 50 - 3);
    EXPECT_LE(between, 50 + 150);
}

// The game loses the front while a long chord goes down: the window that
// takes it gets no key-down from us, only the key-ups of what had gone down
// in the game, so that nothing stays down.
TEST_F(WinPlatformTest, AChordCutByAnotherWindowInFrontSendsThatWindowNoKeyDown) {
    auto presser = presser::spawn_presser(platform_);
    ASSERT_TRUE(presser);
    wintest::OtherWindow other;
    ASSERT_TRUE(game_->bring_to_front());
    // Seven keys, three taps: about a second of key events.
    presser::queue_press(*presser, 1, {key("f5"), key("f6"), key("f7"), key("f8"), key("f9"), key("f11"), key("f12")},
                         3);
    ASSERT_TRUE(game_->wait_count("key", 2, 5s));
    ASSERT_TRUE(other.bring_to_front());

    auto downs = [&] {
        std::size_t n = 0;
        for (const auto& k : wintest::key_records(game_->records())) n += k.down;
        return n;
    };
    auto ups = [&] {
        std::size_t n = 0;
        for (const auto& k : wintest::key_records(game_->records())) n += !k.down;
        for (const auto& k : other.keys()) n += !k.down;
        return n;
    };
    EXPECT_TRUE(wintest::wait_until([&] { return ups() >= downs(); }, 5s)) << downs() << " down, " << ups() << " up";
    // Whatever the chord would still have sent comes within this time.
    std::this_thread::sleep_for(1500ms);
    for (const auto& k : other.keys()) EXPECT_FALSE(k.down) << std::hex << k.scan;
    EXPECT_EQ(ups(), downs());
    std::printf("focus lost mid-chord: %zu down in the game, %zu up in the other window\n", downs(),
                other.keys().size());
}

TEST_F(WinPlatformTest, ExtendedKeysCarryTheFlagDownAndUp) {
    const char* names[] = {"ralt", "rctrl", "up", "down", "left", "right", "lalt", "np_8"};
    for (const char* n : names) {
        platform_->send_input(key(n), true);
        platform_->send_input(key(n), false);
    }
    ASSERT_TRUE(game_->wait_count("key", 16, 5s));
    auto got = wintest::key_records(game_->records());
    ASSERT_EQ(got.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        const InputKey k = key(names[i / 2]);
        SCOPED_TRACE(names[i / 2]);
        EXPECT_EQ(got[i].down, i % 2 == 0);
        EXPECT_EQ(got[i].scan, k.scan());
        EXPECT_EQ(got[i].extended, k.extended());
    }
}

TEST_F(WinPlatformTest, MouseButtonsAndWheelStepsReachTheWindowUnderTheCursor) {
    game_->put_cursor_over();
    for (const char* n : {"mouse1", "mouse2", "mouse3", "mouse4", "mouse5"}) {
        platform_->send_input(key(n), true);
        platform_->send_input(key(n), false);
    }
    platform_->send_input(key("mwheelup"), true);
    platform_->send_input(key("mwheelup"), false);  // sends nothing
    platform_->send_input(key("mwheeldown"), true);
    platform_->send_input(key("mwheeldown"), false);  // sends nothing
    // A key behind them shows that everything sent before it has arrived.
    platform_->send_input(key("f9"), true);
    ASSERT_TRUE(game_->wait_count("key", 1, 5s));
    std::vector<std::string> lines;
    for (const auto& r : game_->records()) {
        if (r.kind == "key") break;
        if (r.kind != "button" && r.kind != "wheel") continue;
        lines.push_back(r.words.at(0) + " " + r.words.at(1) + (r.kind == "button" ? " " + r.words.at(2) : ""));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"button left down", "button left up", "button right down", "button right up",
                                        "button middle down", "button middle up", "button x1 down", "button x1 up",
                                        "button x2 down", "button x2 up", "wheel 120", "wheel -120"}));
    platform_->send_input(key("f9"), false);
}

TEST_F(WinPlatformTest, TheGameIsFoundByItsPathAndIsFocusedOnlyWhileInFront) {
    auto game = platform_->game_process();
    ASSERT_TRUE(game);
    EXPECT_TRUE(std::filesystem::equivalent(game->path, game_->exe())) << game->path;
    EXPECT_TRUE(game->focused);
    EXPECT_TRUE(platform_->game_focused());
    EXPECT_EQ(process_image_path(game_->pid()), std::optional(game->path));

    wintest::OtherWindow other;
    ASSERT_TRUE(other.bring_to_front());
    EXPECT_FALSE(platform_->game_focused());
    game = platform_->game_process();
    ASSERT_TRUE(game);
    EXPECT_FALSE(game->focused);

    ASSERT_TRUE(game_->bring_to_front());
    EXPECT_TRUE(platform_->game_focused());
}

TEST_F(WinPlatformTest, LookupsLeaveNoHandleOpen) {
    // The system hands out the lowest free handle value: a handle left open
    // on the way moves the next one up. (Wine counts no handles with
    // GetProcessHandleCount.)
    auto next_handle = [] {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(h);
        return h;
    };
    // The first calls may load system libraries that keep handles of their own.
    platform_->game_process();
    platform_->game_focused();
    const HANDLE before = next_handle();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(platform_->game_process());
        platform_->game_focused();
        process_image_path(game_->pid());
        process_image_path(0x7FFFFFF0);  // no such process
    }
    EXPECT_EQ(next_handle(), before);
}

TEST_F(WinPlatformTest, TheGameIsGoneOnceItsProcessEnds) {
    ASSERT_TRUE(platform_->game_process());
    game_.reset();
    EXPECT_TRUE(wintest::wait_until([&] { return !platform_->game_process(); }, 5s));
    EXPECT_FALSE(platform_->game_focused());
    EXPECT_EQ(process_image_path(0x7FFFFFF0), std::nullopt);
}

// The executable's name decides, in any ASCII case, with nothing added.
TEST(WinPlatformNames, OnlyTheGamesFileNameInAnyCaseIsTheGame) {
    struct Case {
        const wchar_t* exe;
        bool found;
    };
    const Case cases[] = {{L"STARCITIZEN.EXE", true},
                          {L"starcitizen.exe", true},
                          {L"StarCitizen.exe.bak", false},
                          {L"StarCitizen2.exe", false}};
    WinPlatform platform;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::filesystem::path(c.exe).string());
        wintest::TempFolder folder;
        ASSERT_FALSE(platform.game_process()) << "a game process is running already";
        auto game = StandInGame::start(folder.path() / "game", c.exe);
        ASSERT_TRUE(game);
        auto found = platform.game_process();
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(found->path.filename(), std::filesystem::path(c.exe));
            EXPECT_TRUE(std::filesystem::equivalent(found->path, game->exe()));
        }
        ASSERT_TRUE(game->bring_to_front());
        EXPECT_EQ(platform.game_focused(), c.found);
        game.reset();
        ASSERT_TRUE(wintest::wait_until([&] { return !platform.game_process(); }, 5s));
    }
}

}  // namespace
}  // namespace qorvex::platform
