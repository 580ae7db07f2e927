// bench_game_pipe: throughput of the game pipe of the running service, from
// a test tablet over TLS on loopback to a fake game service and back. The
// service runs in this process on three worker threads.
//
// Figures printed (MB/s, 1 MB = 10^6 bytes):
//   tablet -> game: bulk bytes from the tablet, counted by the game service
//   game -> tablet: bulk bytes from the game service, read by the tablet
//   echo: bytes sent and read back through an echoing game service

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include "common/runtime.hpp"
#include "lib/start.hpp"
#include "platform/no_game_platform.hpp"
#include "platform/platform.hpp"
#include "server/auth_proof.hpp"
#include "support/fake_game_service.hpp"
#include "support/tablet_client.hpp"

namespace {

using namespace qorvex;
using namespace std::chrono_literals;
using Mode = e2e::FakeGameService::Mode;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kOneWay = 256 * kMiB;
constexpr std::size_t kEcho = 64 * kMiB;

double mb_per_s(std::size_t bytes, std::chrono::steady_clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "game_pipe: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main() {
    auto game = e2e::FakeGameService::start(Mode::Discard);
    if (!game) fail(game.error());
    std::string templ = (std::filesystem::temp_directory_path() / "velket-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    const std::filesystem::path data_dir = templ;
    std::ofstream(data_dir / "settings.json")
        << fmt::format(R"({{"port": 0, "game_port": {}, "watch_pips": false}})", (*game)->port());

    auto* runtime = new Runtime();  // never destroyed, as in the program
    auto core = runtime->block_on(lib::start_core(data_dir, std::make_shared<qorvex::platform::NoGamePlatform>()));
    if (!core) fail("start_core: " + core.error().text);
    auto pairing = e2e::read_pairing(data_dir);
    if (!pairing) fail(pairing.error());

    auto connect_game = [&] {
        auto c = e2e::TabletClient::connect(core->port, pairing->fingerprint);
        if (!c) fail(c.error());
        auto& t = **c;
        if (!t.hello() || !t.auth("game", pairing->key, "bench", server::kAuthProofLabel)) fail("auth");
        auto ready = t.read_line(5s);
        if (ready.data != "{\"t\":\"ready\",\"role\":\"game\"}\n") fail("no ready: " + ready.data);
        return std::move(*c);
    };
    const std::string chunk = e2e::FakeGameService::pattern(256 * 1024);

    // Tablet to game.
    {
        (*game)->set_mode(Mode::Discard);
        auto t = connect_game();
        std::size_t idx = (*game)->connections() - 1;
        auto start = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < kOneWay; sent += chunk.size()) {
            if (!t->send_raw(chunk, 10s)) fail("send");
        }
        if (!(*game)->wait_received(idx, kOneWay, 60s)) fail("the game did not get every byte");
        std::printf("tablet -> game: %zu MiB in %.3f s: %.0f MB/s\n", kOneWay / kMiB,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    mb_per_s(kOneWay, std::chrono::steady_clock::now() - start));
        t->close_with_alert();
    }

    // Game to tablet.
    {
        (*game)->set_mode(Mode::CloseAfterSending, e2e::FakeGameService::pattern(kOneWay));
        auto t = connect_game();
        auto start = std::chrono::steady_clock::now();
        std::size_t got = 0;
        for (;;) {
            auto r = t->read_some(10s);
            got += r.data.size();
            if (!r.ok()) break;
        }
        auto took = std::chrono::steady_clock::now() - start;
        if (got != kOneWay) fail(fmt::format("the tablet got {} bytes", got));
        std::printf("game -> tablet: %zu MiB in %.3f s: %.0f MB/s\n", kOneWay / kMiB,
                    std::chrono::duration<double>(took).count(), mb_per_s(kOneWay, took));
        t->close_with_alert();
    }

    // Both ways through an echo.
    {
        (*game)->set_mode(Mode::Echo);
        auto t = connect_game();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < kEcho; done += chunk.size()) {
            if (!t->send_raw(chunk, 10s)) fail("send");
            auto back = t->read_exact(chunk.size(), 10s);
            if (!back.ok()) fail("echo");
        }
        auto took = std::chrono::steady_clock::now() - start;
        std::printf("echo: %zu MiB each way in %.3f s: %.0f MB/s each way\n", kEcho / kMiB,
                    std::chrono::duration<double>(took).count(), mb_per_s(kEcho, took));
        t->close_with_alert();
    }
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    // The service's threads are never joined, as in the program.
    std::_Exit(0);
}
