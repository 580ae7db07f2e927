#pragma once
// A ServerState for tests: a temporary data folder with a real identity and
// TLS configuration, a RecordingPlatform, and a presser that either runs on
// its own thread or whose command channel the test reads itself.

#include <memory>
#include <optional>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "config/settings.hpp"
#include "platform/recording_platform.hpp"
#include "presser/presser.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::test {

struct TestStateOptions {
    config::Settings settings{};
    Clock* clock = &real_clock();
    // Run presser_loop on a thread of its own; otherwise the test holds the
    // receiving side of the command channel in `presser_rx`.
    bool run_presser = false;
};

struct TestState {
    std::unique_ptr<TempDir> dir;
    std::shared_ptr<platform::RecordingPlatform> platform;
    std::shared_ptr<server::ServerState> state;
    std::optional<Receiver<presser::PresserCommand>> presser_rx;
};

TestState make_test_state(TestStateOptions options = {});

}  // namespace qorvex::test
