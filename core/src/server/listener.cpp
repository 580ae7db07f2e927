#include "server/listener.hpp"

#include <algorithm>
#include <exception>
#include <optional>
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
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "server/connection.hpp"
#include "server/peer_log_limit.hpp"
#include "server/socket_options.hpp"

namespace qorvex::server {

namespace {

auto& server_log() {
    static const auto logger = log::get("qorvex_core::server");
    return logger;
}

// Writes the summaries of left-out lines as they fall due; ends when none
// are counted any more.
asio::awaitable<void> write_summaries(std::shared_ptr<ServerState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (const std::optional<Instant> due = state->early_endings.next_due()) {
        timer.expires_after(std::max(Duration::zero(), *due - state->clock.now()));
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        for (const PeerLogLimit::Summary& summary : state->early_endings.take_due()) {
            server_log()->info(PeerLogLimit::summary_line(summary));
        }
    }
}

// A line about a connection that ended before its proof: written under the
// per-peer limit. The line is only made when it is written: a flood of
// refusals costs a count each.
template <typename MakeLine>
void log_early_ending(const std::shared_ptr<ServerState>& state, const asio::any_io_executor& ex,
                      const asio::ip::tcp::endpoint& peer, spdlog::level::level_enum level, MakeLine make_line) {
    switch (state->early_endings.admit(peer.address().to_string())) {
        case PeerLogLimit::Verdict::Write: server_log()->log(level, make_line()); break;
        case PeerLogLimit::Verdict::Count: break;
        case PeerLogLimit::Verdict::CountAndStartSummaries:
            asio::co_spawn(ex, write_summaries(state), asio::detached);
            break;
    }
}

void log_refusal(const std::shared_ptr<ServerState>& state, const asio::any_io_executor& ex,
                 const asio::ip::tcp::endpoint& peer) {
    log_early_ending(state, ex, peer, spdlog::level::warn,
                     [&] { return fmt::format("refused {}: {}", peer_text(peer), kEvictedText); });
}

// Closes a connection before its TLS handshake, with the warn line.
void refuse(const std::shared_ptr<ServerState>& state, const asio::any_io_executor& ex, asio::ip::tcp::socket& socket,
            const asio::ip::tcp::endpoint& peer) {
    log_refusal(state, ex, peer);
    std::error_code ignored;
    socket.close(ignored);
}

}  // namespace

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener) {
    co_await accept_loop_with(std::move(state), std::move(listener), TabletDeadlines{}, UnprovenLimits{});
}

asio::awaitable<void> accept_loop_with(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener,
                                       TabletDeadlines deadlines, UnprovenLimits limits) {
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
        // Registered connections count against their limit. Those that have
        // not proved their key yet are kept within theirs by the table: at
        // their limits a newcomer takes the place of one that is making no
        // progress, or is turned away here, before any TLS work, when its
        // source opens connections faster than a tablet does.
        if (state->tablet_count() >= kMaxRegisteredTablets) {
            refuse(state, home, socket, peer);
            continue;
        }
        std::optional<UnprovenPlace> place =
            UnprovenPlace::take(state->unproven, peer.address(), own, state->clock.now(), limits);
        if (!place) {
            refuse(state, home, socket, peer);
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        set_keep_alive(socket, deadlines.keep_alive);
        asio::co_spawn(own, connection_task_with(std::move(socket), peer, state, deadlines, std::move(*place)),
                       asio::detached);
    }
}

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<ServerState> state) {
    co_await connection_task_with(std::move(socket), peer, std::move(state), TabletDeadlines{}, UnprovenPlace{});
}

asio::awaitable<void> connection_task_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<ServerState> state, TabletDeadlines deadlines,
                                           UnprovenPlace place) {
    IoResult<void> result;
    try {
        result = co_await serve_tablet_with(std::move(socket), peer, state, deadlines, place);
    } catch (const std::exception& e) {
        // Nothing below should throw; if something does, the connection ends
        // like any other failed one instead of vanishing silently.
        result = std::unexpected(IoError(ErrorKind::Other, e.what()));
    }
    if (result) co_return;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (place.is_proved()) {
        server_log()->info("{}: {}", peer_text(peer), result.error().text);
    } else if (place.evicted()) {
        // It gave way to a newcomer: as much a refusal as one before TLS.
        log_refusal(state, ex, peer);
    } else {
        log_early_ending(state, ex, peer, spdlog::level::info,
                         [&] { return fmt::format("{}: {}", peer_text(peer), result.error().text); });
    }
}

}  // namespace qorvex::server
