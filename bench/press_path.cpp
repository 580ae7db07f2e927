// bench_press_path: the press path of the running service, measured from 16
// connected test tablets over TLS on loopback.
//
// The service runs in a child process (forked before any thread exists), so
// that its resident memory can be read without the tablets' own. Its
// platform stamps the first key-down of every press into shared memory with
// the same monotonic clock the tablets read.
//
// Figures printed:
//   press path: request line written by the tablet -> the platform's first
//     send_input, one press at a time with the presser idle (goal p99 <= 200 us;
//     this includes the tablet's TLS write and the loopback hop, so it bounds
//     the service's own part from above)
//   ack round trip: press written -> its ack read, 16 tablets at once, each
//     within its rate limit (goal p99 <= 1 ms)
//   memory per connected tablet: (RSS with 16 tablets - RSS idle) / 16
//     (goal <= 64 KiB)

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "common/runtime.hpp"
#include "lib/start.hpp"
#include "platform/platform.hpp"
#include "server/auth_proof.hpp"
#include "support/tablet_client.hpp"

namespace {

using namespace qorvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTablets = 16;
constexpr int kPathSamples = 300;
constexpr int kAckRoundsPerTablet = 60;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct Shared {
    std::atomic<std::int64_t> first_down_ns{0};
    std::atomic<std::uint64_t> downs{0};
    std::atomic<std::uint64_t> ups{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

class BenchPlatform final : public platform::Platform {
public:
    explicit BenchPlatform(Shared* shared) : shared_(shared) {}
    void send_input(const keys::InputKey&, bool down) override {
        if (down) {
            std::int64_t none = 0;
            shared_->first_down_ns.compare_exchange_strong(none, now_ns());
            shared_->downs.fetch_add(1);
        } else {
            shared_->ups.fetch_add(1);
        }
    }
    std::optional<platform::GameProcess> game_process() override { return std::nullopt; }
    bool game_focused() override { return true; }
    bool watch_keys(std::shared_ptr<platform::WatchedKeys>, Sender<platform::KeyEvent>) override { return false; }

private:
    Shared* shared_;
};

[[noreturn]] void run_service(const std::filesystem::path& data_dir, Shared* shared, int port_fd, int stop_fd) {
    auto* runtime = new Runtime();  // never destroyed, as in the program
    auto platform = std::make_shared<BenchPlatform>(shared);
    auto core = runtime->block_on(lib::start_core(data_dir, platform));
    std::uint16_t port = core ? core->port : 0;
    if (!core) std::fprintf(stderr, "start_core: %s\n", core.error().text.c_str());
    if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    char c;
    while (::read(stop_fd, &c, 1) > 0) {
    }
    std::_Exit(0);
}

long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/statm", pid));
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles_us(std::vector<std::int64_t> ns) {
    if (ns.empty()) return {};
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
        return static_cast<double>(ns[i]) / 1000.0;
    };
    return {at(0.50), at(0.99), static_cast<double>(ns.back()) / 1000.0};
}

// Reads lines until the ack; status and saw frames in between are skipped.
bool read_ack(e2e::TabletClient& t) {
    for (;;) {
        auto r = t.read_line(5s);
        if (!r.ok()) return false;
        if (r.data.find("\"t\":\"ack\"") != std::string::npos) return true;
    }
}

std::unique_ptr<e2e::TabletClient> connect_keys(std::uint16_t port, const e2e::Pairing& pairing, int n) {
    auto c = e2e::TabletClient::connect(port, pairing.fingerprint);
    if (!c) return nullptr;
    auto& t = **c;
    if (!t.hello() || !t.auth("keys", pairing.key, fmt::format("bench{}", n), server::kAuthProofLabel)) return nullptr;
    auto ready = t.read_line(5s);
    if (!ready.ok() || ready.data.find("ready") == std::string::npos) return nullptr;
    return std::move(*c);
}

std::string press_line(std::uint64_t seq) {
    return fmt::format(R"({{"t":"press","seq":{},"action":"bench_fire","key":"f5"}})", seq);
}

}  // namespace

int main() {
    std::string templ = (std::filesystem::temp_directory_path() / "velket-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    const std::filesystem::path data_dir = templ;
    std::ofstream(data_dir / "settings.json") << R"({"port": 0, "watch_pips": false})";

    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    auto* shared = new (mem) Shared();
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        run_service(data_dir, shared, port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    auto pairing = e2e::read_pairing(data_dir);
    if (!pairing) {
        std::fprintf(stderr, "%s\n", pairing.error().c_str());
        return 1;
    }

    // Warm the service up once (allocator arenas, TLS tables), then measure.
    {
        std::vector<std::unique_ptr<e2e::TabletClient>> warm;
        for (int i = 0; i < kTablets; ++i) warm.push_back(connect_keys(port, *pairing, i));
        for (auto& t : warm) {
            if (t) t->close_with_alert();
        }
    }
    std::this_thread::sleep_for(500ms);
    long idle = rss_kib(child);
    std::vector<std::unique_ptr<e2e::TabletClient>> tablets;
    for (int i = 0; i < kTablets; ++i) {
        tablets.push_back(connect_keys(port, *pairing, i));
        if (!tablets.back()) {
            std::fprintf(stderr, "tablet %d could not connect\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(500ms);
    long connected = rss_kib(child);

    // For comparison: a ping's round trip, which the service answers without
    // press handling or the presser; back to back, and after the same idle
    // gap as the presses below (the service's threads are asleep by then).
    std::vector<std::int64_t> pings, idle_pings;
    for (int i = 0; i < 2 * kPathSamples; ++i) {
        bool idle = i >= kPathSamples;
        if (idle) std::this_thread::sleep_for(50ms);
        auto& t = *tablets[static_cast<std::size_t>(i % kTablets)];
        std::int64_t t0 = now_ns();
        t.send_line(fmt::format(R"({{"t":"ping","seq":{}}})", i));
        if (!read_ack(t)) return 1;
        (idle ? idle_pings : pings).push_back(now_ns() - t0);
    }

    // Press path, one press at a time so that the presser is idle each time.
    std::vector<std::int64_t> path;
    std::vector<std::int64_t> idle_acks;
    std::uint64_t seq = 1;
    for (int i = 0; i < kPathSamples; ++i) {
        auto& t = *tablets[static_cast<std::size_t>(i % kTablets)];
        std::uint64_t ups = shared->ups.load();
        shared->first_down_ns.store(0);
        std::int64_t t0 = now_ns();
        t.send_line(press_line(seq++));
        std::int64_t down = 0;
        auto give_up = SteadyClock::now() + 2s;
        while ((down = shared->first_down_ns.load()) == 0 && SteadyClock::now() < give_up) std::this_thread::yield();
        if (down == 0 || !read_ack(t)) {
            std::fprintf(stderr, "press %d was not pressed\n", i);
            return 1;
        }
        idle_acks.push_back(now_ns() - t0);
        path.push_back(down - t0);
        while (shared->ups.load() == ups && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
    }

    // Ack round trips, all tablets at once, each at most 20 presses a second.
    // Together they ask for far more pressing than the presser can do, so
    // once about a second of it waits most of these are answered "rate":
    // that refusal comes at the very end of press handling, so the path
    // measured is the same.
    std::vector<std::vector<std::int64_t>> rtts(kTablets);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kTablets; ++i) {
            threads.emplace_back([&, i] {
                auto& t = *tablets[static_cast<std::size_t>(i)];
                for (int j = 0; j < kAckRoundsPerTablet; ++j) {
                    std::int64_t t0 = now_ns();
                    t.send_line(press_line(1000 + static_cast<std::uint64_t>(j)));
                    if (!read_ack(t)) return;
                    rtts[static_cast<std::size_t>(i)].push_back(now_ns() - t0);
                    std::this_thread::sleep_for(55ms);
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    std::vector<std::int64_t> rtt;
    for (auto& v : rtts) rtt.insert(rtt.end(), v.begin(), v.end());

    auto p = percentiles_us(path);
    auto a = percentiles_us(idle_acks);
    auto r = percentiles_us(rtt);
    auto g = percentiles_us(pings);
    auto gi = percentiles_us(idle_pings);
    std::printf("press path (request written -> first send_input), %zu presses over %d tablets:\n", path.size(),
                kTablets);
    std::printf("  p50 %.1f us  p99 %.1f us  max %.1f us   (goal p99 <= 200 us)\n", p.p50, p.p99, p.max);
    std::printf("  the same presses, request written -> ack read: p50 %.1f us  p99 %.1f us  max %.1f us\n", a.p50,
                a.p99, a.max);
    std::printf("  for comparison, ping written -> ack read, back to back: p50 %.1f us  p99 %.1f us  max %.1f us\n",
                g.p50, g.p99, g.max);
    std::printf("  and after 50 ms idle, as the presses: p50 %.1f us  p99 %.1f us  max %.1f us\n", gi.p50, gi.p99,
                gi.max);
    std::printf("ack round trip, %zu presses from %d tablets at once:\n", rtt.size(), kTablets);
    std::printf("  p50 %.1f us  p99 %.1f us  max %.1f us   (goal p99 <= 1000 us)\n", r.p50, r.p99, r.max);
    std::printf("memory: RSS idle %ld KiB, with %d tablets %ld KiB: %.1f KiB per tablet   (goal <= 64 KiB)\n", idle,
                kTablets, connected, static_cast<double>(connected - idle) / kTablets);
    std::fflush(stdout);

    for (auto& t : tablets) t->close_with_alert();
    ::close(stop_pipe[1]);
    ::waitpid(child, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    return 0;
}
