// load_identity on an empty folder (a new pairing key, key pair and
// certificate are made and written; goal: at most 50 ms) and on a folder that
// already holds all three files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/identity.hpp"

namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "velket-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void BM_FirstLoad(benchmark::State& state) {
    fs::path dir = make_temp_dir();
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* name : {"identity.json", "cert.der", "key.der"}) fs::remove(dir / name);
        state.ResumeTiming();
        auto identity = qorvex::lib::load_identity(dir);
        if (!identity) state.SkipWithError(identity.error().text.c_str());
        benchmark::DoNotOptimize(identity);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond);

void BM_SecondLoad(benchmark::State& state) {
    fs::path dir = make_temp_dir();
    if (!qorvex::lib::load_identity(dir)) state.SkipWithError("first load failed");
    for (auto _ : state) {
        auto identity = qorvex::lib::load_identity(dir);
        if (!identity) state.SkipWithError(identity.error().text.c_str());
        benchmark::DoNotOptimize(identity);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SecondLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
