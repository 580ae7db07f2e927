#pragma once
// The end-to-end fixture: a fresh data folder, the harness running the
// service on it, and tablets that pair with what the service wrote there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "support/tablet_client.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::e2e {

// The label in front of every auth proof; the service has the same.
std::string_view auth_label();

struct ServiceOptions {
    // The game service's port; none leaves the default.
    std::optional<std::uint16_t> game_port;
    std::string name = "Rig";
    bool watch_pips = false;
    // The harness to run, as a program and the arguments before the data
    // folder (for example Wine and the Windows harness); empty runs the
    // Linux harness.
    std::vector<std::string> command;
};

// One frame from the service, parsed.
struct Frame {
    std::string line;
    nlohmann::json json;
    std::string tag() const;
};

class ServiceTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Writes settings.json (port 0 and the given options), starts the harness
    // and reads the pairing from the data folder. Fails the test on error.
    void start_service(const ServiceOptions& options = {});

    // TLS connection with the pinned certificate.
    std::unique_ptr<TabletClient> connect_tls();
    // TLS, hello and auth; for role "keys" also reads and checks "ready".
    // `extra` is sent in the same write as the auth line.
    std::unique_ptr<TabletClient> connect_as(std::string_view role, std::string_view device = "Tab",
                                             std::string_view extra = {});

    // Harness commands, checked.
    void focus(bool on);

    // The next frame; fails (and gives a frame with an empty line) when none.
    Frame next_frame(TabletClient& t, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The next frame with tag `tag`, skipping "status" and "saw" frames.
    Frame next_of(TabletClient& t, std::string_view tag,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The next n acks, skipping "status" and "saw"; each line must hold one
    // object and end with its LF.
    std::vector<Frame> read_acks(TabletClient& t, std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // The log lines that name this peer ("127.0.0.1:<port>: ...").
    std::vector<LogLine> peer_logs(const TabletClient& t) const;
    // The error line that the listener logs when the connection ends with an
    // error: "<peer>: <text>", other than the "connected" line.
    std::optional<LogLine> wait_peer_error(const TabletClient& t, std::chrono::milliseconds timeout) const;

    test::TempDir dir_;
    std::unique_ptr<HarnessProcess> harness_;
    std::uint16_t port_ = 0;
    Pairing pairing_;
};

}  // namespace qorvex::e2e
