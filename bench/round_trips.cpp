// bench_round_trips: the service's request/answer path and its connection
// set-up beside a reference: a minimal TLS echo server (asio + OpenSSL,
// three threads, a strand per connection, the same certificate and crypto),
// which answers every line with the same line. Both run in child processes;
// one client in this process talks to each in turn, alternating.
//
//   bench_round_trips [gapped samples = 100] [set-up rounds = 6]
//
// Figures:
//   ping / press round trip (line written -> answer read), back to back and
//     after a 50 ms idle gap: p50 / p99 and ours / echo. Against the echo a
//     "press" is just a line of the same size. Back-to-back presses are
//     mostly refused by the rate limit ("rate"): that path, not the presser.
//   press written -> the platform's first key-down (ours only).
//   server CPU per gapped ping and per gapped press (all threads of the
//     server process, the presser's included).
//   connection set-ups per second from one client thread: ours TLS + hello +
//     auth + ready; the echo TLS + one line; and server CPU per set-up; in
//     rounds that alternate the two, with each round's ratio and the medians.
//   threads at rest of both servers, by name.

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/auth_proof.hpp"
#include "side_by_side.hpp"
#include "support/tablet_client.hpp"

namespace {

using namespace bench;

// Written by the service's platform in the child, read here.
struct Shared {
    std::atomic<std::int64_t> first_down_ns{0};
    std::atomic<std::uint64_t> downs{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

class StampPlatform final : public qorvex::platform::Platform {
public:
    explicit StampPlatform(Shared* shared) : shared_(shared) {}
    void send_input(const qorvex::keys::InputKey&, bool down) override {
        if (!down) return;
        std::int64_t none = 0;
        shared_->first_down_ns.compare_exchange_strong(none, now_ns());
        shared_->downs.fetch_add(1);
    }
    std::optional<qorvex::platform::GameProcess> game_process() override { return std::nullopt; }
    bool game_focused() override { return true; }
    bool watch_keys(std::shared_ptr<qorvex::platform::WatchedKeys>,
                    qorvex::Sender<qorvex::platform::KeyEvent>) override {
        return false;
    }

private:
    Shared* shared_;
};

// ---------------------------------------------------------------------------
// The reference: what a TLS line service of this shape costs at least.

using EchoStream = asio::ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> echo_connection(EchoStream stream) {
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        asio::streambuf buf(8192);
        for (;;) {
            std::size_t n = co_await asio::async_read_until(stream, buf, '\n', asio::use_awaitable);
            co_await asio::async_write(stream, asio::buffer(buf.data(), n), asio::use_awaitable);
            buf.consume(n);
        }
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> echo_accept(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& tls) {
    for (;;) {
        auto strand = asio::make_strand(acceptor.get_executor());
        asio::ip::tcp::socket socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::co_spawn(strand, echo_connection(EchoStream(std::move(socket), tls)), asio::detached);
    }
}

// Forks the echo server; its port comes back through a pipe.
Child fork_echo(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem, std::uint16_t& port) {
    int p[2];
    if (::pipe(p) != 0) fail("pipe");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::close(p[0]);
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(cert_pem.string());
        tls.use_private_key_file(key_pem.string(), asio::ssl::context::pem);
        SSL_CTX_set_ciphersuites(tls.native_handle(),
                                 "TLS_AES_256_GCM_SHA384:"
                                 "TLS_AES_128_GCM_SHA256");
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        std::uint16_t bound = acceptor.local_endpoint().port();
        asio::co_spawn(io, echo_accept(acceptor, tls), asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
        if (::write(p[1], &bound, sizeof bound) != sizeof bound) std::_Exit(1);
        for (auto& t : threads) t.join();
        std::_Exit(0);
    }
    ::close(p[1]);
    if (::read(p[0], &port, sizeof port) != sizeof port) fail("the echo server did not start");
    ::close(p[0]);
    return Child(pid);
}

// ---------------------------------------------------------------------------
// The two servers as the client sees them.

struct Target {
    std::string name;
    pid_t pid = 0;
    std::uint16_t port = 0;
    bool ours = false;
};

qorvex::e2e::Pairing g_pairing;

// Ours: TLS, hello, auth as "keys", ready. The echo: TLS only.
std::unique_ptr<TlsClient> open(const Target& t) {
    auto c = TlsClient::connect(t.port);
    if (!c || !t.ours) return c;
    auto hello = c->read_line();
    auto at = hello.find("\"nonce\":\"");
    if (at == std::string::npos) return nullptr;
    c->write_all(qorvex::e2e::auth_line(qorvex::server::kAuthProofLabel, g_pairing.key, "keys",
                                        hello.substr(at + 9, 22), "bench"));
    if (c->read_line().find("ready") == std::string::npos) return nullptr;
    return c;
}

// Line written -> its answer read (ours: the next ack; status frames skipped).
std::int64_t round_trip(TlsClient& c, const Target& t, const std::string& line, std::string* answer = nullptr) {
    const std::int64_t t0 = now_ns();
    if (!c.write_all(line)) fail(t.name + ": write");
    for (;;) {
        std::string got = c.read_line();
        if (got.empty()) fail(t.name + ": no answer");
        if (!t.ours || got.find("\"t\":\"ack\"") != std::string::npos) {
            const std::int64_t took = now_ns() - t0;
            if (answer != nullptr) *answer = std::move(got);
            return took;
        }
    }
}

std::string ping_line(std::uint64_t seq) { return fmt::format(R"({{"t":"ping","seq":{}}})", seq) + "\n"; }
std::string press_line(std::uint64_t seq) {
    return fmt::format(R"({{"t":"press","seq":{},"action":"bench_fire","key":"f5"}})", seq) + "\n";
}

struct Series {
    Percentiles rtt;
    Percentiles to_input;  // ours, presses only
    double cpu_ms_per_op = 0;
    std::map<std::string, int> answers;
};

Series run_series(const Target& t, TlsClient& c, bool press, bool gapped, int count, Shared* shared) {
    static std::uint64_t seq = 1;
    std::vector<std::int64_t> rtt, to_input;
    Series s;
    const double cpu0 = threads_cpu_s(t.pid);
    for (int i = 0; i < count; ++i) {
        if (gapped) std::this_thread::sleep_for(50ms);
        const std::string line = press ? press_line(seq++) : ping_line(seq++);
        shared->first_down_ns.store(0);
        const std::int64_t t0 = now_ns();
        std::string answer;
        rtt.push_back(round_trip(c, t, line, &answer));
        if (t.ours) {
            auto r = answer.find("\"r\":\"");
            ++s.answers[r == std::string::npos ? "?" : answer.substr(r + 5, answer.find('"', r + 5) - r - 5)];
        }
        if (t.ours && press && gapped) {
            const auto give_up = SteadyClock::now() + 1s;
            std::int64_t down = 0;
            while ((down = shared->first_down_ns.load()) == 0 && SteadyClock::now() < give_up)
                std::this_thread::yield();
            if (down != 0) to_input.push_back(down - t0);
        }
    }
    // The presser's last up event is 50 ms after its down.
    if (press && gapped) std::this_thread::sleep_for(60ms);
    s.cpu_ms_per_op = (threads_cpu_s(t.pid) - cpu0) * 1000.0 / count;
    s.rtt = percentiles_us(rtt);
    s.to_input = percentiles_us(to_input);
    return s;
}

struct SetUps {
    double per_s = 0;
    double cpu_ms = 0;
};

SetUps set_ups(const Target& t) {
    const double cpu0 = threads_cpu_s(t.pid);
    const auto t0 = SteadyClock::now();
    int n = 0;
    while (n < 2000 && SteadyClock::now() - t0 < 3s) {
        auto c = open(t);
        if (!c) fail(t.name + ": set-up failed");
        if (!t.ours) round_trip(*c, t, ping_line(1));
        c->close();
        ++n;
    }
    const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    std::this_thread::sleep_for(200ms);  // the server finishes its side of the last one
    return {n / took, (threads_cpu_s(t.pid) - cpu0) * 1000.0 / n};
}

void print_pair(const char* what, const Percentiles& ours, const Percentiles& echo) {
    std::printf("  %-30s ours p50 %6.0f us p99 %6.0f us | echo p50 %6.0f us p99 %6.0f us | p50 %.2f x  p99 %.2f x\n",
                what, ours.p50, ours.p99, echo.p50, echo.p99, ours.p50 / echo.p50, ours.p99 / echo.p99);
}

}  // namespace

int main(int argc, char** argv) {
    const int gapped = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const int back_to_back = 20 * gapped;
    ::setpgid(0, 0);

    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) fail("mmap");
    auto* shared = new (mem) Shared();

    const auto data_dir = make_data_dir(R"({"port": 0, "watch_pips": false})");
    Service service = fork_service(data_dir, [shared] { return std::make_shared<StampPlatform>(shared); });
    der_to_pem(data_dir, data_dir / "cert.pem", data_dir / "key.pem");
    std::uint16_t echo_port = 0;
    Child echo = fork_echo(data_dir / "cert.pem", data_dir / "key.pem", echo_port);
    auto pairing = qorvex::e2e::read_pairing(data_dir);
    if (!pairing) fail(pairing.error());
    g_pairing = *pairing;

    const Target ours{"ours", service.process.pid(), service.port, true};
    const Target ref{"echo", echo.pid(), echo_port, false};
    std::printf("%s\n", load_note().c_str());

    auto oc = open(ours);
    auto ec = open(ref);
    if (!oc || !ec) fail("could not connect");
    std::printf("crypto: ours %s %s, echo %s %s\n", oc->suite().c_str(), oc->group().c_str(), ec->suite().c_str(),
                ec->group().c_str());
    // Warm both up.
    run_series(ours, *oc, false, false, 200, shared);
    run_series(ref, *ec, false, false, 200, shared);

    std::printf("\nround trips (%d back to back, %d after a 50 ms gap):\n", back_to_back, gapped);
    Series o_ping = run_series(ours, *oc, false, false, back_to_back, shared);
    Series e_ping = run_series(ref, *ec, false, false, back_to_back, shared);
    print_pair("ping, back to back", o_ping.rtt, e_ping.rtt);
    Series e_ping_gap = run_series(ref, *ec, false, true, gapped, shared);
    Series o_ping_gap = run_series(ours, *oc, false, true, gapped, shared);
    print_pair("ping, 50 ms gap", o_ping_gap.rtt, e_ping_gap.rtt);
    Series o_press = run_series(ours, *oc, true, false, back_to_back, shared);
    Series e_press = run_series(ref, *ec, true, false, back_to_back, shared);
    print_pair("press, back to back", o_press.rtt, e_press.rtt);
    std::string mix;
    for (const auto& [r, n] : o_press.answers) mix += fmt::format(" {} x{}", r, n);
    std::printf("  %-30s answers:%s\n", "", mix.c_str());
    std::this_thread::sleep_for(1500ms);  // the rate bucket fills again
    Series o_press_gap = run_series(ours, *oc, true, true, gapped, shared);
    Series e_press_gap = run_series(ref, *ec, true, true, gapped, shared);
    print_pair("press, 50 ms gap", o_press_gap.rtt, e_press_gap.rtt);
    mix.clear();
    for (const auto& [r, n] : o_press_gap.answers) mix += fmt::format(" {} x{}", r, n);
    std::printf("  %-30s answers:%s\n", "", mix.c_str());
    std::printf("  %-30s ours p50 %6.0f us p99 %6.0f us\n", "press written -> first key-down", o_press_gap.to_input.p50,
                o_press_gap.to_input.p99);
    std::printf("\nserver CPU per request (after a 50 ms gap; all threads of the process):\n");
    std::printf("  ping:  ours %.3f ms | echo %.3f ms | %.2f x\n", o_ping_gap.cpu_ms_per_op, e_ping_gap.cpu_ms_per_op,
                o_ping_gap.cpu_ms_per_op / e_ping_gap.cpu_ms_per_op);
    std::printf("  press: ours %.3f ms (the presser's gaps included) | echo line %.3f ms\n", o_press_gap.cpu_ms_per_op,
                e_press_gap.cpu_ms_per_op);
    std::printf("  back to back: ping ours %.3f ms | echo %.3f ms\n", o_ping.cpu_ms_per_op, e_ping.cpu_ms_per_op);
    oc->close();
    ec->close();
    oc.reset();
    ec.reset();

    // Set-ups in alternation, the order swapped every round, so that load
    // drifting on a shared machine falls on both; the ratio of each round's
    // pair, and the medians.
    std::printf("\nconnection set-ups, one client thread, up to 3 s each, %d rounds in alternation:\n", rounds);
    std::vector<double> o_rate, e_rate, o_cpu, e_cpu, ratio;
    std::string each;
    for (int r = 0; r < rounds; ++r) {
        SetUps o{}, e{};
        if (r % 2 == 0) {
            e = set_ups(ref);
            o = set_ups(ours);
        } else {
            o = set_ups(ours);
            e = set_ups(ref);
        }
        o_rate.push_back(o.per_s);
        e_rate.push_back(e.per_s);
        o_cpu.push_back(o.cpu_ms);
        e_cpu.push_back(e.cpu_ms);
        ratio.push_back(o.per_s / e.per_s);
        each += fmt::format(" {:.0f}/{:.0f}", o.per_s, e.per_s);
    }
    const double o_cpu_med = median(o_cpu), e_cpu_med = median(e_cpu);
    std::printf("  ours (TLS + hello + auth + ready): %.0f/s, server CPU %.3f ms each (medians)\n", median(o_rate),
                o_cpu_med);
    std::printf("  echo (TLS + one line):             %.0f/s, server CPU %.3f ms each (medians)\n", median(e_rate),
                e_cpu_med);
    std::printf("  rounds, ours/echo per s:%s\n", each.c_str());
    std::printf("  ours / echo: rate %.2f x (median of the rounds' ratios, range %.2f to %.2f), CPU %.2f x\n",
                median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), o_cpu_med / e_cpu_med);

    std::this_thread::sleep_for(1500ms);
    std::printf("\nthreads at rest:\n  ours: %s\n  echo: %s\n", thread_summary(ours.pid).c_str(),
                thread_summary(ref.pid).c_str());
    std::fflush(stdout);
    echo.stop();
    service.process.stop();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
    return 0;
}
