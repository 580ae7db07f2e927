// build_state_view runs once a second on the desktop's main thread.
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "common/channel.hpp"
#include "lib/hosts.hpp"
#include "lib/identity.hpp"
#include "lib/state_view.hpp"
#include "platform/recording_platform.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace qorvex;

struct Fixture {
    std::filesystem::path dir;
    server::Core core;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velket-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto identity = lib::load_identity(dir);
        auto tls = identity ? tls::build_tls_config(*identity) : std::unexpected(IoError{});
        if (!identity || !tls) std::abort();
        auto [tx, rx] = make_channel<presser::PresserCommand>();
        config::Settings settings;
        settings.name = "GAMING-PC";
        auto state = std::make_shared<server::ServerState>(
            settings, std::move(*identity), std::make_shared<platform::RecordingPlatform>(),
            presser::Presser{std::move(tx), std::make_shared<presser::HeldCount>()}, std::move(*tls));
        for (std::uint64_t id = 1; id <= 4; ++id) state->tablets[id] = {"Pad " + std::to_string(id), "keys"};
        core = server::Core{state, std::make_shared<const std::filesystem::path>(dir), 2943};
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

// The page's poll while nothing changes: the URI and its QR code are
// remembered, the addresses, status and tablets read anew.
void BM_BuildStateViewUnchanged(benchmark::State& s) {
    Fixture f;
    for (auto _ : s) benchmark::DoNotOptimize(lib::build_state_view(f.core));
}
BENCHMARK(BM_BuildStateViewUnchanged)->Unit(benchmark::kMillisecond);

// Every poll after a new pairing key: the URI, the fingerprint and the QR
// code made again, as they were on every poll before they were remembered.
void BM_BuildStateViewNewKey(benchmark::State& s) {
    Fixture f;
    for (auto _ : s) {
        {
            std::unique_lock lock(f.core.state->identity_mutex);
            ++f.core.state->identity.key[0];
        }
        benchmark::DoNotOptimize(lib::build_state_view(f.core));
    }
}
BENCHMARK(BM_BuildStateViewNewKey)->Unit(benchmark::kMillisecond);

// The part read anew on every poll: the system's interface addresses.
void BM_HostAddresses(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(lib::host_addresses());
}
BENCHMARK(BM_HostAddresses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
