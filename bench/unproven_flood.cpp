// bench_unproven_flood: what strangers holding connections before their proof
// cost the service while paired tablets keep connecting. The service runs in
// this process (start_core on a fresh data folder, the program's three
// workers); on loopback, 1,000 idle connections come from 127.0.0.2 (a few
// renewed every second), 64 from each of 127.0.0.3 to .5 (each renewed
// before its 5 s handshake deadline), and a tablet proves its key and leaves
// every 200 ms, from 127.0.0.6 and from 127.0.0.2 by turns.
//
// Usage: bench_unproven_flood [seconds=20]
//
// Figures printed: resident memory before the load, once the strangers'
// connections are open (with the allocator's count of what is in use), its
// peak under the load and after the load ended and the service had closed
// every stranger's connection; how many tablets got in and how long they took.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "lib/start.hpp"
#include "platform/no_game_platform.hpp"
#include "server/auth_proof.hpp"
#include "server/state.hpp"
#include "support/connect_flood.hpp"
#include "support/tablet_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qorvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// One tablet from `source`, trying again while strangers push it out; how
// long it took, or a negative figure when it did not get in within 2 s.
double admit_ms(std::uint16_t port, const e2e::Pairing& pairing, const std::string& source) {
    const auto start = SteadyClock::now();
    const auto until = start + 2s;
    while (SteadyClock::now() < until) {
        auto t = e2e::TabletClient::connect(port, pairing.fingerprint, 1s, source);
        if (!t || !(*t)->hello(1s) || !(*t)->auth("keys", pairing.key, "Bench", server::kAuthProofLabel)) continue;
        const auto ready = (*t)->read_line(1s);
        if (ready.ok() && ready.data.find("\"ready\"") != std::string::npos) {
            (*t)->close_with_alert();
            return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    test::ConnectFlood::raise_file_limit();
    log::set_stderr(false);
    test::TempDir dir;
    std::ofstream(dir / "settings.json") << R"({"port": 0, "watch_pips": false})";
    auto* runtime = new Runtime();  // never destroyed, as in the program
    auto core = runtime->block_on(lib::start_core(dir.path(), std::make_shared<qorvex::platform::NoGamePlatform>()));
    if (!core) {
        std::fprintf(stderr, "unproven_flood: start: %s\n", core.error().text.c_str());
        return 1;
    }
    auto pairing = e2e::read_pairing(dir.path());
    if (!pairing) {
        std::fprintf(stderr, "unproven_flood: %s\n", pairing.error().c_str());
        return 1;
    }
    const double before = rss_mb();
    double peak = before;

    const auto limit = std::chrono::seconds(seconds + 30);
    std::vector<std::unique_ptr<test::ConnectFlood>> floods;
    floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
        .source = "127.0.0.2", .port = core->port, .connections = 1000, .renew_every = 50s, .limit = limit}));
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
            .source = source, .port = core->port, .connections = 64, .renew_every = 3500ms, .limit = limit}));
    }
    for (auto& f : floods) f->wait_opened(30s);
    const double opened = rss_mb();
    // What the allocator has handed out, beside what the process holds.
    const double heap_opened = static_cast<double>(::mallinfo2().uordblks) / 1e6;
    peak = std::max(peak, opened);

    std::vector<double> own, shared;
    long missed = 0;
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    for (int i = 0; SteadyClock::now() < end; ++i) {
        const auto next = SteadyClock::now() + 200ms;
        const double ms = admit_ms(core->port, *pairing, i % 2 == 0 ? "127.0.0.6" : "127.0.0.2");
        if (ms < 0) {
            ++missed;
        } else {
            (i % 2 == 0 ? own : shared).push_back(ms);
        }
        while (SteadyClock::now() < next) {
            peak = std::max(peak, rss_mb());
            std::this_thread::sleep_for(20ms);
        }
    }
    std::size_t connects = 0;
    for (auto& f : floods) connects += f->connects();
    floods.clear();
    // The service ends what is left at the handshake deadline.
    const auto settle_by = SteadyClock::now() + 15s;
    while (core->state->unproven.size() > 0 && SteadyClock::now() < settle_by) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
    const double settled = rss_mb();

    const auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto max = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("unproven flood: %d s, %zu stranger connects from 4 addresses\n", seconds, connects);
    std::printf(
        "tablets: own address %zu in (ms median %.1f max %.1f), stranger's address %zu in (ms median %.1f "
        "max %.1f), %ld missed\n",
        own.size(), median(own), max(own), shared.size(), median(shared), max(shared), missed);
    std::printf(
        "rss MB: before %.1f, strangers' connections open %.1f (heap in use %.1f), peak %.1f, settled %.1f "
        "(goal: peak <= 20)\n",
        before, opened, heap_opened, peak, settled);
    std::fflush(stdout);
    std::_Exit(0);
}
