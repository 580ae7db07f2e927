// Start-up starts the key-watch reporter only when "watch_pips" is on, and
// a player's press of a power key then reaches the log and the saw broadcast.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/log.hpp"
#include "keys/key_names.hpp"
#include "lib/start.hpp"
#include "platform/recording_platform.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::lib {
namespace {

// Polls pred every 5 ms and gives up with false once 5 s have passed; a pred that is already true
// returns at once without sleeping.
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Members start in declaration order. The work guard exists before the runner thread calls
// io.run(), so run() keeps waiting for start_core's coroutine instead of returning at once. The
// destructor drops the guard, stops io and joins the thread.
struct Started {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<platform::RecordingPlatform> platform = std::make_shared<platform::RecordingPlatform>();
    test::TempDir dir;
    IoResult<server::Core> core;

    explicit Started(std::string_view settings_json) {
        std::ofstream(dir / "settings.json", std::ios::binary) << settings_json;
        // Blocks on the future until start_core, run on the runner thread, has finished with the
        // settings written above.
        core = asio::co_spawn(io, start_core(dir.path(), platform), asio::use_future).get();
    }
    ~Started() {
        work.reset();
        io.stop();
        runner.join();
    }
};

TEST(StartKeyWatch, OffMeansNoKeyboardWatch) {
    Started s(R"({"port": 0, "watch_pips": false})");
    ASSERT_TRUE(s.core) << s.core.error().text;
    EXPECT_EQ(s.platform->watch_calls(), 0u);
}

TEST(StartKeyWatch, OnReportsThePlayersPowerKeys) {
    log::Capture capture;
    // Without a watch_pips entry the key watch is started, as watch_calls() shows below.
    Started s(R"({"port": 0})");
    ASSERT_TRUE(s.core) << s.core.error().text;
    EXPECT_EQ(s.platform->watch_calls(), 1u);

    const auto f8 = *keys::key_from_name("f8");
    // The reporter swaps its watched set in once it has built its binds.
    ASSERT_TRUE(eventually([&] { return s.platform->watched() && s.platform->watched()->try_contains(f8) == true; }));
    auto saw = s.core->state->saw.subscribe();
    // The game is put in front before the press, because presses made while it is not in front are
    // not reported.
    s.platform->set_focused(true);
    s.platform->press_key(f8, true);

    std::optional<BroadcastResult<std::string>> got;
    ASSERT_TRUE(eventually([&] { return (got = saw.try_recv()).has_value(); }));
    // Alternative 0 holds the action text.
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(std::get<0>(*got), "v_engineering_assignment_reset");
    const auto lines = capture.lines("qorvex_core::server");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "player pressed v_engineering_assignment_reset"), lines.end());
}

}  // namespace
}  // namespace qorvex::lib
