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
#include <asio/detail/socket_ops.hpp>
#include <asio/error.hpp>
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

// Closes a connection that was taken from the listener but not served: it
// sees its stream closed before any TLS.
void close_unserved(asio::detail::socket_type fd) {
    asio::detail::socket_ops::state_type socket_state = 0;
    std::error_code ignored;
    asio::detail::socket_ops::close(fd, socket_state, false, ignored);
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
    // Everything of a connection runs on its own executor: the next worker of
    // the runtime (one thread), or a strand of its own where the service runs
    // on a context that several threads share (tests).
    const auto next_executor = [&]() -> asio::any_io_executor {
        return runtime != nullptr ? runtime->next_executor() : asio::make_strand(home);
    };
    // Registered connections count against their limit. Those that have not
    // proved their key yet are kept within theirs by the table: at their
    // limits a newcomer takes the place of one that is making no progress, or
    // is turned away here, before any TLS work, when nobody may give way to
    // it or its source opens connections faster than a tablet does.
    const auto place_for = [&](const asio::ip::tcp::endpoint& peer,
                               const asio::any_io_executor& own) -> std::optional<UnprovenPlace> {
        std::optional<UnprovenPlace> place =
            state->tablet_count() < kMaxRegisteredTablets
                ? UnprovenPlace::take(state->unproven, peer.address(), own, state->clock.now(), limits)
                : std::nullopt;
        if (!place) log_refusal(state, home, peer);
        return place;
    };
    const auto serve = [&](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                           const asio::any_io_executor& own, UnprovenPlace place) {
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        set_keep_alive(socket, deadlines.keep_alive);
        asio::co_spawn(own, connection_task_with(std::move(socket), peer, state, deadlines, std::move(place)),
                       asio::detached);
    };
    // What waits behind a connection is taken from the listener by hand, so
    // that one that is refused costs a system call to accept it and one to
    // close it, and is never registered with the runtime: a stranger may
    // open them as fast as it can.
    std::error_code ignored;
    listener.non_blocking(true, ignored);
    for (;;) {
        asio::any_io_executor own = next_executor();
        asio::ip::tcp::endpoint peer;
        std::error_code ec;
        asio::ip::tcp::socket socket =
            co_await listener.async_accept(own, peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            server_log()->warn("accept: {}", IoError::from_error_code(ec).text);
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        std::size_t taken = 1;
        std::size_t refused = 0;
        if (std::optional<UnprovenPlace> place = place_for(peer, own)) {
            serve(std::move(socket), peer, own, std::move(*place));
        } else {
            socket.close(ignored);
            ++refused;
        }
        for (; taken < kAcceptBatch; ++taken) {
            std::size_t length = peer.capacity();
            const asio::detail::socket_type fd = asio::detail::socket_ops::accept(
                listener.native_handle(), static_cast<asio::detail::socket_addr_type*>(peer.data()), &length, ec);
            // Nothing more waiting, or a failure that the next accept above
            // meets and reports again.
            if (fd == asio::detail::invalid_socket) break;
            peer.resize(length);
            own = next_executor();
            std::optional<UnprovenPlace> place = place_for(peer, own);
            asio::ip::tcp::socket more(own);
            if (place) more.assign(peer.protocol(), fd, ec);
            if (!place || ec) {
                close_unserved(fd);
                ++refused;
                continue;
            }
            serve(std::move(more), peer, own, std::move(*place));
        }
        if (refused == taken) {
            // Only refusals: what comes next is most likely more of them, and
            // is taken in one go after a moment rather than one wake-up each.
            pause.expires_after(kRefusalPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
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
