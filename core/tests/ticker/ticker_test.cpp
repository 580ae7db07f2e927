#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "binds/actionmaps.hpp"
#include "binds/game_folder.hpp"
#include "channels/run_util.hpp"
#include "server/ticker.hpp"
#include "support/test_state.hpp"
#include "support/utf8_path.hpp"

namespace qorvex::server {

void PrintTo(const Status& s, std::ostream* out) {
    *out << "{" << s.game << ", service " << s.service << ", binds \"" << s.binds << "\", held " << s.held << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

using qorvex::testing::run_to_end;

// A port on 127.0.0.1 that nothing listens on (taken and given back at once).
std::uint16_t closed_port(asio::io_context& io) {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

class TickerTest : public ::testing::Test {
protected:
    TickerTest() {
        config::Settings settings;
        settings.game_port = listener_->local_endpoint().port();
        t_ = test::make_test_state({.settings = settings});
        ticker_.emplace(t_.state, TickerTiming{1s, 300ms});
        folder_ = t_.dir->path() / "Games" / "StarCitizen" / "LIVE";
        exe_ = folder_ / "Bin64" / "StarCitizen.exe";

        const auto file = binds::keybind_file_path(folder_);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            << R"(<ActionMaps><actionmap name="m"><action name="v_weapons"><rebind input="kb1_f5"/></action></actionmap></ActionMaps>)";
        listener_->non_blocking(true);
    }

    Status cycle() {
        run_to_end(io_, ticker_->cycle());
        return t_.state->status.get();
    }
    Status cycles(int n) {
        for (int i = 0; i < n; ++i) cycle();
        return t_.state->status.get();
    }

    // Connections the probe made, each checked to have been closed with nothing sent.
    int probes_seen() {
        int seen = 0;
        for (;;) {
            std::error_code ec;
            tcp::socket peer = listener_->accept(ec);
            if (ec) return seen;
            ++seen;
            char byte;
            peer.non_blocking(false);
            peer.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_EQ(ec, asio::error::eof);
        }
    }

    void set_holds(std::size_t count) {
        std::lock_guard lock(t_.state->presser.held->mutex);
        t_.state->presser.held->count = count;
    }

    std::optional<platform::GameProcess> stored_game() {
        std::lock_guard lock(t_.state->game_mutex);
        return t_.state->game;
    }

    asio::io_context io_;
    std::optional<tcp::acceptor> listener_{std::in_place, io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    test::TestState t_;
    std::optional<StatusTicker> ticker_;
    fs::path folder_;
    fs::path exe_;
};

TEST_F(TickerTest, PublishesOnlyWhatChanged) {
    EXPECT_EQ(t_.state->status.get(), Status{});
    EXPECT_EQ(cycle(), (Status{"closed", false, "", 0}));
    EXPECT_EQ(t_.state->status.version(), 1u);
    cycles(3);
    EXPECT_EQ(t_.state->status.version(), 1u);

    // A hold starting and ending: each change published once.
    set_holds(1);
    EXPECT_EQ(cycle().held, 1u);
    cycle();
    EXPECT_EQ(t_.state->status.version(), 2u);
    set_holds(0);
    EXPECT_EQ(cycle().held, 0u);
    cycle();
    EXPECT_EQ(t_.state->status.version(), 3u);
    EXPECT_EQ(ticker_->ticks(), 8u);
}

TEST_F(TickerTest, FollowsTheGameAndStoresItForPresses) {
    EXPECT_EQ(cycle().game, "closed");
    EXPECT_EQ(stored_game(), std::nullopt);

    t_.platform->set_game(exe_);
    EXPECT_EQ(cycle(), (Status{"running", false, "LIVE", 0}));
    EXPECT_EQ(stored_game(), (platform::GameProcess{exe_, false}));
    EXPECT_EQ(t_.state->game_folder(), folder_);
    {
        std::lock_guard lock(t_.state->binds_mutex);
        EXPECT_EQ(t_.state->binds.folder, folder_);
        EXPECT_EQ(binds::find_bind(t_.state->binds.map, "v_weapons"), (binds::BindEntry{"f5", 1}));
    }

    t_.platform->set_focused(true);
    EXPECT_EQ(cycle().game, "focused");
    EXPECT_EQ(stored_game(), (platform::GameProcess{exe_, true}));

    t_.platform->set_game(std::nullopt);
    EXPECT_EQ(cycle(), (Status{"closed", false, "", 0}));
    EXPECT_EQ(stored_game(), std::nullopt);
    std::lock_guard lock(t_.state->binds_mutex);
    EXPECT_EQ(t_.state->binds.folder, std::nullopt);
    EXPECT_TRUE(t_.state->binds.map.empty());
}

TEST_F(TickerTest, BindsTextNamesTheGameFolder) {
    const std::pair<fs::path, std::string> cases[] = {
        {exe_, "LIVE"},
        // No keybind file there: the folder is named all the same.
        {t_.dir->path() / "PTU" / "bin64" / "StarCitizen.exe", "PTU"},
        // Not in a Bin64 folder: no game folder at all.
        {folder_ / "StarCitizen.exe", ""},
        {"StarCitizen.exe", ""},
    };
    for (const auto& [exe, text] : cases) {
        t_.platform->set_game(exe);
        EXPECT_EQ(cycle().binds, text) << exe;
    }
}

// A game lookup that notes the thread it ran on, and that finds the game or
// fails outright, as a lookup job that dies would.
class LookupPlatform final : public platform::Platform {
public:
    LookupPlatform(bool blocks, bool fails) : blocks_(blocks), fails_(fails) {}
    void send_input(const keys::InputKey&, bool) override {}
    std::optional<platform::GameProcess> game_process() override {
        ran_on = std::this_thread::get_id();
        if (fails_) throw std::runtime_error("snapshot failed");
        return platform::GameProcess{"C:\\SC\\LIVE\\Bin64\\StarCitizen.exe", true};
    }
    bool game_process_blocks() const override { return blocks_; }
    bool game_focused() override { return true; }
    bool watch_keys(std::shared_ptr<platform::WatchedKeys>, Sender<platform::KeyEvent>) override { return false; }

    // Written by the lookup, read once the cycle is over.
    std::thread::id ran_on;

private:
    bool blocks_;
    bool fails_;
};

// A lookup that may block runs on the blocking pool, one that cannot on the
// ticker's own thread; either way a failed one counts as no game.
TEST(TickerLookup, BlockingPoolOnlyForALookupThatMayBlock) {
    for (bool blocks : {true, false}) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "blocks " << blocks << ", fails " << fails);
            auto t = test::make_test_state();
            auto platform = std::make_shared<LookupPlatform>(blocks, fails);
            auto state = std::make_shared<ServerState>(config::Settings{}, t.state->identity_copy(), platform,
                                                       t.state->presser, t.state->tls);
            state->game = platform::GameProcess{"C:\\SC\\PTU\\Bin64\\StarCitizen.exe", false};
            StatusTicker ticker(state);
            asio::io_context io;
            run_to_end(io, ticker.cycle());
            EXPECT_EQ(platform->ran_on == std::this_thread::get_id(), !blocks);
            EXPECT_EQ(state->status.get(),
                      fails ? (Status{"closed", false, "", 0}) : (Status{"focused", false, "LIVE", 0}));
            std::lock_guard lock(state->game_mutex);
            EXPECT_EQ(state->game.has_value(), !fails);
        }
    }
}

TEST(FolderName, LastComponentOfAWindowsPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Games\\StarCitizen\\LIVE", "LIVE"},
        {"C:\\Games\\StarCitizen\\LIVE\\", "LIVE"},
        {"D:/SC/PTU", "PTU"},
        {"\\\\server\\share\\LIVE", "LIVE"},
        {"C:LIVE", "LIVE"},
        {"C:\\", ""},
        {"C:", ""},
        {"/", ""},
        {"", ""},
        {"C:\\Spiele\\H\xc3\xb6hle", "H\xc3\xb6hle"},
    };
    for (const auto& [folder, name] : cases) EXPECT_EQ(folder_name(test::utf8_path(folder)), name) << folder;
}

TEST_F(TickerTest, ProbesEveryThirdCycleWhileATabletIsRegistered) {
    t_.platform->set_game(exe_);
    // Without a tablet nobody asks, so the port is left alone.
    EXPECT_FALSE(cycles(4).service);
    EXPECT_EQ(probes_seen(), 0);

    const auto tablet = t_.state->register_tablet({"Tab", "keys"});
    EXPECT_FALSE(cycle().service);  // cycle 4
    EXPECT_FALSE(cycle().service);  // cycle 5
    EXPECT_EQ(probes_seen(), 0);
    EXPECT_TRUE(cycle().service);  // cycle 6
    EXPECT_EQ(probes_seen(), 1);
    EXPECT_TRUE(cycle().service);  // cycle 7
    EXPECT_EQ(probes_seen(), 0);

    // The game's service stops: noticed at the next probe, not before.
    listener_.reset();
    EXPECT_TRUE(cycle().service);   // cycle 8
    EXPECT_FALSE(cycle().service);  // cycle 9
    EXPECT_EQ(t_.state->status.get(), (Status{"running", false, "LIVE", 0}));
    t_.state->unregister_tablet(tablet);
}

TEST_F(TickerTest, ServiceKeepsItsLastProbeUntilTheGameGoes) {
    t_.platform->set_game(exe_);
    const auto tablet = t_.state->register_tablet({"Tab", "game"});
    EXPECT_TRUE(cycle().service);

    // The last tablet leaves and the service stops: no probe runs, so the flag stays.
    t_.state->unregister_tablet(tablet);
    listener_.reset();
    EXPECT_TRUE(cycles(6).service);

    t_.platform->set_game(std::nullopt);
    EXPECT_FALSE(cycle().service);
    // With the game back, the flag waits for the next probe.
    t_.platform->set_game(exe_);
    EXPECT_FALSE(cycles(3).service);
}

TEST(Probe, OpenClosedAndSilentPorts) {
    asio::io_context io;
    tcp::acceptor open(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(run_to_end(io, probe_local_port(open.local_endpoint().port(), 2s)));
    EXPECT_FALSE(run_to_end(io, probe_local_port(closed_port(io), 2s)));

    // A listener whose queue is full drops new connection attempts, as a
    // firewall that drops packets would: the probe gives up at its limit.
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    full.listen(0);
    // The fillers' connects start at once and never need their context run.
    asio::io_context fill_io;
    std::vector<tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(fill_io);
        fillers.back().async_connect(full.local_endpoint(), [](std::error_code) {});
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_to_end(io, probe_local_port(full.local_endpoint().port(), 300ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(RunStatusTicker, FirstCycleAtOnceThenOnePerPeriod) {
    using namespace asio::experimental::awaitable_operators;
    auto t = test::make_test_state();
    asio::io_context io;

    // With an hour's period only the first cycle can publish.
    auto first = [&]() -> asio::awaitable<void> {
        auto rx = t.state->status.subscribe();
        co_await rx.changed();
        EXPECT_EQ(rx.get().game, "closed");
    };
    run_to_end(io, run_status_ticker(t.state, TickerTiming{1h, 300ms}) || first());

    auto later = [&]() -> asio::awaitable<void> {
        auto rx = t.state->status.subscribe();
        t.platform->set_game("C:\\Games\\LIVE\\Bin64\\StarCitizen.exe");
        t.platform->set_focused(true);
        while (rx.get().game != "focused") co_await rx.changed();
        EXPECT_EQ(rx.get(), (Status{"focused", false, "LIVE", 0}));
    };
    run_to_end(io, run_status_ticker(t.state, TickerTiming{10ms, 300ms}) || later());
}

}  // namespace
}  // namespace qorvex::server
