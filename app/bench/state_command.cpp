// The page's "state" command end to end, as the page calls it once a second:
// the name matched, the state view built, the answer written as JSON.
#include <benchmark/benchmark.h>

#include "../tests/support/recording_shell.hpp"
#include "lib/state_view.hpp"
#include "main/commands.hpp"
#include "main/running.hpp"
#include "support/test_state.hpp"

namespace {

using namespace velket;

// Builds a test service with four tablets, puts its core (port 2943) in a Running::Up held by a
// recording shell, then times dispatch_command(shell, "state") each iteration: the name check,
// build_state_view and state_json together. The answer's size from the last iteration is reported
// as answer_bytes.
void BM_StateCommand(benchmark::State& s) {
    auto service = qorvex::test::make_test_state();
    for (std::uint64_t id = 1; id <= 4; ++id) service.state->tablets[id] = {"Pad " + std::to_string(id), "keys"};
    auto running = std::make_shared<Running>();
    running->value = Running::Up{
        qorvex::server::Core{service.state, std::make_shared<const std::filesystem::path>(service.dir->path()), 2943}};
    test::RecordingShell shell;
    shell.store_running(running);
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto answer = dispatch_command(shell, "state");
        // Both dereferences hold here: the shell's running state is Up, so dispatch_command
        // returns a value for "state" rather than nullopt or an error.
        bytes = (*answer)->size();
        benchmark::DoNotOptimize(answer);
    }
    s.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateCommand)->Unit(benchmark::kMillisecond);

// The view is built once, outside the loop, so only state_json is timed; with qr_svg the same on
// every call, the SVG's JSON text comes from the memo instead of being written anew.
void BM_StateJsonOnly(benchmark::State& s) {
    auto service = qorvex::test::make_test_state();
    qorvex::server::Core core{service.state, std::make_shared<const std::filesystem::path>(service.dir->path()), 2943};
    auto view = qorvex::lib::build_state_view(core);
    for (auto _ : s) benchmark::DoNotOptimize(state_json(view));
}
BENCHMARK(BM_StateJsonOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
