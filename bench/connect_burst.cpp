// bench_connect_burst: a burst of plain TCP connects to the running service,
// as a stranger on the network could make them, and what it costs. The
// service runs in this process (three worker threads, start_core on a fresh
// data folder); the connects are made from the same process on loopback and
// held open without a byte of TLS, so each round ends when the service has
// closed them all (the capped ones at once, the rest at their 5 s handshake
// deadline).
//
// Usage: bench_connect_burst [connects=1000] [rounds=3] [backlog]
//   backlog: listen again with this backlog in place of the service's own
//            (for comparison only; Linux takes a second listen() as a resize)
//
// Figures printed per round:
//   connect ms: p50 / p99 / max time for a connect to complete, and how many
//               took 900 ms or more (a SYN the system dropped and resent)
//   rss MB: resident memory before the burst, its peak while it lasted, and
//           after the service had closed every connection
//   heap MB: what the allocator had handed out at the end (glibc's count)

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "lib/start.hpp"
#include "platform/no_game_platform.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qorvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "connect_burst: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The listening socket on `port` among this process's descriptors.
int find_listener(std::uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
        sockaddr_in addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && ntohs(addr.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

struct Round {
    std::vector<double> connect_ms;
    long failed = 0;
    double rss_before = 0, rss_peak = 0, rss_after = 0, heap_after = 0;
};

// Every socket polled until the service has closed it; false at the limit.
bool wait_all_closed(std::vector<int>& fds, SteadyClock::time_point limit) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::size_t open = polls.size();
    char buf[256];
    while (open > 0 && SteadyClock::now() < limit) {
        if (::poll(polls.data(), polls.size(), 100) < 0 && errno != EINTR) return false;
        for (auto& p : polls) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                p.fd = -1;
                --open;
            }
        }
    }
    return open == 0;
}

Round burst(std::uint16_t port, int connects) {
    Round r;
    r.rss_before = rss_mb();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<int> fds;
    std::vector<SteadyClock::time_point> started;
    for (int i = 0; i < connects; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket: out of descriptors?");
        started.push_back(SteadyClock::now());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            ++r.failed;
            ::close(fd);
            started.pop_back();
            continue;
        }
        fds.push_back(fd);
    }

    // Each connect completes when its socket turns writable.
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLOUT, 0});
    std::size_t pending = polls.size();
    const auto limit = SteadyClock::now() + 10s;
    while (pending > 0 && SteadyClock::now() < limit) {
        if (::poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) break;
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ++r.failed;
            } else {
                r.connect_ms.push_back(std::chrono::duration<double, std::milli>(now - started[i]).count());
            }
            polls[i].fd = -1;
            --pending;
        }
        r.rss_peak = std::max(r.rss_peak, rss_mb());
    }
    r.failed += static_cast<long>(pending);

    // Held until the service has closed every one of them.
    const auto closed_by = SteadyClock::now() + 15s;
    while (SteadyClock::now() < closed_by) {
        r.rss_peak = std::max(r.rss_peak, rss_mb());
        if (wait_all_closed(fds, std::min(closed_by, SteadyClock::now() + 200ms))) break;
    }
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(500ms);
    r.rss_after = rss_mb();
    r.heap_after = static_cast<double>(::mallinfo2().uordblks) / 1e6;
    return r;
}

double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int connects = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int backlog = argc > 3 ? std::atoi(argv[3]) : 0;

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(connects) * 2 + 100) fail("too few descriptors for the burst");

    log::set_stderr(false);
    test::TempDir dir;
    std::ofstream(dir / "settings.json") << R"({"port": 0, "watch_pips": false})";
    auto* runtime = new Runtime();  // never destroyed, as in the program
    auto core = runtime->block_on(lib::start_core(dir.path(), std::make_shared<qorvex::platform::NoGamePlatform>()));
    if (!core) fail("start: " + core.error().text);
    if (backlog > 0) {
        const int fd = find_listener(core->port);
        if (fd < 0 || ::listen(fd, backlog) != 0) fail("could not change the backlog");
    }
    std::printf("connect burst: %d connects a round, backlog %s\n", connects,
                backlog > 0 ? std::to_string(backlog).c_str() : "128 (the service's)");
    for (int i = 1; i <= rounds; ++i) {
        const Round r = burst(core->port, connects);
        const long slow =
            std::count_if(r.connect_ms.begin(), r.connect_ms.end(), [](double ms) { return ms >= 900.0; });
        std::printf(
            "round %d: connect ms p50 %.2f p99 %.2f max %.1f, %ld of %zu took >= 900 ms, %ld failed; "
            "rss MB %.1f -> peak %.1f -> after %.1f; heap MB %.2f\n",
            i, at(r.connect_ms, 0.5), at(r.connect_ms, 0.99), at(r.connect_ms, 1.0), slow, r.connect_ms.size(),
            r.failed, r.rss_before, r.rss_peak, r.rss_after, r.heap_after);
        std::fflush(stdout);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
