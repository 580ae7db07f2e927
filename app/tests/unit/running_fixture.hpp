#pragma once
// A service state without a listener, kept as Running::Up in a recording
// shell; the test reads the presser's commands itself.

#include <memory>

#include "main/running.hpp"
#include "support/recording_shell.hpp"
#include "support/test_state.hpp"

namespace velket::test {

struct UpShell {
    qorvex::test::TestState service = qorvex::test::make_test_state();
    RecordingShell shell;

    UpShell() {
        auto running = std::make_shared<Running>();
        running->value = Running::Up{qorvex::server::Core{
            service.state, std::make_shared<const std::filesystem::path>(service.dir->path()), 2943}};
        shell.store_running(running);
    }

    // Whether a ReleaseAll is the next command queued for the presser.
    bool release_all_queued() {
        auto command = service.presser_rx->try_receive();
        return command && std::holds_alternative<qorvex::presser::PresserCommand::ReleaseAll>(command->value);
    }
    bool nothing_queued() { return !service.presser_rx->try_receive().has_value(); }
};

inline std::shared_ptr<const Running> failed_running(std::string text) {
    auto running = std::make_shared<Running>();
    running->value = Running::Failed{std::move(text)};
    return running;
}

}  // namespace velket::test
