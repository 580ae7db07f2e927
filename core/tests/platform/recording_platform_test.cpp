#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "platform/recording_platform.hpp"

namespace qorvex::platform {
namespace {

using namespace std::chrono_literals;
using keys::InputKey;

const InputKey kLalt = InputKey::key(0x38);
const InputKey kRalt = InputKey::key(0x38, true);
const InputKey kF5 = InputKey::key(0x3F);

TEST(RecordingPlatform, RecordsEveryInputCallAtItsInstant) {
    FakeClock clock;
    RecordingPlatform platform(clock);
    const Instant t0 = clock.now();
    platform.send_input(kLalt, true);
    clock.advance(20ms);
    platform.send_input(InputKey::wheel(-120), true);
    platform.send_input(InputKey::wheel(-120), false);
    using Sent = RecordingPlatform::Sent;
    EXPECT_EQ(platform.sent(), (std::vector<Sent>{{kLalt, true, t0},
                                                  {InputKey::wheel(-120), true, t0 + 20ms},
                                                  {InputKey::wheel(-120), false, t0 + 20ms}}));
    platform.clear_sent();
    EXPECT_TRUE(platform.sent().empty());
}

TEST(RecordingPlatform, AnswersTheGameQuestionsFromTheValuesSet) {
    RecordingPlatform platform;
    EXPECT_EQ(platform.game_process(), std::nullopt);
    EXPECT_FALSE(platform.game_focused());
    platform.set_game("C:/Games/StarCitizen/LIVE/Bin64/StarCitizen.exe");
    EXPECT_EQ(platform.game_process(), (GameProcess{"C:/Games/StarCitizen/LIVE/Bin64/StarCitizen.exe", false}));
    platform.set_focused(true);
    EXPECT_TRUE(platform.game_focused());
    EXPECT_EQ(platform.game_process()->focused, true);
    EXPECT_EQ(platform.focus_checks(), 2u);
    platform.set_game(std::nullopt);
    EXPECT_EQ(platform.game_process(), std::nullopt);
}

TEST(RecordingPlatform, ReportsOnlyWatchedKeyboardKeys) {
    FakeClock clock;
    RecordingPlatform platform(clock);
    auto watched = std::make_shared<WatchedKeys>();
    auto [tx, rx] = make_channel<KeyEvent>(clock);
    EXPECT_FALSE(platform.press_key(kLalt, true));  // no watch yet
    ASSERT_TRUE(platform.watch_keys(watched, std::move(tx)));
    EXPECT_EQ(platform.watched(), watched);

    EXPECT_FALSE(platform.press_key(kLalt, true));  // the set is still empty
    watched->replace({kLalt, kF5, InputKey::wheel(120)});
    clock.advance(5ms);
    EXPECT_TRUE(platform.press_key(kLalt, true));
    EXPECT_TRUE(platform.press_key(kLalt, true));   // a repeat while held
    EXPECT_FALSE(platform.press_key(kRalt, true));  // differs by the extended flag
    EXPECT_FALSE(platform.press_key(InputKey::wheel(120), true));
    platform.send_input(kF5, true);  // inserted input is never reported
    EXPECT_TRUE(platform.press_key(kLalt, false));

    const Instant at = clock.now();
    EXPECT_EQ(rx.try_receive(), (KeyEvent{kLalt, true, at}));
    EXPECT_EQ(rx.try_receive(), (KeyEvent{kLalt, true, at}));
    EXPECT_EQ(rx.try_receive(), (KeyEvent{kLalt, false, at}));
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::TimedOut));

    platform.stop_watch();
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Closed));
    EXPECT_FALSE(platform.press_key(kLalt, true));
}

TEST(RecordingPlatform, EventDuringAReplacementIsDropped) {
    RecordingPlatform platform;
    auto watched = std::make_shared<WatchedKeys>();
    watched->replace({kLalt});
    auto [tx, rx] = make_channel<KeyEvent>();
    ASSERT_TRUE(platform.watch_keys(watched, std::move(tx)));
    {
        std::unique_lock writing(watched->mutex);
        EXPECT_EQ(watched->try_contains(kLalt), std::nullopt);
        EXPECT_FALSE(platform.press_key(kLalt, true));
    }
    EXPECT_TRUE(platform.press_key(kLalt, true));
    EXPECT_TRUE(rx.try_receive().has_value());
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::TimedOut));
}

TEST(RecordingPlatform, FailingOrRepeatedWatch) {
    RecordingPlatform platform;
    auto watched = std::make_shared<WatchedKeys>();
    watched->replace({kLalt});

    platform.fail_watch(true);
    auto [tx0, rx0] = make_channel<KeyEvent>();
    EXPECT_FALSE(platform.watch_keys(watched, std::move(tx0)));
    EXPECT_EQ(rx0.try_receive(), std::unexpected(RecvError::Closed));  // nothing kept
    EXPECT_FALSE(platform.press_key(kLalt, true));

    platform.fail_watch(false);
    auto [tx1, rx1] = make_channel<KeyEvent>();
    auto [tx2, rx2] = make_channel<KeyEvent>();
    EXPECT_TRUE(platform.watch_keys(watched, std::move(tx1)));
    EXPECT_TRUE(platform.watch_keys(watched, std::move(tx2)));
    EXPECT_EQ(platform.watch_calls(), 3u);
    EXPECT_EQ(rx1.try_receive(), std::unexpected(RecvError::Closed));  // the first pair was dropped
    EXPECT_TRUE(platform.press_key(kLalt, true));
    EXPECT_TRUE(rx2.try_receive().has_value());
}

TEST(RecordingPlatform, SafeFromSeveralThreads) {
    RecordingPlatform platform;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&platform, t] {
            for (int i = 0; i < 500; ++i) {
                platform.send_input(InputKey::key(static_cast<std::uint16_t>(t)), true);
                platform.set_focused(i % 2 == 0);
                (void)platform.game_focused();
                (void)platform.game_process();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(platform.sent().size(), 2000u);
    EXPECT_EQ(platform.focus_checks(), 2000u);
}

}  // namespace
}  // namespace qorvex::platform
