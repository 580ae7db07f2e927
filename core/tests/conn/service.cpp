/*
 * Runs the service's accept loop in-process on a two-worker runtime over a fresh test state. The
 * constructor binds at port 0 and spawns the loop with the given deadlines and limits. Tests then
 * reach the service through the shared state, the presser channel and the captured server log. The
 * destructor first wakes keys connections so they let go of the state before the runtime is torn
 * down.
 */
#include "conn/service.hpp"

#include <algorithm>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "server/listener.hpp"

namespace qorvex::conn_test {

// Members are destroyed in reverse order: runtime_, then test_, then capture_. So the log capture
// outlives every worker that might still log.
Service::Service(ServiceOptions options) : test_(test::make_test_state({.settings = options.settings})) {
    asio::ip::tcp::acceptor listener(runtime_.executor(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address(options.address), 0));
    // The port is read before the acceptor is moved into the accept loop. Port 0 means the system
    // picked it.
    port_ = listener.local_endpoint().port();
    asio::co_spawn(runtime_.executor(),
                   server::accept_loop_with(test_.state, std::move(listener), options.deadlines, options.limits),
                   asio::detached);
}

Service::~Service() {
    // A keys connection waits on the state's channels while it holds the
    // state: end them all first, or the two would keep each other alive.
    test_.state->pairing_changed.send({});
    // Waits at most 2 s and ignores the outcome, so destruction goes on even if a tablet is still
    // registered.
    eventually([this] { return test_.state->tablet_count() == 0; }, std::chrono::seconds(2));
    // The runtime stops and joins its workers as it goes.
}

std::vector<std::uint8_t> Service::key() const {
    return {test_.state->identity.key.begin(), test_.state->identity.key.end()};
}

const std::string& Service::id() const { return test_.state->identity.id; }

std::optional<presser::PresserCommand> Service::next_command(std::chrono::milliseconds timeout) {
    // An empty result means no command arrived before now + timeout.
    auto got = test_.presser_rx->receive_until(std::chrono::steady_clock::now() + timeout);
    if (!got) return std::nullopt;
    return std::move(*got);
}

// pred is checked at least once, even with a zero timeout, and then every 5 ms. For a 20 ms
// timeout that is about five checks before the result is false.
bool Service::eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Service::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            // Each poll takes a fresh copy of all server lines, so lines logged between polls are
            // seen.
            auto all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        },
        timeout);
}

}  // namespace qorvex::conn_test
