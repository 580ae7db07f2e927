// The reporter thread's body on a fake clock: the player's keyboard is played
// through the RecordingPlatform's key watch at fixed instants, and every
// action that reaches the saw broadcast is stamped with the instant it was
// sent. Events fall on whole milliseconds and the broadcast is read half a
// millisecond later, so a stamp is exact.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "reporter/reporter_support.hpp"
#include "server/pip_reporter.hpp"
#include "support/test_state.hpp"
#include "support/thread_names.hpp"

namespace qorvex::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::key;

constexpr const char* kIncrease = "v_engineering_assignment_weapons_increase";
constexpr const char* kDecrease = "v_engineering_assignment_weapons_decrease";
constexpr const char* kMax = "v_engineering_assignment_weapons_max";
constexpr const char* kMin = "v_engineering_assignment_weapons_min";
constexpr const char* kEngineIncrease = "v_engineering_assignment_engine_increase";
constexpr const char* kReset = "v_engineering_assignment_reset";

struct Saw {
    std::string action;
    milliseconds at;
    friend bool operator==(const Saw&, const Saw&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Saw& s) {
        return out << s.action << " @" << s.at.count() << "ms";
    }
};

// One thing the outside world does at an instant (ms after the loop starts).
struct Step {
    enum Kind { Down, Up, Focus, Blur } kind;
    int at;
    std::string_view key = {};
};
Step down(int at, std::string_view k) { return {Step::Down, at, k}; }
Step up(int at, std::string_view k) { return {Step::Up, at, k}; }
Step focus(int at) { return {Step::Focus, at}; }
Step blur(int at) { return {Step::Blur, at}; }

// One run of the loop: a fake clock, a service state on it, and the game in front.
class Reporter {
public:
    Reporter() { t_.platform->set_focused(true); }

    Instant time(Duration since_start) const { return start_ + since_start; }

    void play(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const auto k = step.key.empty() ? keys::InputKey::key(0) : key(step.key);
            std::function<void()> action;
            switch (step.kind) {
                case Step::Down: action = [this, k] { t_.platform->press_key(k, true); }; break;
                case Step::Up: action = [this, k] { t_.platform->press_key(k, false); }; break;
                case Step::Focus: action = [this] { t_.platform->set_focused(true); }; break;
                case Step::Blur: action = [this] { t_.platform->set_focused(false); }; break;
            }
            clock_.at(time(milliseconds(step.at)), std::move(action));
        }
    }

    // Runs the loop on this thread until `end`, then closes its channel.
    std::vector<Saw> run(milliseconds end) {
        auto receiver = t_.state->saw.subscribe();
        std::vector<Saw> seen;
        for (milliseconds probe{0}; probe <= end; ++probe) {
            clock_.at(time(probe + 500us), [&, probe] {
                while (auto result = receiver.try_recv()) {
                    if (auto* action = std::get_if<std::string>(&*result)) seen.push_back(Saw{*action, probe});
                }
            });
        }
        clock_.at(time(end + 1ms), [this] { t_.platform->stop_watch(); });

        auto watched = std::make_shared<platform::WatchedKeys>();
        auto [tx, rx] = make_channel<platform::KeyEvent>(clock_);
        EXPECT_TRUE(t_.platform->watch_keys(watched, std::move(tx)));
        pip_reporter_loop(t_.state, watched, std::move(rx), clock_);
        return seen;
    }

    // Whether the watched set holds key at an instant, filled in by run().
    std::shared_ptr<bool> watched_at(Duration at, std::string_view name) {
        auto result = std::make_shared<bool>(false);
        clock_.at(time(at), [this, result, k = key(name)] {
            *result = t_.platform->watched()->try_contains(k) == std::optional<bool>(true);
        });
        return result;
    }

    std::filesystem::path game_folder() const { return t_.dir->path() / "game"; }
    void run_game() { t_.state->game = platform::GameProcess{test::game_exe(game_folder()), true}; }
    // The player saves a keybind file that moves the weapons increase to f9.
    void rebind_increase_to_f9_at(Duration at) {
        clock_.at(time(at), [this] {
            test::write_keybind_file(game_folder(), test::actionmaps({{kIncrease, "kb1_f9"}}));
        });
    }

    FakeClock clock_;
    const Instant start_ = clock_.now();
    test::TestState t_ = test::make_test_state({.clock = &clock_});
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<Saw> expected;
};

TEST(PipLoop, RecognisesTapsLongPressesAndKeyDowns) {
    std::vector<Step> auto_repeat{down(100, "f5")};
    for (int at = 130; at <= 430; at += 30) auto_repeat.push_back(down(at, "f5"));
    auto_repeat.push_back(up(450, "f5"));

    const std::vector<Scenario> scenarios{
        {"tap", {down(100, "f5"), up(200, "f5")}, {{kIncrease, 200ms}}},
        {"tap of 249 ms", {down(100, "f5"), up(349, "f5")}, {{kIncrease, 349ms}}},
        // The 50 ms wait after 100 ms: flushes at 150, 200, ... 350 = 250 ms.
        {"hold, reported once", {down(100, "f5"), up(900, "f5")}, {{kMax, 350ms}}},
        // lshift moves the waits to 370; f5's coming up is the first check.
        {"up after 260 ms is a long press",
         {down(100, "f5"), down(320, "lshift"), up(360, "f5"), up(400, "lshift")},
         {{kMax, 360ms}}},
        {"lalt tap", {down(50, "lalt"), down(100, "f5"), up(200, "f5"), up(300, "lalt")}, {{kDecrease, 200ms}}},
        {"lalt hold", {down(50, "lalt"), down(100, "f5"), up(900, "f5"), up(950, "lalt")}, {{kMin, 350ms}}},
        {"modifier after the key",
         {down(100, "f5"), down(150, "lalt"), up(200, "f5"), up(250, "lalt")},
         {{kIncrease, 200ms}}},
        {"modifier let go before the key",
         {down(50, "lalt"), down(100, "f5"), up(150, "lalt"), up(200, "f5")},
         {{kDecrease, 200ms}}},
        {"two modifiers fit nothing",
         {down(50, "lalt"), down(60, "lshift"), down(100, "f5"), up(200, "f5"), up(250, "lshift"), up(260, "lalt")},
         {}},
        {"ralt is not lalt", {down(50, "ralt"), down(100, "f5"), up(200, "f5"), up(250, "ralt")}, {}},
        {"key down", {down(100, "f8"), up(900, "f8")}, {{kReset, 100ms}}},
        {"key down repeated", {down(100, "f8"), down(130, "f8"), down(160, "f8"), up(200, "f8")}, {{kReset, 100ms}}},
        // Repeats every 30 ms keep the first time stamp: due at the event of 370 ms.
        {"auto-repeat", auto_repeat, {{kMax, 370ms}}},
        {"overlapping taps",
         {down(100, "f5"), down(150, "f6"), up(200, "f5"), up(250, "f6")},
         {{kIncrease, 200ms}, {kEngineIncrease, 250ms}}},
        {"up without down", {up(100, "f5")}, {}},
        {"game leaves the front mid-press", {down(100, "f5"), blur(150), up(200, "f5")}, {}},
        {"taps while the game is not in front", {blur(50), down(100, "f5"), up(200, "f5"), down(300, "f8")}, {}},
        // f6 comes while the game is not in front: f5's press is forgotten.
        {"presses forgotten",
         {down(100, "f5"), blur(120), down(150, "f6"), focus(160), up(170, "f6"), up(300, "f5")},
         {}},
        {"modifier forgotten",
         {down(50, "lalt"), blur(60), down(70, "f6"), focus(80), down(100, "f5"), up(200, "f5")},
         {{kIncrease, 200ms}}},
        // No key event after the focus loss: the 50 ms flush still reports it.
        {"long press due while not in front", {down(100, "f5"), blur(120), up(500, "f5")}, {{kMax, 350ms}}},
    };

    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        log::Capture capture;
        Reporter r;
        r.play(scenario.steps);
        EXPECT_EQ(r.run(1000ms), scenario.expected);

        std::vector<std::string> logged;
        for (const auto& saw : scenario.expected) logged.push_back("player pressed " + saw.action);
        EXPECT_EQ(capture.lines("qorvex_core::server"), logged);
        // The focus is asked once per key event, never while waiting.
        const auto events = std::count_if(scenario.steps.begin(), scenario.steps.end(),
                                          [](const Step& s) { return s.kind == Step::Down || s.kind == Step::Up; });
        EXPECT_EQ(r.t_.platform->focus_checks(), std::size_t(events));
    }
}

TEST(PipLoop, WatchesThePlayersOwnBinds) {
    Reporter r;
    test::write_keybind_file(r.game_folder(), test::actionmaps({
                                                  {kIncrease, "kb1_f9"},
                                                  {kDecrease, "kb1_ "},
                                                  {kEngineIncrease, "kb1_rshift"},
                                              }));
    r.run_game();
    r.play({
        down(100, "f9"),
        up(200, "f9"),  // the rebound action
        down(300, "f5"),
        up(400, "f5"),  // f5 is left to weapons_max
        down(450, "lalt"),
        down(460, "f5"),
        up(470, "f5"),
        up(480, "lalt"),  // cleared
        down(500, "rshift"),
        up(600, "rshift"),  // a modifier-only bind is a key of its own...
        // ...and no longer a held modifier: rshift+f7 is a tap of f7 alone.
        down(700, "rshift"),
        down(750, "f7"),
        up(800, "f7"),
        up(1200, "rshift"),
    });
    EXPECT_EQ(r.run(1500ms),
              (std::vector<Saw>{
                  {kIncrease, 200ms}, {kEngineIncrease, 600ms}, {"v_engineering_assignment_shields_increase", 800ms}}));
}

TEST(PipLoop, RebuildsTheBindsOnlyAfterMoreThanTwoSeconds) {
    Reporter r;
    r.run_game();
    r.rebind_increase_to_f9_at(500ms);
    // The waits end every 50 ms from the start; the one at 2 s exactly is not late enough.
    auto at_2000 = r.watched_at(2000ms + 500us, "f9");
    auto at_2050 = r.watched_at(2050ms + 500us, "f9");
    r.play({down(1000, "f9"), up(1100, "f9"), down(2100, "f9"), up(2200, "f9")});
    EXPECT_EQ(r.run(2500ms), (std::vector<Saw>{{kIncrease, 2200ms}}));
    EXPECT_FALSE(*at_2000);
    EXPECT_TRUE(*at_2050);
}

TEST(PipLoop, KeepsTheBindsWhileAKeyIsDown) {
    Reporter r;
    r.run_game();
    r.rebind_increase_to_f9_at(500ms);
    auto key_down = r.watched_at(2050ms + 500us, "f9");
    auto modifier_down = r.watched_at(2150ms + 500us, "f9");
    auto after = r.watched_at(2200ms + 500us, "f9");
    r.play({
        down(1900, "f5"),
        down(2080, "lalt"),
        up(2100, "f5"),    // a tap of f5 alone
        up(2200, "lalt"),  // now nothing is down
        down(2300, "f9"),
        up(2400, "f9"),
    });
    EXPECT_EQ(r.run(2500ms), (std::vector<Saw>{{kIncrease, 2100ms}, {kIncrease, 2400ms}}));
    EXPECT_FALSE(*key_down);
    EXPECT_FALSE(*modifier_down);
    EXPECT_TRUE(*after);  // rebuilt right after the last key-up
}

TEST(PipReporterSpawn, NothingRunsWhenTheKeyboardCannotBeWatched) {
    log::Capture capture;
    auto t = test::make_test_state();
    t.platform->fail_watch(true);
    spawn_pip_reporter(t.state);
    EXPECT_EQ(t.platform->watch_calls(), 1u);
    EXPECT_EQ(t.platform->watched(), nullptr);
    EXPECT_THAT(capture.records(), testing::IsEmpty());
}

TEST(PipReporterSpawn, ThreadReportsOnTheRealClockAndEndsWithItsChannel) {
    auto t = test::make_test_state();
    t.platform->set_focused(true);
    auto receiver = t.state->saw.subscribe();
    spawn_pip_reporter(t.state);
    ASSERT_EQ(t.platform->watch_calls(), 1u);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto before = [&] { return std::chrono::steady_clock::now() < deadline; };
    // Refused until the thread has put its watched set in place.
    while (!t.platform->press_key(key("f8"), true) && before()) std::this_thread::sleep_for(1ms);
    std::optional<BroadcastResult<std::string>> seen;
    while (!(seen = receiver.try_recv()) && before()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(std::get<std::string>(*seen), kReset);
    EXPECT_THAT(test::thread_names(), testing::Contains("pip-watch"));

    t.platform->stop_watch();
    while (testing::Value(test::thread_names(), testing::Contains("pip-watch")) && before()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_THAT(test::thread_names(), testing::Not(testing::Contains("pip-watch")));
}

}  // namespace
}  // namespace qorvex::server
