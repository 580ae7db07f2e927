// The service built for Windows (tests/platform_win/programs/
// velket_harness_win.cpp), under Wine, driven from this side as a tablet
// would: WinPlatform presses keys in the stand-in game
// (tests/platform_win/programs/StarCitizen.cpp), follows its process and
// focus, and reports the player's own taps typed into the X display; a game
// tablet's pipe carries bytes both ways to a game service on this side.
//
// Runs only where the Windows build is at hand: VELKET_WIN_BUILD_DIR names
// the Windows build folder (the Windows CI leg sets it, with WINEPREFIX and
// an X display), and wine and xdotool are installed; skipped otherwise.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "service_fixture.hpp"
#include "support/fake_game_service.hpp"
#include "support/standin_game.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> windows_build() {
    const char* dir = std::getenv("VELKET_WIN_BUILD_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
}

bool on_path(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// A Windows program of the stand-in kind running under Wine.
struct WinWindow {
    std::unique_ptr<HarnessProcess> process;
    std::string title;
};

class WineServiceTest : public ServiceTest {
protected:
    void SetUp() override {
        auto build = windows_build();
        if (!build) GTEST_SKIP() << "VELKET_WIN_BUILD_DIR is not set";
        harness_exe_ = *build / "core" / "velket_harness_win.exe";
        game_exe_ = *build / "core" / "StarCitizen.exe";
        if (!std::filesystem::exists(harness_exe_) || !std::filesystem::exists(game_exe_)) {
            GTEST_SKIP() << "no Windows harness or stand-in game in " << build->string();
        }
        if (!on_path("wine") || !on_path("xdotool") || std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs wine, xdotool and an X display";
        }
    }

    void TearDown() override {
        for (auto& w : windows_) {
            if (w.process) w.process->quit(5000ms);
        }
        ServiceTest::TearDown();
    }

    void start_win_service(bool watch_pips) {
        ServiceOptions options;
        options.watch_pips = watch_pips;
        options.command = {"wine", harness_exe_.string()};
        start_service(options);
    }

    // Copies the stand-in to <folder>/Bin64/<exe_name> beside our keybinds and
    // starts it; it comes up in front. Its index in windows_, or none.
    std::optional<std::size_t> start_window(const std::string& exe_name) {
        const auto folder = games_.path() / fmt::format("game{}", windows_.size());
        std::filesystem::create_directories(folder / "Bin64");
        const auto profile = folder / "user" / "client" / "0" / "Profiles" / "default";
        std::filesystem::create_directories(profile);
        std::ofstream(profile / "actionmaps.xml", std::ios::binary) << test::kStandInActionmaps;
        const auto exe = folder / "Bin64" / exe_name;
        std::filesystem::copy_file(game_exe_, exe);
        WinWindow w;
        w.title = fmt::format("standin-{}-{}", ::getpid(), windows_.size());
        auto p = HarnessProcess::start_program({"wine", exe.string(), w.title});
        EXPECT_TRUE(p) << p.error();
        if (!p) return std::nullopt;
        w.process = std::move(*p);
        bool up = w.process->wait_lines([](const auto& l) { return !l.empty(); }, 30s);
        EXPECT_TRUE(up && w.process->lines().front().starts_with("window ")) << w.process->transcript();
        if (!up) return std::nullopt;
        windows_.push_back(std::move(w));
        return windows_.size() - 1;
    }

    bool bring_to_front(std::size_t i) {
        auto answer = windows_[i].process->ask("front", "front ", 5000ms);
        return answer && *answer == "front 1";
    }

    bool quit_window(std::size_t i) { return windows_[i].process->quit(5000ms) == 0; }

    // The key lines of a window's output, "key <down|up> <scan> <ext>" without the time.
    static std::vector<std::string> keys_in(const std::vector<std::string>& lines) {
        std::vector<std::string> keys;
        for (const auto& l : lines) {
            if (l.starts_with("key ")) keys.push_back(l.substr(0, l.rfind(' ')));
        }
        return keys;
    }
    std::vector<std::string> keys_seen(std::size_t i) const { return keys_in(windows_[i].process->lines()); }

    // Reads frames until a status whose game word is `game`.
    bool wait_status(TabletClient& t, std::string_view game, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            Frame f = next_frame(t, left);
            if (f.line.empty()) return false;
            if (f.tag() == "status" && f.json.value("game", "") == game) return true;
        }
    }

    // The game started and in front, a keys tablet connected, and the
    // service's ticker having seen the game in front: press handling and the
    // key-watch reporter take the game folder, and so the keybinds, from the
    // process that the ticker found.
    void game_in_front_with_a_tablet(std::size_t& game, std::unique_ptr<TabletClient>& t) {
        auto started = start_window("StarCitizen.exe");
        ASSERT_TRUE(started);
        game = *started;
        t = connect_as("keys");
        ASSERT_TRUE(t);
        ASSERT_TRUE(bring_to_front(game));
        ASSERT_TRUE(wait_status(*t, "focused"));
    }

    std::filesystem::path harness_exe_;
    std::filesystem::path game_exe_;
    test::TempDir games_;
    std::vector<WinWindow> windows_;
};

TEST_F(WineServiceTest, TheGameStateFollowsTheGamesStartFocusAndExit) {
    ASSERT_NO_FATAL_FAILURE(start_win_service(false));
    auto t = connect_as("keys");
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_status(*t, "closed"));

    auto game = start_window("StarCitizen.exe");
    ASSERT_TRUE(game);
    ASSERT_TRUE(bring_to_front(*game));
    EXPECT_TRUE(wait_status(*t, "focused"));

    auto other = start_window("Other.exe");
    ASSERT_TRUE(other);
    ASSERT_TRUE(bring_to_front(*other));
    EXPECT_TRUE(wait_status(*t, "running"));

    ASSERT_TRUE(bring_to_front(*game));
    EXPECT_TRUE(wait_status(*t, "focused"));

    ASSERT_TRUE(quit_window(*game));
    EXPECT_TRUE(wait_status(*t, "closed"));
}

TEST_F(WineServiceTest, APressOfABoundActionReachesTheGameOnlyWhileItIsInFront) {
    ASSERT_NO_FATAL_FAILURE(start_win_service(false));
    std::size_t game = 0;
    std::unique_ptr<TabletClient> t;
    ASSERT_NO_FATAL_FAILURE(game_in_front_with_a_tablet(game, t));

    ASSERT_TRUE(
        t->send_line(R"({"t":"press","seq":1,"action":"v_engineering_assignment_engine_increase","key":"f9"})"));
    auto acks = read_acks(*t, 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].json["r"], "ok") << acks[0].line;
    const std::vector<std::string> chord = {"key down 29 1", "key down 64 0", "key up 64 0", "key up 29 1"};
    EXPECT_TRUE(windows_[game].process->wait_lines([](const auto& l) { return keys_in(l).size() >= 4; }, 5s));
    EXPECT_EQ(keys_seen(game), chord) << windows_[game].process->transcript();

    auto other = start_window("Other.exe");
    ASSERT_TRUE(other);
    ASSERT_TRUE(bring_to_front(*other));
    ASSERT_TRUE(
        t->send_line(R"({"t":"press","seq":2,"action":"v_engineering_assignment_engine_increase","key":"f9"})"));
    acks = read_acks(*t, 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].line, "{\"t\":\"ack\",\"seq\":2,\"r\":\"nofocus\"}\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(keys_seen(game), chord);
    EXPECT_TRUE(keys_seen(*other).empty());
}

TEST_F(WineServiceTest, APlayersTapOfF5InTheGameIsReportedAsSeen) {
    ASSERT_NO_FATAL_FAILURE(start_win_service(true));
    ASSERT_TRUE(harness_->wait_log("pip keys: watching", 10s));
    std::size_t game = 0;
    std::unique_ptr<TabletClient> t;
    ASSERT_NO_FATAL_FAILURE(game_in_front_with_a_tablet(game, t));

    const auto command = fmt::format("xdotool search --name '^{}$' windowfocus --sync %1 key F5", windows_[game].title);
    ASSERT_EQ(std::system(command.c_str()), 0);
    Frame saw = next_of(*t, "saw", 10s);
    EXPECT_EQ(saw.line, "{\"t\":\"saw\",\"action\":\"v_engineering_assignment_weapons_increase\"}\n");
    EXPECT_TRUE(harness_->wait_log("player pressed v_engineering_assignment_weapons_increase", 5s));
    // The typed key reached the game as well: the hook only watches.
    EXPECT_TRUE(windows_[game].process->wait_lines(
        [](const auto& l) {
            return keys_in(l) == std::vector<std::string>{"key down 63 0", "key up 63 0"};
        },
        5s))
        << windows_[game].process->transcript();
}

// The Windows service's game pipe, every byte checked: a pattern each way at
// once, then the tablet half-closes while the game still sends, and the game
// ends its side last.
TEST_F(WineServiceTest, AGameTabletsPipeCarriesEveryByteBothWaysAndHalfClosesEachSide) {
    auto g = FakeGameService::start(FakeGameService::Mode::Record);
    ASSERT_TRUE(g) << g.error();
    auto& game = **g;
    ServiceOptions options;
    options.game_port = game.port();
    options.command = {"wine", harness_exe_.string()};
    ASSERT_NO_FATAL_FAILURE(start_service(options));
    auto t = connect_as("game");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->read_line(10s).data, "{\"t\":\"ready\",\"role\":\"game\"}\n");
    ASSERT_TRUE(game.wait_connections(1, 5s));

    const std::string up = FakeGameService::pattern(1'500'000, 21);
    const std::string down = FakeGameService::pattern(1'500'000, 22);
    bool game_sent = false;
    std::thread game_side([&] { game_sent = game.send(0, down); });
    const bool tablet_sent = t->send_raw(up, 30s);
    auto got = t->read_exact(down.size(), 30s);
    game_side.join();
    ASSERT_TRUE(tablet_sent);
    ASSERT_TRUE(game_sent);
    EXPECT_EQ(got.status, ReadStatus::Data) << got.data.size() << " of " << down.size();
    EXPECT_TRUE(got.data == down);
    ASSERT_TRUE(game.wait_received(0, up.size(), 30s)) << game.received_count(0) << " of " << up.size();
    EXPECT_TRUE(game.received(0) == up);

    // The tablet ends its side: the game sees the end, and its bytes still
    // reach the tablet until it ends its own.
    ASSERT_TRUE(t->shutdown_send());
    ASSERT_TRUE(game.wait_peer_closed(0, 10s));
    EXPECT_FALSE(game.peer_reset(0));
    EXPECT_EQ(game.received_count(0), up.size());
    const std::string tail = FakeGameService::pattern(300'000, 23);
    ASSERT_TRUE(game.send(0, tail));
    ASSERT_TRUE(game.shutdown_send(0));
    auto rest = t->read_to_end(30s);
    EXPECT_EQ(rest.status, ReadStatus::EndOfStream) << rest.error;
    EXPECT_EQ(rest.data.size(), tail.size());
    EXPECT_TRUE(rest.data == tail);
    EXPECT_TRUE(harness_->wait_tablets(0, 10s));
}

}  // namespace
}  // namespace qorvex::e2e
