#include "server/ticker.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "binds/binds_cache.hpp"
#include "binds/game_folder.hpp"
#include "common/blocking.hpp"
#include "host/pc_name.hpp"
#include "presser/presser.hpp"

namespace qorvex::server {

std::string folder_name(const std::filesystem::path& folder) {
    const auto name = binds::last_component(folder);
    return name ? host::display_path(*name) : std::string();
}

asio::awaitable<bool> probe_local_port(std::uint16_t port, Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    auto first = co_await (socket.async_connect(target, no_throw) || timer.async_wait(no_throw));
    const bool connected = first.index() == 0 && !std::get<0>(std::get<0>(first));
    std::error_code ignored;
    socket.close(ignored);
    co_return connected;
}

namespace {

// The game's process; none when the lookup failed.
asio::awaitable<std::optional<platform::GameProcess>> look_up_game(std::shared_ptr<platform::Platform> platform) {
    if (!platform->game_process_blocks()) {
        // Nothing to keep off the runtime's threads, and a hand-over to the
        // blocking pool and back would wake two threads every cycle.
        try {
            co_return platform->game_process();
        } catch (...) {
            co_return std::nullopt;
        }
    }
    // Walking the process list may block; keep it off the runtime's threads.
    // The lookup is built apart from the co_await: g++ 12 destroys a
    // capturing lambda that is a temporary of a co_await expression twice.
    auto lookup = run_blocking([platform = std::move(platform)] { return platform->game_process(); });
    auto found = co_await std::move(lookup);
    co_return found ? std::move(*found) : std::nullopt;
}

}  // namespace

StatusTicker::StatusTicker(std::shared_ptr<ServerState> state, TickerTiming timing)
    : state_(std::move(state)), timing_(timing) {}

asio::awaitable<void> StatusTicker::cycle() {
    game_ = co_await look_up_game(state_->platform);

    {
        std::lock_guard lock(state_->game_mutex);
        state_->game = game_;
    }

    const std::size_t tablets = state_->tablet_count();

    if (!game_) {
        service_ = false;
        folder_.reset();
    } else {
        // Nobody reads the service flag without a tablet, so the port is
        // left alone then; the flag keeps its last value meanwhile.
        if (tablets > 0 && ticks_ % kProbeEvery == 0) {
            service_ = co_await probe_local_port(state_->settings.game_port, timing_.probe_limit);
        }
        folder_ = binds::game_folder_from_exe(game_->path);
    }

    std::string binds_text;
    {
        std::lock_guard lock(state_->binds_mutex);
        (void)binds::read_actionmaps(state_->binds, folder_);
        if (state_->binds.folder) binds_text = folder_name(*state_->binds.folder);
    }

    Status next;
    next.game = !game_ ? "closed" : game_->focused ? "focused" : "running";
    next.service = service_;
    next.binds = std::move(binds_text);
    next.held = presser::active_holds(state_->presser);
    state_->status.send_if_changed(std::move(next));

    ++ticks_;
}

asio::awaitable<void> run_status_ticker(std::shared_ptr<ServerState> state, TickerTiming timing) {
    StatusTicker ticker(std::move(state), timing);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await ticker.cycle();
        timer.expires_after(timing.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void spawn_status_ticker(const asio::any_io_executor& ex, std::shared_ptr<ServerState> state) {
    asio::co_spawn(ex, run_status_ticker(std::move(state)), asio::detached);
}

}  // namespace qorvex::server
