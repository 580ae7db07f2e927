#include "server/game_pipe.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/messages.hpp"

namespace qorvex::server {

namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// Writing, reading and closing each side.

IoError error_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return IoError::from_error_code(e.code());
    } catch (const std::exception& e) {
        return IoError(ErrorKind::Other, e.what());
    } catch (...) {
        return IoError(ErrorKind::Other, "game pipe task failed");
    }
}

// The peer may already be gone entirely; its sending side is then shut anyway.
IoResult<void> shutdown_sending(tcp::socket& socket) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) return std::unexpected(IoError::from_error_code(ec));
    return {};
}

// Writes go straight to the socket (TLS records are written whole before a
// write completes), so there is nothing buffered to flush before closing.
asio::awaitable<IoResult<void>> close_sending(tcp::socket& game) { co_return shutdown_sending(game); }

// Our close alert without waiting for the tablet's: the tablet may still send.
asio::awaitable<IoResult<void>> close_sending(TlsStream& tablet) {
    auto [ec] = co_await tablet.async_shutdown_send(kTuple);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return IoResult<void>{};
}

// One direction of the pipe: what `from` sends goes to `to` until `from` ends
// its sending, then `to`'s sending is closed. A write waits for the previous
// piece to be taken, so a stalled destination holds up only this direction.
template <class Source, class Destination>
asio::awaitable<IoResult<void>> copy_one_way(Source& from, Destination& to) {
    auto buffer = std::make_unique<char[]>(kPipeBufferSize);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), kPipeBufferSize), kTuple);
        if (n > 0) {
            if (auto written = co_await write_all(to, buffer.get(), n, kCopyWriteZeroText); !written) {
                co_return written;
            }
        }
        if (!ec || ec == asio::error::interrupted) continue;
        if (ec == asio::error::eof) break;
        co_return std::unexpected(IoError::from_error_code(ec));
    }
    co_return co_await close_sending(to);
}

// A direction that finishes leaves the other running; a failure stops both.
struct StopOnFailure {
    asio::cancellation_type_t operator()(const std::exception_ptr& failure, const IoResult<void>& result) const {
        return failure || !result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

// Both directions until both have finished, or the first failure.
asio::awaitable<IoResult<void>> copy_both_ways(TlsStream& tablet, tcp::socket& game) {
    const auto ex = tablet.get_executor();
    auto [order, up_failure, up, down_failure, down] =
        co_await make_parallel_group(asio::co_spawn(ex, copy_one_way(tablet, game), deferred),
                                     asio::co_spawn(ex, copy_one_way(game, tablet), deferred))
            .async_wait(StopOnFailure{}, asio::use_awaitable);
    // The direction that failed first ended the copy; the other one was
    // cancelled because of it and its error says nothing.
    for (const std::size_t i : order) {
        const std::exception_ptr& failure = i == 0 ? up_failure : down_failure;
        const IoResult<void>& result = i == 0 ? up : down;
        if (failure) co_return std::unexpected(error_of(failure));
        if (!result) co_return result;
    }
    co_return IoResult<void>{};
}

// Ends on any news of the pairing: a new code, a lag notice, or the end of
// the broadcast.
asio::awaitable<void> watch_pairing(BroadcastReceiver<PairingChanged> pairing) { co_await pairing.recv(); }

// Runs the copy until it ends or the pairing changes. The pairing change ends
// the pipe without an error.
asio::awaitable<IoResult<void>> pipe_until_pairing_changes(TlsStream& tablet, tcp::socket& game,
                                                           BroadcastReceiver<PairingChanged> pairing) {
    const auto ex = tablet.get_executor();
    auto [order, copy_failure, copied, watch_failure] =
        co_await make_parallel_group(asio::co_spawn(ex, copy_both_ways(tablet, game), deferred),
                                     asio::co_spawn(ex, watch_pairing(std::move(pairing)), deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)watch_failure;
    if (order[0] != 0) co_return IoResult<void>{};
    if (copy_failure) co_return std::unexpected(error_of(copy_failure));
    co_return copied;
}

// Whether the game's service accepted within the time allowed.
asio::awaitable<bool> connect_game(tcp::socket& game, std::uint16_t port) {
    asio::steady_timer timer(game.get_executor(), kGameConnectTimeout);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [order, connect_ec, timer_ec] =
        co_await make_parallel_group(game.async_connect(endpoint, deferred), timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    co_return order[0] == 0 && !connect_ec;
}

// The connection's entry in `tablets`, there while the pipe runs.
class TabletEntry {
public:
    TabletEntry(ServerState& state, Tablet tablet) : state_(state), id_(state.register_tablet(std::move(tablet))) {}
    ~TabletEntry() { state_.unregister_tablet(id_); }
    TabletEntry(const TabletEntry&) = delete;
    TabletEntry& operator=(const TabletEntry&) = delete;

private:
    ServerState& state_;
    std::uint64_t id_;
};

// Both connections go without a further alert or shutdown.
void close_both(TlsStream& tablet, tcp::socket& game) {
    std::error_code ignored;
    game.close(ignored);
    tablet.socket().close(ignored);
}

}  // namespace

asio::awaitable<IoResult<void>> serve_game(std::shared_ptr<ServerState> state, FrameReader& reader, TlsStream& stream,
                                           std::string device) {
    tcp::socket game(stream.get_executor());
    // Why the service could not be reached is no news for the log: the
    // tablet is told, and the connection ends quietly.
    if (!co_await connect_game(game, state->settings.game_port)) {
        const proto::Down denied = proto::down::Denied{"game-off"};
        co_return co_await write_frame(stream, denied);
    }
    std::error_code ignored;
    game.set_option(tcp::no_delay(true), ignored);

    const proto::Down ready = proto::down::Ready{"game"};
    if (auto written = co_await write_frame(stream, ready); !written) {
        game.close(ignored);
        co_return written;
    }

    // Bulk bytes from here on: whole pieces of several records each way.
    stream.use_large_pieces();

    // Bytes that came with the tablet's first line are the start of its
    // stream to the game and go before anything read later.
    const std::string early = reader.take_buffered();
    if (!early.empty()) {
        if (auto sent = co_await write_all(game, early.data(), early.size(), kWriteAllZeroText); !sent) {
            close_both(stream, game);
            co_return sent;
        }
    }

    IoResult<void> result;
    {
        // Leaves `tablets` before the sockets close.
        TabletEntry entry(*state, Tablet{std::move(device), "game"});
        auto pairing = state->pairing_changed.subscribe();
        result = co_await pipe_until_pairing_changes(stream, game, std::move(pairing));
    }
    close_both(stream, game);
    co_return result;
}

}  // namespace qorvex::server
