/*
 * Registers the program's handlers with the shell and runs it. run_program connects four callbacks
 * that forward to the free functions in setup and tray, then passes shell_config's description to
 * shell.run. shell.run blocks in the event loop, and every callback fires from inside it.
 */
#include "main/program.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "main/commands.hpp"
#include "main/setup.hpp"
#include "main/tray.hpp"

namespace velket {

shell::Config shell_config() {
    shell::Config config;
    config.identifier = std::string(kAppIdentifier);
    config.version = "0.2.0";
    config.content_security_policy = std::string(kContentSecurityPolicy);
    config.window = shell::WindowConfig{
        .label = std::string(kMainWindow),
        .page = "index.html",
        .title = "Drevmoor Velket",
        .width = 440,
        .height = 720,
        .min_width = 380,
        .min_height = 560,
        .centered = true,
    };
    return config;
}

int run_program(shell::Shell& shell, Runtime& runtime) {
    // The lambdas capture shell and runtime by reference. Both are main's locals that outlive run,
    // which is the only place the callbacks are called.
    shell.on_second_instance(
        [&shell](std::vector<std::string> args, std::string cwd) { on_second_instance(shell, args, cwd); });
    shell.on_setup([&shell, &runtime] { return setup(shell, runtime); });
    shell.on_window_event([](shell::Window& window, shell::WindowEvent& event) { on_window_event(window, event); });
    shell.on_command([&shell](std::string_view name) { return dispatch_command(shell, name); });

    // A run that fails before the loop, such as one with an identifier GLib rejects, gives error
    // text. Otherwise the loop's exit status is passed on unchanged.
    auto status = shell.run(shell_config());
    if (!status) {
        fmt::print(stderr, "Drevmoor Velket failed to start: {}\n", status.error());
        return 1;
    }
    return *status;
}

}  // namespace velket
