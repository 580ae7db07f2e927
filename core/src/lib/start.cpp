#include "lib/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "config/settings.hpp"
#include "lib/identity.hpp"
#include "lib/identity_files.hpp"
#include "lib/listener_socket.hpp"
#include "presser/presser.hpp"
#include "server/connection.hpp"
#include "server/pip_reporter.hpp"
#include "server/socket_options.hpp"
#include "server/ticker.hpp"
#include "tls/tls_config.hpp"

namespace qorvex::lib {

using tls::build_tls_config;
using tls::TlsConfig;

namespace {

inline constexpr int kListenBacklog = 128;

// One IPv4 socket on all interfaces. Opened and bound by hand: a port held by
// another program must make the start fail instead of being shared, so address
// reuse is only what allow_bind_past_time_wait allows on this system, and the
// socket is not handed down to child processes (prepare_listener_socket).
IoResult<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    asio::ip::tcp::acceptor listener(ex);
    std::error_code ec;
    auto fail_with = [&](IoError error) -> IoResult<asio::ip::tcp::acceptor> {
        std::error_code ignored;
        listener.close(ignored);
        return std::unexpected(std::move(error));
    };
    auto fail = [&](const std::error_code& error) { return fail_with(IoError::from_error_code(error)); };
    if (listener.open(asio::ip::tcp::v4(), ec); ec) return fail(ec);
    if (auto prepared = prepare_listener_socket(listener.native_handle()); !prepared)
        return fail_with(prepared.error());
    if (listener.non_blocking(true, ec); ec) return fail(ec);
    if (ec = server::allow_bind_past_time_wait(listener); ec) return fail(ec);
    if (listener.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec); ec) {
        return fail_with(listener_bind_error(ec, port));
    }
    if (listener.listen(kListenBacklog, ec); ec) return fail(ec);
    return listener;
}

}  // namespace

asio::awaitable<IoResult<server::Core>> start_core(std::filesystem::path data_dir,
                                                   std::shared_ptr<platform::Platform> platform) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    if (auto made = create_data_dir(data_dir); !made) co_return std::unexpected(made.error());

    config::Settings settings = config::load_settings(data_dir);

    IoResult<Identity> identity = load_identity(data_dir);
    if (!identity) co_return std::unexpected(identity.error());

    IoResult<asio::ip::tcp::acceptor> listener = bind_listener(ex, settings.port);
    if (!listener) co_return std::unexpected(listener.error());

    std::error_code ec;
    const asio::ip::tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    const std::uint16_t port = local.port();

    IoResult<TlsConfig> tls = build_tls_config(*identity);
    if (!tls) co_return std::unexpected(tls.error());

    IoResult<presser::Presser> presser = presser::spawn_presser(platform);
    if (!presser) {
        // Without the presser no key would ever be let go: stop here.
        std::fprintf(stderr, "presser thread starts: %s\n", presser.error().text.c_str());
        std::abort();
    }

    // The shared record makes the status watch and both broadcasts itself,
    // with no receivers yet.
    auto state = std::make_shared<server::ServerState>(std::move(settings), std::move(*identity), std::move(platform),
                                                       std::move(*presser), std::move(*tls));

    log::get("qorvex_core::server")->info("listening on port {}", port);

    asio::co_spawn(ex, server::accept_loop(state, std::move(*listener)), asio::detached);
    server::spawn_status_ticker(ex, state);

    // The keyboard hook and the "pip-watch" reporter; gives up silently when
    // the keyboard cannot be watched.
    if (state->settings.watch_pips) server::spawn_pip_reporter(state);

    co_return server::Core{state, std::make_shared<const std::filesystem::path>(std::move(data_dir)), port};
}

}  // namespace qorvex::lib
