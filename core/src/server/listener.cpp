#include "server/listener.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "server/connection.hpp"

namespace qorvex::server {

namespace {

auto& server_log() {
    static const auto logger = log::get("qorvex_core::server");
    return logger;
}

}  // namespace

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener) {
    co_await accept_loop_with(std::move(state), std::move(listener), TabletDeadlines{});
}

asio::awaitable<void> accept_loop_with(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener,
                                       TabletDeadlines deadlines) {
    const asio::any_io_executor home = listener.get_executor();
    Runtime* const runtime = Runtime::of(home);
    asio::steady_timer pause(home);
    for (;;) {
        // The socket is made with its connection's executor, so everything of
        // that connection runs there: the next worker of the runtime (one
        // thread), or a strand of its own where the service runs on a context
        // that several threads share (tests).
        const asio::any_io_executor own = runtime != nullptr ? runtime->next_executor() : asio::make_strand(home);
        asio::ip::tcp::endpoint peer;
        std::error_code ec;
        asio::ip::tcp::socket socket =
            co_await listener.async_accept(own, peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            server_log()->warn("accept: {}", IoError::from_error_code(ec).text);
            pause.expires_after(kAcceptRetryPause);
            std::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        // Only registered connections count: a flood of unauthenticated ones
        // is cut off by their own deadlines, not by this limit.
        if (state->tablet_count() >= kMaxRegisteredTablets) {
            server_log()->warn("refused {}: too many connections", peer_text(peer));
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(own, connection_task_with(std::move(socket), peer, state, deadlines), asio::detached);
    }
}

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<ServerState> state) {
    co_await connection_task_with(std::move(socket), peer, std::move(state), TabletDeadlines{});
}

asio::awaitable<void> connection_task_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<ServerState> state, TabletDeadlines deadlines) {
    IoResult<void> result;
    try {
        result = co_await serve_tablet_with(std::move(socket), peer, std::move(state), deadlines);
    } catch (const std::exception& e) {
        // Nothing below should throw; if something does, the connection ends
        // like any other failed one instead of vanishing silently.
        result = std::unexpected(IoError(ErrorKind::Other, e.what()));
    }
    if (!result) server_log()->info("{}: {}", peer_text(peer), result.error().text);
}

}  // namespace qorvex::server
