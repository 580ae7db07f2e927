// Costs of the key-watch reporter on its thread: handling one key event
// against the thirteen power binds (a tap, a repeat of a held key, a
// modifier), the whole way of one event with its focus question and its
// report (log line and saw broadcast with one tablet listening), and the
// snapshot rebuild that runs between presses about every 2 s.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "binds/game_folder.hpp"
#include "common/channel.hpp"
#include "common/log.hpp"
#include "keys/key_names.hpp"
#include "lib/identity.hpp"
#include "platform/recording_platform.hpp"
#include "server/pip_reporter.hpp"
#include "tls/tls_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorvex;
using namespace std::chrono_literals;
using keys::InputKey;

InputKey key(std::string_view name) { return keys::key_from_name(name).value(); }

// The default table with a few of the player's own binds, as a player who
// moved some power keys would have it.
const char* kActionmaps =
    "<ActionMaps><actionmap name=\"spaceship_power\">"
    "<action name=\"v_engineering_assignment_weapons_increase\"><rebind input=\"kb1_np_1\"/></action>"
    "<action name=\"v_engineering_assignment_weapons_decrease\"><rebind input=\"kb1_lctrl+np_1\"/></action>"
    "<action name=\"v_engineering_assignment_shields_min\"><rebind input=\"kb1_lshift+lalt+f7\"/></action>"
    "<action name=\"v_engineering_assignment_reset\"><rebind input=\"kb1_ \"/></action>"
    "</actionmap></ActionMaps>";

// A service state over a temporary data folder, with the game running from a
// folder that holds the keybind file above.
struct Service {
    Service() {
        std::string pattern = (fs::temp_directory_path() / "velket-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        const auto keybinds = binds::keybind_file_path(dir / "game");
        fs::create_directories(keybinds.parent_path());
        std::ofstream(keybinds, std::ios::binary) << kActionmaps;

        platform = std::make_shared<platform::RecordingPlatform>();
        platform->set_focused(true);
        fs::create_directories(dir / "data");
        auto identity = lib::load_identity(dir / "data");
        if (!identity) std::abort();
        auto tls = tls::build_tls_config(*identity);
        if (!tls) std::abort();
        auto [tx, rx] = make_channel<presser::PresserCommand>();
        presser_rx = std::move(rx);
        state = std::make_shared<server::ServerState>(
            config::Settings{}, std::move(*identity), platform,
            presser::Presser{std::move(tx), std::make_shared<presser::HeldCount>()}, std::move(*tls));
        state->game = platform::GameProcess{dir / "game" / "Bin64" / "StarCitizen.exe", true};
    }
    ~Service() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    std::shared_ptr<platform::RecordingPlatform> platform;
    Receiver<presser::PresserCommand> presser_rx;
    std::shared_ptr<server::ServerState> state;
};

Service& service() {
    static Service* s = new Service();
    return *s;
}

server::PipReporterState reporter_state() {
    server::PipReporterState reporter;
    reporter.set_binds(server::build_binds_snapshot(*service().state), Instant{});
    return reporter;
}

// A tap of np_1 (down, then up 100 ms later): the up matches a Tap row.
void BM_TapEvent(benchmark::State& state) {
    auto reporter = reporter_state();
    const InputKey k = key("np_1");
    Instant t{};
    std::size_t reported = 0;
    for (auto _ : state) {
        t += 100ms;
        reported += server::handle_key_event(reporter, {k, true, t}, true).size();
        t += 100ms;
        reported += server::handle_key_event(reporter, {k, false, t}, true).size();
    }
    if (reported != static_cast<std::size_t>(state.iterations())) state.SkipWithError("the taps were not recognised");
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TapEvent);

// Auto-repeat of a held key: the common event while a key is held.
void BM_RepeatEvent(benchmark::State& state) {
    auto reporter = reporter_state();
    const InputKey k = key("f6");
    Instant t{};
    server::handle_key_event(reporter, {k, true, t}, true);
    for (auto _ : state) {
        t += 30ms;
        auto results = server::handle_key_event(reporter, {k, true, t}, true);
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatEvent);

void BM_ModifierEvent(benchmark::State& state) {
    auto reporter = reporter_state();
    const InputKey k = key("lalt");
    Instant t{};
    bool down = true;
    for (auto _ : state) {
        t += 50ms;
        auto results = server::handle_key_event(reporter, {k, down, t}, true);
        benchmark::DoNotOptimize(results);
        down = !down;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModifierEvent);

// One event the whole way through the loop's body: the focus question, the
// handling, and for every second event the report to one listening tablet.
void BM_EventWithReport(benchmark::State& state) {
    auto& s = service();
    auto reporter = reporter_state();
    auto tablet = s.state->saw.subscribe();
    const InputKey k = key("np_1");
    Instant t{};
    bool down = true;
    for (auto _ : state) {
        t += 100ms;
        auto results = server::handle_key_event(reporter, {k, down, t}, s.platform->game_focused());
        server::report_actions(*s.state, results);
        down = !down;
        while (tablet.try_recv()) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventWithReport);

// The rebuild between presses: the cache finds the keybind file unchanged.
void BM_SnapshotRebuild(benchmark::State& state) {
    auto& s = service();
    platform::WatchedKeys watched;
    for (auto _ : state) {
        auto binds = server::build_binds_snapshot(*s.state);
        watched.replace(server::build_watched_set(binds));
        benchmark::DoNotOptimize(binds);
    }
}
BENCHMARK(BM_SnapshotRebuild);

}  // namespace

int main(int argc, char** argv) {
    log::set_stderr(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
