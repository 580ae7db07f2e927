// bench_unproven_flood: what strangers holding connections before their proof
// cost the service while paired tablets keep connecting. The service runs in
// this process (start_core on a fresh data folder, the program's three
// workers).
//
// Usage: bench_unproven_flood [seconds=20]
//
// On loopback, 1,000 idle connections come from 127.0.0.2 (a few renewed
// every second), 64 from each of 127.0.0.3 to .5 (each renewed before its
// 5 s handshake deadline), and a tablet proves its key and leaves every
// 200 ms, from 127.0.0.6 and from 127.0.0.2 by turns. Figures printed:
// resident memory before the load, once the strangers' connections are open
// (with the allocator's count of what is in use), its peak under the load and
// after the load ended and the service had closed every stranger's
// connection; how many tablets got in and how long they took.
//
// Usage: bench_unproven_flood <sources>x<connections>[@<connects a second>] [seconds=20] [same]
//
// Strangers on <sources> addresses (127.0.0.2 when one, else 127.1.x.y) each
// hold <connections> connections that send nothing and are opened again the
// moment the service closes them. A paired tablet sits behind a relay that
// holds each chunk 10 ms each way (a tablet on Wi-Fi) and logs in every
// 300 ms from an address of its own, or with "same" from the strangers'
// first address, trying again 50 ms after a failed try. Figures printed: the
// tries that got in, the time each login took (median, worst), logins that
// did not get in within 5 s, the strangers' connects a second, and the CPU of
// the service's workers as a share of one core. With @<rate> the strangers
// open at most that many connections a second over all their addresses
// (without: as fast as this machine lets them).

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// CPU time (user + system) of the service's worker threads so far, in seconds.
double workers_cpu_seconds() {
    double total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name.rfind("qorvex-worker", 0) != 0) continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // Fields after the name in parentheses; utime and stime are the 14th
        // and 15th of the whole line.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(tasks);
    return total;
}

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "unproven_flood: relay listen failed\n");
        std::exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Moves bytes from `from` to `to`, each chunk held `delay` first; ends at the
// end of either stream and then shuts the other side down.
void delay_line(int from, int to, std::chrono::milliseconds delay) {
    std::deque<std::pair<SteadyClock::time_point, std::string>> held;
    bool open = true;
    while (open || !held.empty()) {
        int timeout = 100;
        if (!held.empty()) {
            timeout = static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - SteadyClock::now())
                       .count()));
        }
        pollfd p{from, POLLIN, 0};
        if (open && ::poll(&p, 1, timeout) > 0) {
            char buf[16384];
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
            } else {
                held.emplace_back(SteadyClock::now() + delay, std::string(buf, static_cast<std::size_t>(n)));
            }
        } else if (!open && !held.empty()) {
            std::this_thread::sleep_until(held.front().first);
        }
        while (!held.empty() && held.front().first <= SteadyClock::now()) {
            const std::string& chunk = held.front().second;
            if (::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
                held.clear();
                open = false;
                break;
            }
            held.pop_front();
        }
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

// A relay in front of the service for a tablet on a slow network: each
// accepted connection is carried on from `source` to the service, every
// chunk held 10 ms each way. One connection at a time, as the tablet makes
// them.
class SlowRelay {
public:
    SlowRelay(std::uint16_t service_port, std::string source)
        : service_port_(service_port), source_(std::move(source)) {
        fd_ = listen_loopback(port_);
        std::thread([this] { run(); }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        for (;;) {
            const int tablet = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (tablet < 0) continue;
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(service_port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(service, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(service, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(service);
                ::close(tablet);
                continue;
            }
            std::thread up([=] { delay_line(tablet, service, 10ms); });
            delay_line(service, tablet, 10ms);
            up.join();
            ::close(service);
            ::close(tablet);
        }
    }

    std::uint16_t service_port_;
    std::string source_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
};

std::string stranger_address(std::size_t i, std::size_t sources) {
    if (sources == 1) return "127.0.0.2";
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The service on a fresh data folder, and what a paired tablet knows of it.
std::optional<std::pair<server::Core, e2e::Pairing>> start_service(Runtime& runtime, const test::TempDir& dir) {
    std::ofstream(dir / "settings.json") << R"({"port": 0, "watch_pips": false})";
    auto core = runtime.block_on(lib::start_core(dir.path(), std::make_shared<qorvex::platform::NoGamePlatform>()));
    if (!core) {
        std::fprintf(stderr, "unproven_flood: start: %s\n", core.error().text.c_str());
        return std::nullopt;
    }
    auto pairing = e2e::read_pairing(dir.path());
    if (!pairing) {
        std::fprintf(stderr, "unproven_flood: %s\n", pairing.error().c_str());
        return std::nullopt;
    }
    return std::pair{std::move(*core), std::move(*pairing)};
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int flood_scenario(Runtime& runtime, std::size_t sources, std::size_t each, std::optional<double> rate, int seconds,
                   bool same) {
    test::TempDir dir;
    auto service = start_service(runtime, dir);
    if (!service) return 1;
    auto& [core, pairing] = *service;
    std::vector<std::string> more;
    for (std::size_t i = 1; i < sources; ++i) more.push_back(stranger_address(i, sources));
    test::ConnectFlood flood({.source = stranger_address(0, sources),
                              .port = core.port,
                              .connections = each,
                              .renew_every = std::nullopt,
                              .renew_when_closed = true,
                              .max_rate = rate,
                              .more_sources = std::move(more),
                              .limit = std::chrono::seconds(seconds + 60)});
    flood.wait_opened(60s);
    // Past the opening, into the steady state.
    std::this_thread::sleep_for(1s);
    SlowRelay relay(core.port, same ? stranger_address(0, sources) : "127.0.0.7");

    const std::size_t connects_before = flood.connects();
    const double cpu_before = workers_cpu_seconds();
    const auto started = SteadyClock::now();
    const auto end = started + std::chrono::seconds(seconds);
    long tries = 0, tries_in = 0, missed = 0;
    std::vector<double> logins;
    for (auto next = started; SteadyClock::now() < end; next += 300ms) {
        std::this_thread::sleep_until(next);
        const auto login_started = SteadyClock::now();
        bool in = false;
        for (int login_tries = 0; !in && SteadyClock::now() < login_started + 5s; ++login_tries) {
            if (login_tries > 0) std::this_thread::sleep_for(50ms);
            ++tries;
            auto t = e2e::TabletClient::connect(relay.port(), pairing.fingerprint, 2s);
            if (!t || !(*t)->hello(2s) || !(*t)->auth("keys", pairing.key, "Bench", server::kAuthProofLabel)) {
                continue;
            }
            const auto ready = (*t)->read_line(2s);
            in = ready.ok() && ready.data.find("\"ready\"") != std::string::npos;
            (*t)->close_with_alert();
        }
        if (in) {
            ++tries_in;
            logins.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - login_started).count());
        } else {
            ++missed;
        }
        next = std::max(next, SteadyClock::now() - 300ms);
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const double cpu = workers_cpu_seconds() - cpu_before;
    const double connects = static_cast<double>(flood.connects() - connects_before);
    std::printf(
        "%zu x %zu strangers, tablet on %s address: tries in %ld of %ld (%.1f %%), login ms median %.0f worst %.0f, "
        "%ld logins not in within 5 s; strangers %.0f connects/s; service CPU %.1f %% of a core (%.1f us a "
        "connect)\n",
        sources, each, same ? "their" : "its own", tries_in, tries,
        tries > 0 ? 100.0 * static_cast<double>(tries_in) / static_cast<double>(tries) : 0.0, median_of(logins),
        logins.empty() ? 0.0 : *std::max_element(logins.begin(), logins.end()), missed, connects / wall,
        100.0 * cpu / wall, connects > 0 ? 1e6 * cpu / connects : 0.0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]).find('x') != std::string_view::npos) {
        const std::string shape = argv[1];
        const std::size_t sources = std::stoul(shape.substr(0, shape.find('x')));
        const std::size_t each = std::stoul(shape.substr(shape.find('x') + 1));
        std::optional<double> rate;
        if (shape.find('@') != std::string::npos) rate = std::stod(shape.substr(shape.find('@') + 1));
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
        const bool same = argc > 3 && std::string_view(argv[3]) == "same";
        test::ConnectFlood::raise_file_limit();
        log::set_stderr(false);
        auto* runtime = new Runtime();  // never destroyed, as in the program
        const int status = flood_scenario(*runtime, sources, each, rate, seconds, same);
        std::fflush(stdout);
        std::_Exit(status);
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    test::ConnectFlood::raise_file_limit();
    log::set_stderr(false);
    test::TempDir dir;
    auto* runtime = new Runtime();  // never destroyed, as in the program
    auto service = start_service(*runtime, dir);
    if (!service) return 1;
    auto& [core, pairing] = *service;
    const double before = rss_mb();
    double peak = before;

    const auto limit = std::chrono::seconds(seconds + 30);
    std::vector<std::unique_ptr<test::ConnectFlood>> floods;
    floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
        .source = "127.0.0.2", .port = core.port, .connections = 1000, .renew_every = 50s, .limit = limit}));
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
            .source = source, .port = core.port, .connections = 64, .renew_every = 3500ms, .limit = limit}));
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
        const double ms = admit_ms(core.port, pairing, i % 2 == 0 ? "127.0.0.6" : "127.0.0.2");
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
    while (core.state->unproven.size() > 0 && SteadyClock::now() < settle_by) std::this_thread::sleep_for(100ms);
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
