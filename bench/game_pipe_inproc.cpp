// Throughput of the game pipe on loopback: a tablet over real TLS, the
// service's serve_game on a thread of its own, and a game service, all in one
// process. Prints MB/s for each direction alone and for both at once.
//
//   bench_game_pipe_inproc [megabytes per direction, default 256]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "lib/identity.hpp"
#include "platform/recording_platform.hpp"
#include "presser/presser.hpp"
#include "proto/frame_reader.hpp"
#include "server/connection.hpp"
#include "server/game_pipe.hpp"
#include "server/state.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace qorvex;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using server::TlsStream;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

enum class Direction { TabletToGame, GameToTablet, Both };

// Builds the service state the pipe needs: the identity is loaded from `dir` (an empty new temp
// folder on first use), the TLS config is built from it, and `game_port` points at the benchmark's
// own game listener. It returns null if either the identity or the TLS step fails, and main then
// exits with 1.
std::shared_ptr<server::ServerState> make_state(const std::filesystem::path& dir, std::uint16_t game_port) {
    auto identity = lib::load_identity(dir);
    if (!identity) return nullptr;
    auto tls = tls::build_tls_config(*identity);
    if (!tls) return nullptr;
    config::Settings settings;
    settings.game_port = game_port;
    auto [tx, rx] = make_channel<presser::PresserCommand>();
    presser::Presser presser{std::move(tx), std::make_shared<presser::HeldCount>()};
    return std::make_shared<server::ServerState>(settings, std::move(*identity),
                                                 std::make_shared<platform::RecordingPlatform>(), std::move(presser),
                                                 std::move(*tls));
}

// The service's side, as the tablet connection hands a "game" tablet over.
asio::awaitable<void> serve_one(std::shared_ptr<server::ServerState> state, tcp::acceptor& listener) {
    // The socket lives on the coroutine's executor, which is the `server_io` strand main spawns
    // this on, so the accept, handshake and pipe all run on the server thread.
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [accept_ec] = co_await listener.async_accept(socket, kTuple);
    if (accept_ec) co_return;
    socket.set_option(tcp::no_delay(true));
    TlsStream stream(std::move(socket), state->tls->native_handle(), tls::Side::Server);
    auto [handshake_ec] = co_await stream.async_handshake(kTuple);
    if (handshake_ec) co_return;
    // The first frame plays the part of the tablet's auth line. It is read and thrown away
    // unchecked, and the coroutine ends on a read error or an empty result.
    server::FrameReader reader(stream);
    auto first = co_await proto::read_frame(reader);
    if (!first || !*first) co_return;
    // `serve_game` works with the reader that consumed the first frame, so any bytes it already
    // buffered beyond that frame stay available to the pipe.
    auto result = co_await server::serve_game(state, reader, stream, "bench");
    if (!result) std::fprintf(stderr, "pipe ended with: %s\n", result.error().text.c_str());
}

// Writes `total` rounded up to whole chunks: a total of 100 KiB sends 0 and 64 KiB, then stops at
// 128 KiB, so 128 KiB go out. Main always passes a multiple of 1 MiB, so the count is exact. The
// first write error ends it silently.
template <class Stream>
asio::awaitable<void> send(Stream& to, std::size_t total) {
    const std::string chunk(kChunk, 'x');
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk), kTuple);
        if (ec) co_return;
    }
}

// Counts bytes until the first error, which includes end of stream once the peer has shut down its
// sending side. `n` is added before the check, so bytes delivered together with an error still
// count.
template <class Stream>
asio::awaitable<std::size_t> receive_to_end(Stream& from) {
    std::string buffer(kChunk, '\0');
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
        total += n;
        if (ec) co_return total;
    }
}

// One pipe, one transfer: the seconds it took from the first byte sent to the
// last one received.
asio::awaitable<double> transfer(asio::ssl::context& client_tls, tcp::acceptor& tablet_listener,
                                 tcp::acceptor& game_listener, Direction direction, std::size_t bytes) {
    auto ex = co_await asio::this_coro::executor;
    TlsStream tablet(tcp::socket(ex), client_tls.native_handle(), tls::Side::Client);
    // The tablet side of the pipe runs over the same TLS stream type the service uses, here in its
    // client role.
    tablet.use_large_pieces();
    co_await tablet.socket().async_connect(tablet_listener.local_endpoint(), asio::use_awaitable);
    tablet.socket().set_option(tcp::no_delay(true));
    co_await tablet.async_handshake(asio::use_awaitable);
    const std::string first = "{\"t\":\"auth\",\"role\":\"game\",\"mac\":\"m\"}\n";
    co_await asio::async_write(tablet, asio::buffer(first), asio::use_awaitable);
    std::string line;
    // Waits for one reply line from the service before accepting on the game listener; the line's
    // content is not checked.
    co_await asio::async_read_until(tablet, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);

    // Both sets `up` and `down` to true; each of the other directions sets only one.
    const bool up = direction != Direction::GameToTablet;
    const bool down = direction != Direction::TabletToGame;
    // Each side shuts down its sending half after it sends, or right away when it has nothing to
    // send. The receiver at the far end then returns once that end of stream has come through the
    // pipe; without the shutdowns the combined wait below would never finish.
    auto tablet_side = [&]() -> asio::awaitable<void> {
        if (up) co_await send(tablet, bytes);
        co_await tablet.async_shutdown_send(kTuple);
    };
    auto game_side = [&]() -> asio::awaitable<void> {
        if (down) co_await send(game, bytes);
        game.shutdown(tcp::socket::shutdown_send);
    };
    const auto start = std::chrono::steady_clock::now();
    // `operator&&` runs all four coroutines at once on `peer_io` and waits for all of them. The
    // void results drop out, leaving the byte counts read by the game and by the tablet. If one
    // throws, the others are cancelled and the exception reaches main's handler.
    auto [at_game, at_tablet] =
        co_await (tablet_side() && game_side() && receive_to_end(game) && receive_to_end(tablet));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A short transfer is only reported; its time is still returned and printed.
    if ((up && at_game < bytes) || (down && at_tablet < bytes)) {
        std::fprintf(stderr, "short transfer: %zu up, %zu down\n", at_game, at_tablet);
    }
    co_return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // The sizes are in units of 2^20 bytes, so the MB/s printed from `megabytes` is per 2^20
    // bytes. A non-numeric argument gives 0.
    const std::size_t bytes = megabytes * 1024 * 1024;
    log::set_stderr(false);

    std::string pattern = (std::filesystem::temp_directory_path() / "velket-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir = pattern;

    // `server_io` runs on its own thread and holds the service side. `peer_io` runs on the main
    // thread and holds both the tablet and the game service, so the service's work is measured on
    // a thread apart from its peers.
    asio::io_context server_io;
    asio::io_context peer_io;
    tcp::acceptor tablet_listener(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor game_listener(peer_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto state = make_state(dir, game_listener.local_endpoint().port());
    if (!state) return 1;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    // With `verify_none`, the tablet accepts the service's certificate without checking it.
    client_tls.set_verify_mode(asio::ssl::verify_none);

    // The work guard keeps `server_io.run()` from returning between runs, while no `serve_one` is
    // pending.
    auto work = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });

    std::printf("game pipe over TLS on loopback, %zu MB per direction\n", megabytes);
    const struct {
        const char* name;
        Direction direction;
    } runs[] = {{"tablet to game", Direction::TabletToGame},
                {"game to tablet", Direction::GameToTablet},
                {"both at once (each direction)", Direction::Both}};
    for (const auto& run : runs) {
        // A fresh `serve_one` is spawned each run, because each one accepts and serves exactly one
        // tablet connection.
        asio::co_spawn(asio::make_strand(server_io), serve_one(state, tablet_listener), asio::detached);
        std::optional<double> seconds;
        asio::co_spawn(peer_io, transfer(client_tls, tablet_listener, game_listener, run.direction, bytes),
                       [&](std::exception_ptr e, double s) {
                           if (!e) seconds = s;
                       });
        // The previous `run()` returned when `peer_io` ran out of work, which leaves it stopped;
        // `restart` is needed before it can run again.
        peer_io.restart();
        peer_io.run();
        if (!seconds) {
            std::fprintf(stderr, "%s: transfer failed\n", run.name);
            continue;
        }
        std::printf("%-30s %8.1f MB/s  (%.2f s)\n", run.name, static_cast<double>(megabytes) / *seconds, *seconds);
    }

    // Releasing the guard, stopping and then joining, in this order, lets `server_io.run()` return
    // so the join does not block forever.
    work.reset();
    server_io.stop();
    server_thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
