// The keyboard watch under the real window system: keys typed into the
// X display (as the player types) are reported when watched; events that a
// program inserts never are.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "desktop.hpp"
#include "keys/key_names.hpp"
#include "platform/win/hook_warning.hpp"
#include "platform/win/win_platform.hpp"

namespace qorvex::platform {
namespace {

using namespace std::chrono_literals;
using keys::InputKey;

InputKey key(const char* name) { return *keys::key_from_name(name); }

constexpr std::string_view kTarget = "qorvex_core::platform::win";

// One watch for the whole program, as in the service: every call of
// watch_keys installs one more hook.
class KeyboardHookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        capture_ = new log::Capture;
        watched_ = std::make_shared<WatchedKeys>();
        watched_->replace({key("f5"), key("ralt"), key("rctrl"), key("up")});
        auto [tx, rx] = make_channel<KeyEvent>();
        rx_ = new Receiver<KeyEvent>(std::move(rx));
        started_ = WinPlatform().watch_keys(watched_, std::move(tx));
    }

    void SetUp() override {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(wintest::wait_until([] { return !capture_->lines(kTarget).empty(); }, 5s));
        ASSERT_EQ(capture_->lines(kTarget), std::vector<std::string>{"pip keys: watching"});
        game_ = wintest::StandInGame::start(folder_.path() / "game");
        ASSERT_TRUE(game_);
        ASSERT_TRUE(game_->bring_to_front());
        while (rx_->try_receive()) {
        }
    }

    // The events reported until `last` arrives (included), or until 10 s passed.
    static std::vector<KeyEvent> events_until(const KeyEvent& last) {
        std::vector<KeyEvent> got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (auto e = rx_->receive_until(deadline)) {
            got.push_back(*e);
            if (e->key == last.key && e->down == last.down) break;
        }
        return got;
    }

    static std::vector<std::string> texts(const std::vector<KeyEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(keys::debug_text(e.key) + (e.down ? " down" : " up"));
        return out;
    }

    static inline log::Capture* capture_ = nullptr;
    static inline std::shared_ptr<WatchedKeys> watched_;
    static inline Receiver<KeyEvent>* rx_ = nullptr;
    static inline bool started_ = false;

    wintest::TempFolder folder_;
    std::unique_ptr<wintest::StandInGame> game_;
};

TEST_F(KeyboardHookTest, TypedKeysAreReportedOnlyWhenWatchedRightKeysApartFromLeft) {
    // Wine adds a press of the left key of the same kind before a right
    // Alt or Control (it keeps its modifier state in step with the X
    // server); watching only the right ones keeps that out of the way.
    ASSERT_TRUE(wintest::type_into(
        *game_, {"key", "F6", "F5", "Alt_L", "Control_L", "Alt_R", "Control_R", "Up", "KP_Up", "Escape"}));
    // Escape is not watched; the game's window shows when the typing is done.
    ASSERT_TRUE(game_->wait(
        [](const auto& r) {
            auto keys = wintest::key_records(r);
            return !keys.empty() && keys.back().scan == 0x01 && !keys.back().down;
        },
        10s));
    std::vector<KeyEvent> got;
    while (auto e = rx_->try_receive()) got.push_back(*e);
    const std::string f5 = keys::debug_text(key("f5")), ralt = keys::debug_text(key("ralt")),
                      rctrl = keys::debug_text(key("rctrl")), up = keys::debug_text(key("up"));
    EXPECT_EQ(texts(got), (std::vector<std::string>{f5 + " down", f5 + " up", ralt + " down", ralt + " up",
                                                    rctrl + " down", rctrl + " up", up + " down", up + " up"}));
}

TEST_F(KeyboardHookTest, EventsInsertedBySendInputAreNeverReported) {
    WinPlatform platform;
    for (const char* n : {"f5", "ralt", "lctrl"}) {
        platform.send_input(key(n), true);
        platform.send_input(key(n), false);
    }
    // The game saw them; the watch did not.
    ASSERT_TRUE(game_->wait_count("key", 6, 5s));
    // A typed key behind them shows that the hook has seen everything before it.
    ASSERT_TRUE(wintest::type_into(*game_, {"key", "F5"}));
    auto got = events_until(KeyEvent{key("f5"), false, {}});
    const std::string f5 = keys::debug_text(key("f5"));
    EXPECT_EQ(texts(got), (std::vector<std::string>{f5 + " down", f5 + " up"}));
}

TEST_F(KeyboardHookTest, AHeldKeyRepeatsItsDownsAndComesUpOnce) {
    ASSERT_TRUE(wintest::type_into(*game_, {"keydown", "F5", "sleep", "1.2", "keyup", "F5"}));
    auto got = events_until(KeyEvent{key("f5"), false, {}});
    ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(texts(got));
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_TRUE(got[i].down) << i;
    EXPECT_FALSE(got.back().down);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].at, got[i - 1].at);
}

TEST(HookWarning, TheSystemsTextForTheErrorAsAnHresult) {
    auto text = hresult_text(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(text.ends_with(" (0x80070005)")) << text;
    EXPECT_GT(text.size(), std::string_view(" (0x80070005)").size()) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
}  // namespace qorvex::platform
