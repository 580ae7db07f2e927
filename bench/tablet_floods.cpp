// bench_tablet_floods: what a peer that sends without reading can make the
// service hold.
//
// Usage: bench_tablet_floods [up] [game] [keyupdate]   (all three when none is named)
//
// Figures printed:
//   up: the service in a child process; a paired "keys" tablet sends "up"
//     lines with 4,000-byte action names for 6 s (reading its acks), while a
//     second tablet keeps the presser busy with long chords. Resident memory
//     before, at its peak (sampled every 10 ms) and 3 s after the flood
//     (goal: peak <= +20 MB, after within 2 MB of before).
//   game: the service in a child process; a "game" tablet reads nothing
//     while the game's service sends without pause, first asking for
//     nothing, then asking for a key update every millisecond. Resident
//     memory at the start and every 5 s for 25 s.
//   keyupdate: in this process, the service's TLS stream with a write
//     toward the peer stalled (the peer reads nothing) while the peer asks
//     for 200,000 and then 1,000,000 key updates: the most output the
//     stream held (its buffers' capacity, sampled every millisecond, and
//     the most output it counted), how many updates the peer made before its
//     writes stopped being taken, and how the stream's reading ended; as the
//     service runs, and with the budget of late handshake messages lifted
//     (goal: <= 256 KiB at any size of flood).

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/auth_proof.hpp"
#include "side_by_side.hpp"
#include "support/tablet_client.hpp"
#include "support/test_state.hpp"
#include "tls/tls_stream.hpp"

namespace {

using namespace std::chrono_literals;
using bench::fail;
using bench::SteadyClock;

// Reads /proc/<pid>/statm, whose second field is the resident size in pages, and turns pages into
// KiB: with 4,096-byte pages each page is 4 KiB, so 2,500 resident pages give 10,000 KiB. If the
// file cannot be read, both fields stay 0 and the result is 0.
long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/statm", pid));
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Plain KiB to MiB for printing, e.g. 20,480 KiB gives 20.0 MiB.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Focused, with no game process: presses use the tablet's key text, and the
// presser's sleeps are real.
class FocusedPlatform final : public qorvex::platform::Platform {
public:
    // Input is dropped and the game always reports as focused with no process, so presses go
    // through without any real keyboard effect.
    void send_input(const qorvex::keys::InputKey&, bool) override {}
    std::optional<qorvex::platform::GameProcess> game_process() override { return std::nullopt; }
    bool game_focused() override { return true; }
    // Declines every key watch by returning false; the watched keys and the sender are not kept.
    bool watch_keys(std::shared_ptr<qorvex::platform::WatchedKeys>,
                    qorvex::Sender<qorvex::platform::KeyEvent>) override {
        return false;
    }
};

// Connects with the pinned fingerprint, says hello, proves the pairing key under the given role
// and device name, then waits up to 5 s for a line holding "ready". Any step that fails ends the
// whole benchmark through fail, which also signals the process group, so callers never see a
// half-paired client.
std::unique_ptr<qorvex::e2e::TabletClient> paired(std::uint16_t port, const qorvex::e2e::Pairing& pairing,
                                                  const char* role, const char* device) {
    auto c = qorvex::e2e::TabletClient::connect(port, pairing.fingerprint);
    if (!c) fail("connect: " + c.error());
    auto& t = **c;
    if (!t.hello() || !t.auth(role, pairing.key, device, qorvex::server::kAuthProofLabel)) fail("auth");
    auto ready = t.read_line(5000ms);
    if (!ready.ok() || ready.data.find("ready") == std::string::npos) fail("no ready: " + ready.data);
    return std::move(*c);
}

// A paired tablet on OpenSSL directly, so that it can ask for key updates:
// blocking through its proof, then non-blocking.
struct RawTablet {
    // Owned handles; the destructor frees the SSL object before its context and closes the socket
    // last.
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    ~RawTablet() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // One byte per SSL_read_ex, so nothing past the LF is consumed and later reads start on the
    // next line. It stops at the LF, which it keeps, or at the first failed read, returning
    // whatever it has, possibly empty. It is only called while the socket is still blocking.
    std::string read_line() {
        std::string line;
        char c = 0;
        std::size_t n = 0;
        while (SSL_read_ex(ssl, &c, 1, &n) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

    // Blocking TLS 1.3 handshake with no certificate check, then the service's hello is parsed for
    // its nonce. The offset 9 is the length of "nonce":" with its quotes: from {"nonce":"ab12"}
    // the substring between that text and the next quote is ab12.
    void connect(std::uint16_t port, const qorvex::e2e::Pairing& pairing, const char* role) {
        fd = bench::connect_loopback(port);
        if (fd < 0) fail("raw tablet connect");
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) fail("raw tablet handshake");
        const std::string hello = read_line();
        const auto at = hello.find("\"nonce\":\"");
        if (at == std::string::npos) fail("raw tablet: no hello");
        const std::string nonce = hello.substr(at + 9, hello.find('"', at + 9) - (at + 9));
        const std::string auth =
            qorvex::e2e::auth_line(qorvex::server::kAuthProofLabel, pairing.key, role, nonce, "raw");
        // The auth line goes out in one blocking SSL_write_ex; only after "ready" is the socket
        // switched to non-blocking, which replaces its other file status flags.
        std::size_t n = 0;
        if (SSL_write_ex(ssl, auth.data(), auth.size(), &n) != 1) fail("raw tablet auth");
        if (read_line().find("ready") == std::string::npos) fail("raw tablet: no ready");
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }

    // One key-update request, if the socket takes it now.
    bool ask_key_update() {
        // Queues a key update that also asks the peer to update, and SSL_do_handshake tries to
        // send it. On the non-blocking socket that fails when the kernel will not take the bytes;
        // the error queue is cleared so later OpenSSL calls do not see a stale error. True only
        // when the update went out.
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
            ERR_clear_error();
            return false;
        }
        if (SSL_do_handshake(ssl) == 1) return true;
        ERR_clear_error();
        return false;
    }
};

// ---------------------------------------------------------------------------

void up_flood() {
    // Port 0 lets the service choose its own port. fork_service runs before any thread of this
    // function exists, which the fork needs.
    const auto dir = bench::make_data_dir(R"({"port": 0, "watch_pips": false})");
    auto service = bench::fork_service(dir, [] { return std::make_shared<FocusedPlatform>(); });
    const pid_t pid = service.process.pid();
    auto pairing = qorvex::e2e::read_pairing(dir);
    if (!pairing) fail(pairing.error());

    // Two tablets on the same pairing: one keeps the presser busy, the other floods.
    auto busy = paired(service.port, *pairing, "keys", "busy");
    auto flood = paired(service.port, *pairing, "keys", "flood");
    // Lets both connections settle before the baseline is read.
    std::this_thread::sleep_for(500ms);
    const long before = rss_kib(pid);

    std::atomic<bool> stop{false};
    // Starts at the baseline; only the sampler thread stores into it, and the main thread reads it
    // after the join.
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (!stop.load()) {
            const long now = rss_kib(pid);
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(10ms);
        }
    });
    // Seven keys, 290 ms of presser time each: the presser never idles.
    std::thread presses([&] {
        // Each press names a seven-key chord, then waits for its ack, a failed read or a 5 s
        // timeout, then pauses 100 ms before the next.
        std::uint64_t seq = 1;
        while (!stop.load()) {
            busy->send_line(fmt::format(
                R"({{"t":"press","seq":{},"action":"bench_busy","key":"lctrl+rctrl+lalt+ralt+lshift+rshift+a"}})",
                seq++));
            for (;;) {
                auto r = busy->read_line(5000ms);
                if (!r.ok() || r.data.find("\"ack\"") != std::string::npos) break;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // Every "up" line carries this 4,000-byte action name, so a line is a little over 4 KB.
    const std::string name(4000, 'u');
    std::uint64_t ups = 0;
    const auto until = SteadyClock::now() + 6s;
    // Sixteen lines go out in one write, about 64 KB, and the loop then reads until sixteen acks
    // arrived, skipping other lines. Sequence numbers run on across batches: the second batch uses
    // 17 to 32.
    constexpr int kBatch = 16;
    while (SteadyClock::now() < until) {
        std::string lines;
        for (int i = 0; i < kBatch; ++i) {
            lines +=
                fmt::format(R"({{"t":"up","seq":{},"action":"{}"}})", ups + 1 + static_cast<std::uint64_t>(i), name);
            lines += '\n';
        }
        if (!flood->send_raw(lines)) fail("the flood's write failed");
        for (int acks = 0; acks < kBatch;) {
            auto r = flood->read_line(5000ms);
            if (!r.ok()) fail("the flood's acks stopped");
            if (r.data.find("\"ack\"") != std::string::npos) ++acks;
        }
        ups += kBatch;
    }
    // Both helper threads see the flag, and they are joined before the 3 s wait so the "after"
    // reading is taken once the service has had time to give memory back.
    stop.store(true);
    presses.join();
    sampler.join();
    std::this_thread::sleep_for(3s);
    const long after = rss_kib(pid);
    std::printf("up flood: %llu \"up\" lines of 4,000-byte names in 6 s, presser kept busy\n",
                static_cast<unsigned long long>(ups));
    std::printf(
        "  RSS before %.1f MiB, peak %.1f MiB (+%.1f), 3 s after %.1f MiB (%+.1f)   (goal +20 MB, within 2 MB)\n",
        mib(before), mib(peak.load()), mib(peak.load() - before), mib(after), mib(after - before));
    std::fflush(stdout);
    // Both tablets are dropped before the data folder goes.
    busy->drop();
    flood->drop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------

void game_never_reads(bool key_updates) {
    // The game's service: a listening socket made before the fork, served by
    // a thread that sends without pause.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The game's listener is bound to an ephemeral loopback port before the fork, so its port can
    // be written into the settings and it is already listening when the service connects.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("game listener");
    }
    const auto dir = bench::make_data_dir(
        fmt::format(R"({{"port": 0, "game_port": {}, "watch_pips": false}})", ntohs(addr.sin_port)));
    auto service = bench::fork_service(dir, [] { return std::make_shared<FocusedPlatform>(); });
    const pid_t pid = service.process.pid();
    auto pairing = qorvex::e2e::read_pairing(dir);
    if (!pairing) fail(pairing.error());

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    // Accepts the service's single connection and sends 16 KiB chunks without pause, counting what
    // the kernel took. On EAGAIN, or a send of 0, it waits up to 50 ms for room. Any other error,
    // or the stop flag, ends it.
    std::thread game([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const std::string chunk(16 * 1024, 'g');
        while (!stop.load()) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        ::close(fd);
    });
    // Gives the service time to reach the game before the baseline is read.
    std::this_thread::sleep_for(300ms);
    const long start = rss_kib(pid);
    RawTablet tablet;
    // The tablet pairs as "game" and from here on never reads, so what the game sends backs up in
    // the service.
    tablet.connect(service.port, *pairing, "game");
    std::printf("game tablet that never reads while the game sends%s:\n  RSS before it %.1f MiB;",
                key_updates ? ", asking for a key update every millisecond" : "", mib(start));
    std::uint64_t asked = 0;
    // Six readings, at 0, 5, ... 25 s. Between readings 5 s pass in 1 ms sleeps, each followed by
    // one key-update request when asked for, so at most about 5,000 requests per interval.
    for (int s = 0; s <= 25; s += 5) {
        if (s > 0) {
            const auto until = SteadyClock::now() + 5s;
            while (SteadyClock::now() < until) {
                if (key_updates) asked += tablet.ask_key_update() ? 1 : 0;
                std::this_thread::sleep_for(1ms);
            }
        }
        std::printf(" %ds %.1f", s, mib(rss_kib(pid)));
        std::fflush(stdout);
    }
    const long end = rss_kib(pid);
    std::printf(" MiB\n  growth over 25 s: %+.1f MiB; the game got %.1f MB out", mib(end - start),
                static_cast<double>(sent.load()) / 1e6);
    if (key_updates) std::printf("; %llu key updates went out", static_cast<unsigned long long>(asked));
    std::printf("\n");
    // The flag ends the game thread's loop; shutting the tablet's socket ends its connection
    // before the join.
    stop.store(true);
    ::shutdown(tablet.fd, SHUT_RDWR);
    game.join();
    ::close(listener);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------

using asio::ip::tcp;
// Completion token that hands the error code back as the tuple's first element instead of
// throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// most_held is the largest buffered_capacity sampled; most_output is what the server stream
// reports as its most output held; requested counts key updates the client made; read_end is the
// message of the error that ended the server's reading.
struct KeyUpdateFigures {
    std::size_t most_held = 0;
    std::size_t most_output = 0;
    std::uint64_t requested = 0;
    std::string read_end = "still reading";
};

// Everything runs on one io_context thread, and the coroutines share this frame's locals by
// reference, so plain bools work as flags between them. run_for caps the whole run at 60 s.
KeyUpdateFigures stalled_key_update_flood(std::uint64_t updates, bool budget_lifted) {
    using qorvex::tls::Side;
    using qorvex::tls::TlsStream;
    auto t = qorvex::test::make_test_state();
    asio::io_context io;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    KeyUpdateFigures figures;
    bool done = false;

    auto body = [&]() -> asio::awaitable<void> {
        tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client_socket(io);
        // Small buffers: the server's writes stall soon.
        client_socket.open(tcp::v4());
        // The receive buffer is set on the opened socket before the connect, so the small size is
        // in place from the start.
        client_socket.set_option(asio::socket_base::receive_buffer_size(4096));
        co_await client_socket.async_connect(listener.local_endpoint(), asio::use_awaitable);
        tcp::socket server_socket = co_await listener.async_accept(asio::use_awaitable);
        server_socket.set_option(asio::socket_base::send_buffer_size(4096));
        TlsStream server(std::move(server_socket), t.state->tls->native_handle(), Side::Server);
        TlsStream client(std::move(client_socket), client_tls.native_handle(), Side::Client);
        // With the budget lifted both limits become 1e12, so only the writer's stall can hold the
        // flood back.
        if (budget_lifted) server.allow_late_messages(1e12, 1e12);
        bool handshaken = false;
        // The server's handshake runs in its own coroutine because both sides must make progress
        // at once. The client's is awaited here, and then the body polls every millisecond until
        // the server's has ended too.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto [ec] = co_await server.async_handshake(kTuple);
                handshaken = !ec;
            },
            asio::detached);
        auto [cec] = co_await client.async_handshake(kTuple);
        if (cec) fail("client handshake: " + cec.message());
        asio::steady_timer timer(io);
        while (!handshaken) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }

        // Ends the writer and the sampler loops.
        bool stop = false;
        // The server writes until its write stalls: the client reads nothing.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The client never reads, so with 4 KiB buffers one of these writes soon stops
                // completing and the server's output stays held.
                const std::string chunk(16 * 1024, 's');
                while (!stop) {
                    auto [ec, n] = co_await asio::async_write(server, asio::buffer(chunk), kTuple);
                    if (ec) co_return;
                }
            },
            asio::detached);
        // The server reads on.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The server keeps reading so the client's key-update requests are processed.
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), kTuple);
                    if (ec) {
                        figures.read_end = ec.message();
                        co_return;
                    }
                }
            },
            asio::detached);
        // Samples the server stream's buffer capacity every millisecond.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(io);
                while (!stop) {
                    figures.most_held = std::max(figures.most_held, server.buffered_capacity());
                    tick.expires_after(1ms);
                    co_await tick.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        // Let the writer stall first.
        timer.expires_after(300ms);
        co_await timer.async_wait(asio::use_awaitable);

        // The peer's flood, 500 updates to a write; it ends once the writes
        // stop being taken for a second, or after 20 s.
        const auto give_up = SteadyClock::now() + 20s;
        std::uint64_t progress_at = 0;
        auto last_progress = SteadyClock::now();
        std::atomic<bool> writing{false};
        // Each round queues up to 500 key updates on the client's SSL object, then a one-byte
        // write through the stream carries them out. A new round starts only after that write
        // completed. For example, 200,000 updates take 400 rounds.
        while (figures.requested < updates && SteadyClock::now() < give_up) {
            if (!writing) {
                // Both counters rise together, so requested stops exactly at updates.
                for (int i = 0; i < 500 && figures.requested < updates; ++i, ++figures.requested) {
                    ::SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED);
                    ::SSL_do_handshake(client.native_handle());
                }
                writing = true;
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        const char k = 'k';
                        auto [ec, n] = co_await asio::async_write(client, asio::buffer(&k, 1), kTuple);
                        if (!ec) writing = false;
                    },
                    asio::detached);
            }
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
            // A second with no new updates means the client's writes are no longer taken, and the
            // flood ends there.
            if (figures.requested != progress_at) {
                progress_at = figures.requested;
                last_progress = SteadyClock::now();
            } else if (SteadyClock::now() - last_progress > 1s) {
                break;
            }
        }
        // A last wait and sample so growth late in the flood is seen before the figures are taken.
        timer.expires_after(300ms);
        co_await timer.async_wait(asio::use_awaitable);
        figures.most_held = std::max(figures.most_held, server.buffered_capacity());
        figures.most_output = server.most_output_held();
        stop = true;
        std::error_code ignored;
        // Closing both sockets ends the stream operations still waiting. If the server's reading
        // was still running, read_end can take the error that closing caused.
        server.socket().close(ignored);
        client.socket().close(ignored);
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        done = true;
    };
    // Rethrows an exception from the body out of io.run_for rather than dropping it.
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run_for(60s);
    // done is only set at the end of the body, so a run that hit the 60 s cap fails here.
    if (!done) fail("the key-update flood did not finish");
    return figures;
}

void key_update_flood() {
    std::printf("stalled writer, the peer asking for key updates without reading:\n");
    // Four runs: each size of flood, first under the service's own limits, then with them lifted.
    for (const bool lifted : {false, true}) {
        std::printf("  %s\n", lifted ? "with the budget of late messages lifted (the writer's stall alone holds it up):"
                                     : "as the service runs:");
        for (const std::uint64_t n : {200000ull, 1000000ull}) {
            const KeyUpdateFigures f = stalled_key_update_flood(n, lifted);
            std::printf(
                "    %llu asked: %llu made by the peer, buffers at most %.1f KiB, output at most %.1f KiB, "
                "reading ended: %s   (goal <= 256 KiB)\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(f.requested),
                static_cast<double>(f.most_held) / 1024.0, static_cast<double>(f.most_output) / 1024.0,
                f.read_end.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts(argv + 1, argv + argc);
    // With no arguments every part runs. An unknown name ends the program through fail, but only
    // after the parts named before it have run.
    if (parts.empty()) parts = {"up", "game", "keyupdate"};
    std::printf("%s\n", bench::load_note().c_str());
    for (const auto& part : parts) {
        if (part == "up") {
            up_flood();
        } else if (part == "game") {
            // The game part runs twice: once without key updates, once asking for them.
            game_never_reads(false);
            game_never_reads(true);
        } else if (part == "keyupdate") {
            key_update_flood();
        } else {
            fail("unknown part " + part);
        }
    }
    return 0;
}
