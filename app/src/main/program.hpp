#pragma once
// The program's entry, apart from the system's own main(): registers the
// handlers with the shell, describes the window and runs the event loop.

#include "main/runtime.hpp"
#include "shell/shell.hpp"

namespace velket {

inline constexpr std::string_view kAppIdentifier = "org.drevmoor.velket";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The shell's configuration: the window "main" and the page's policy.
shell::Config shell_config();

// Registers the second-start guard, the set-up hook, the window-event and the
// command handlers, then runs the shell. Answers the process's exit status;
// when the shell cannot be built, writes "Drevmoor Velket failed to start: …"
// to standard error and answers 1.
int run_program(shell::Shell& shell, Runtime& runtime);

}  // namespace velket
