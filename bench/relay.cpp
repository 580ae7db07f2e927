// bench_relay: the game pipe beside the TLS-to-TCP relays a user would
// otherwise pick, stunnel4 and socat, all on loopback with the service's own
// certificate and P-256: TLS 1.3 with TLS_AES_128_GCM_SHA256, then TLS 1.2
// with ECDHE-ECDSA-AES128-GCM-SHA256 (the client offers nothing else). One
// client drives all three in turn, alternating them in every repetition; a
// plain TCP game end in this process sends and counts bytes.
//
//   bench_relay [repetitions = 3] [MiB per direction = 256]
//
// Figures (1 MB = 10^6 bytes), medians over the repetitions: MB/s moved
// (both directions summed for "both at once"), and the relay process's CPU
// (user + system) per MB moved; then ours / stunnel and ours / socat.
// System calls per MB come from a counting pass of their own after the
// timed runs (one transfer per relay, `perf stat -e raw_syscalls:sys_enter`
// on the relay's process, counting only while bytes move), since the
// tracepoint slows every call.
// Needs stunnel4, socat and perf on PATH (scripts/deps/bench.list); without
// perf the system calls read "n/a".

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/no_game_platform.hpp"
#include "server/auth_proof.hpp"
#include "side_by_side.hpp"
#include "support/fake_game_service.hpp"
#include "support/tablet_client.hpp"

namespace {

using namespace bench;
constexpr std::size_t kMiB = 1 << 20;

// The game's side of every relay: for each accepted connection, once told to
// go, sends `send` bytes and reads (counting) until the peer closes.
class GameEnd {
public:
    explicit GameEnd(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            fail("game end: bind");
        }
        std::thread([this] { accept_loop(); }).detach();
    }

    // Before a run: what the next connection sends once go() is called.
    void arm(std::size_t send) {
        std::lock_guard lock(mu_);
        send_ = send;
        go_ = false;
        accepted_ = false;
        received_ = 0;
    }
    bool wait_accepted() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return accepted_; });
    }
    void go() {
        std::lock_guard lock(mu_);
        go_ = true;
        cv_.notify_all();
    }
    bool wait_received(std::size_t n) {
        const auto until = SteadyClock::now() + 60s;
        while (received_.load() < n) {
            if (SteadyClock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::size_t send;
            {
                std::lock_guard lock(mu_);
                send = send_;
                accepted_ = true;
                received_ = 0;
                cv_.notify_all();
            }
            std::thread([this, c, send] { serve(c, send); }).detach();
        }
    }

    void serve(int c, std::size_t send) {
        std::thread writer([this, c, send] {
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return go_; });
            }
            const std::string chunk = qorvex::e2e::FakeGameService::pattern(64 * 1024);
            for (std::size_t sent = 0; sent < send;) {
                ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), send - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += std::size_t(n);
            }
        });
        std::vector<char> buf(256 * 1024);
        for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received_ += std::size_t(n);
        }
        go();  // a writer still waiting must not hang
        writer.join();
        ::close(c);
    }

    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t send_ = 0;
    bool go_ = false;
    bool accepted_ = false;
    std::atomic<std::size_t> received_{0};
};

struct Run {
    double mb_per_s = 0;
    double cpu_ms_per_mb = 0;
    std::optional<double> syscalls_per_mb;  // counting passes only
};

enum class Direction { TabletToGame, GameToTablet, Both };

const char* name(Direction d) {
    switch (d) {
        case Direction::TabletToGame: return "tablet -> game";
        case Direction::GameToTablet: return "game -> tablet";
        default: return "both at once";
    }
}

struct Relay {
    std::string name;
    std::uint16_t port = 0;
    pid_t pid = 0;
    // Connects and gets the stream to where the game's bytes flow.
    std::function<std::unique_ptr<TlsClient>(TlsVersion)> open;
};

// One transfer; with `count_in` set, a counting pass: the relay's system
// calls are counted while the bytes move (the rate of such a pass is not
// used).
Run measure(const Relay& relay, GameEnd& game, Direction d, std::size_t bytes, const std::string& pattern,
            TlsVersion version, const std::optional<std::filesystem::path>& count_in = std::nullopt) {
    const std::size_t up = d == Direction::GameToTablet ? 0 : bytes;
    const std::size_t down = d == Direction::TabletToGame ? 0 : bytes;
    game.arm(down);
    auto client = relay.open(version);
    if (!client) fail(relay.name + ": could not connect");
    if (!game.wait_accepted()) fail(relay.name + ": the game end saw no connection");
    std::unique_ptr<SyscallCounter> counter;
    if (count_in) {
        counter = SyscallCounter::attach(relay.pid, *count_in / fmt::format("perf-{}.csv", relay.name));
        if (counter && !counter->enable()) counter.reset();
    }
    const double cpu0 = process_cpu_s(relay.pid);
    const auto t0 = SteadyClock::now();
    game.go();
    if (!client->pump(up, down, pattern)) fail(relay.name + ": transfer failed");
    if (!game.wait_received(up)) fail(relay.name + ": the game end did not get every byte");
    const auto took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = process_cpu_s(relay.pid) - cpu0;
    std::optional<std::uint64_t> calls;
    if (counter && counter->disable()) calls = counter->finish();
    client->close();
    client.reset();
    const double mb = double(up + down) / 1e6;
    Run run{mb / took, cpu * 1000.0 / mb, std::nullopt};
    if (calls) run.syscalls_per_mb = double(*calls) / mb;
    return run;
}

std::string per_mb(const std::optional<double>& calls) {
    return calls ? fmt::format("{:5.0f}", *calls) : std::string("  n/a");
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::size_t bytes = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 256) * kMiB;
    ::setpgid(0, 0);

    const std::uint16_t game_port = free_port();
    const auto data_dir =
        make_data_dir(fmt::format(R"({{"port": 0, "game_port": {}, "watch_pips": false}})", game_port));
    // Forked before this process starts any thread.
    Service service = fork_service(data_dir, [] { return std::make_shared<qorvex::platform::NoGamePlatform>(); });
    GameEnd game(game_port);
    auto pairing = qorvex::e2e::read_pairing(data_dir);
    if (!pairing) fail(pairing.error());
    der_to_pem(data_dir, data_dir / "cert.pem", data_dir / "key.pem");

    const std::uint16_t stunnel_port = free_port();
    {
        std::ofstream conf(data_dir / "stunnel.conf");
        conf << "foreground = yes\npid =\ndebug = 0\noutput = /dev/null\n[bench]\n"
             << fmt::format("accept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n", stunnel_port, game_port)
             << "cert = " << (data_dir / "cert.pem").string() << "\nkey = " << (data_dir / "key.pem").string()
             << "\nciphersuites = " << kSuite << "\nciphers = " << kSuite12 << "\ncurves = " << kGroupOpenSsl << "\n";
    }
    Child stunnel = Child::exec({"stunnel4", (data_dir / "stunnel.conf").string()});
    if (!wait_listening(stunnel_port)) fail("stunnel4 did not start (is it installed?)");

    const std::uint16_t socat_port = free_port();
    Child socat =
        Child::exec({"socat",
                     fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", socat_port,
                                 (data_dir / "cert.pem").string(), (data_dir / "key.pem").string()),
                     fmt::format("TCP:127.0.0.1:{},nodelay", game_port)});
    if (!wait_listening(socat_port)) fail("socat did not start (is it installed?)");

    std::vector<Relay> relays;
    relays.push_back({"ours", service.port, service.process.pid(), [&](TlsVersion v) {
                          auto c = TlsClient::connect(service.port, v);
                          if (!c) return c;
                          auto hello = c->read_line();
                          auto at = hello.find("\"nonce\":\"");
                          if (at == std::string::npos) return std::unique_ptr<TlsClient>();
                          std::string nonce = hello.substr(at + 9, 22);
                          c->write_all(qorvex::e2e::auth_line(qorvex::server::kAuthProofLabel, pairing->key, "game",
                                                              nonce, "bench"));
                          if (c->read_line().find("ready") == std::string::npos) return std::unique_ptr<TlsClient>();
                          return c;
                      }});
    // stunnel forks nothing: its one process carries every connection.
    relays.push_back(
        {"stunnel", stunnel_port, stunnel.pid(), [&](TlsVersion v) { return TlsClient::connect(stunnel_port, v); }});
    // socat forks a process per connection; what is measured is the newest
    // child's (see socat_child below).
    relays.push_back(
        {"socat", socat_port, socat.pid(), [&](TlsVersion v) { return TlsClient::connect(socat_port, v); }});

    // socat's per-connection child appears once the client is in: measure it
    // rather than the idle listener.
    auto socat_child = [&](Relay& relay) {
        relay.open = [port = socat_port, parent = socat.pid(), rp = &relay](TlsVersion v) {
            auto c = TlsClient::connect(port, v);
            for (int tries = 0; c && tries < 200; ++tries) {
                std::ifstream kids(fmt::format("/proc/{}/task/{}/children", parent, parent));
                pid_t kid = 0;
                if (kids >> kid && kid > 0) {
                    rp->pid = kid;
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            return c;
        };
    };

    std::printf("%s; %d repetitions of %zu MiB per direction\n", load_note().c_str(), reps, bytes / kMiB);
    const std::string pattern = qorvex::e2e::FakeGameService::pattern(64 * 1024);
    for (TlsVersion version : {TlsVersion::Tls13, TlsVersion::Tls12}) {
        {
            auto probe = TlsClient::connect(stunnel_port, version);
            if (!probe) fail(fmt::format("stunnel: no {}", name(version)));
            std::printf("\n=== %s: %s, %s (every relay)\n", probe->version().c_str(), probe->suite().c_str(),
                        probe->group().c_str());
        }
        for (Direction d : {Direction::TabletToGame, Direction::GameToTablet, Direction::Both}) {
            std::map<std::string, std::vector<Run>> runs;
            for (int r = 0; r < reps; ++r) {
                // Alternate the order so that drifting load falls on all of them.
                for (std::size_t i = 0; i < relays.size(); ++i) {
                    Relay relay = relays[(i + std::size_t(r)) % relays.size()];
                    if (relay.name == "socat") socat_child(relay);
                    runs[relay.name].push_back(measure(relay, game, d, bytes, pattern, version));
                    std::this_thread::sleep_for(200ms);
                }
            }
            // The counting pass, one transfer per relay.
            std::map<std::string, std::optional<double>> calls;
            for (Relay relay : relays) {
                if (relay.name == "socat") socat_child(relay);
                calls[relay.name] = measure(relay, game, d, bytes, pattern, version, data_dir).syscalls_per_mb;
                std::this_thread::sleep_for(200ms);
            }
            std::printf("\n%s, %s:\n", name(version), name(d));
            std::map<std::string, std::pair<double, double>> med;
            for (const auto& relay : relays) {
                std::vector<double> rate, cpu;
                for (const auto& run : runs[relay.name]) {
                    rate.push_back(run.mb_per_s);
                    cpu.push_back(run.cpu_ms_per_mb);
                }
                med[relay.name] = {median(rate), median(cpu)};
                std::string all;
                for (double x : rate) all += fmt::format(" {:.0f}", x);
                std::printf("  %-8s %7.0f MB/s  %5.2f ms CPU per MB  %s system calls per MB   (runs:%s MB/s)\n",
                            relay.name.c_str(), med[relay.name].first, med[relay.name].second,
                            per_mb(calls[relay.name]).c_str(), all.c_str());
            }
            for (const char* other : {"stunnel", "socat"}) {
                std::string calls_ratio = "n/a";
                if (calls["ours"] && calls[other] && *calls[other] > 0) {
                    calls_ratio = fmt::format("{:.2f} x", *calls["ours"] / *calls[other]);
                }
                std::printf("  ours / %-8s rate %.2f x   CPU per MB %.2f x   system calls per MB %s\n", other,
                            med["ours"].first / med[other].first, med["ours"].second / med[other].second,
                            calls_ratio.c_str());
            }
        }
    }
    std::fflush(stdout);
    stunnel.stop();
    socat.stop();
    service.process.stop();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    return 0;
}
