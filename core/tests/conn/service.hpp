#pragma once
// The service's listener in-process for the connection tests: a test state,
// a runtime of two workers, and the accept loop on 127.0.0.1 (or the address
// given) at a port of the system's choice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "presser/presser.hpp"
#include "server/tablet_conn.hpp"
#include "support/test_state.hpp"

namespace qorvex::conn_test {

struct ServiceOptions {
    config::Settings settings{};
    // Where the listener is bound (a test's own network namespace may need another).
    std::string address = "127.0.0.1";
    server::TabletDeadlines deadlines{std::chrono::seconds(5), std::chrono::seconds(5)};
    server::UnprovenLimits limits{};
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();

    server::ServerState& state() { return *test_.state; }
    std::shared_ptr<server::ServerState> shared_state() { return test_.state; }
    platform::RecordingPlatform& platform() { return *test_.platform; }
    std::uint16_t port() const { return port_; }
    // The 32 bytes of the pairing key.
    std::vector<std::uint8_t> key() const;
    const std::string& id() const;

    // The next presser command, waiting at most `timeout`.
    std::optional<presser::PresserCommand> next_command(std::chrono::milliseconds timeout);

    // The server log lines so far.
    std::vector<std::string> lines() const { return capture_.lines("qorvex_core::server"); }
    // Waits until a log line equal to `line` shows up.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until pred holds (checked every few milliseconds).
    static bool eventually(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    log::Capture capture_;
    test::TestState test_;
    Runtime runtime_{2};
    std::uint16_t port_ = 0;
};

}  // namespace qorvex::conn_test
