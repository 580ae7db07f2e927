#pragma once
// What differs between systems, chosen once per build (system/<os>.cpp).

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/io_error.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace velket {

// The desktop window shell of this system, given the program's command line.
std::unique_ptr<shell::Shell> make_shell(int argc, char** argv);

// The game platform of this system, made once by the set-up step.
std::shared_ptr<qorvex::platform::Platform> make_game_platform();

// Opens the log file for appending (created when missing), unbuffered, so
// that other processes may read, write and delete it while it is open. A
// symbolic link (on Windows any reparse point) in its place is an error.
qorvex::IoResult<std::FILE*> open_log_file(const std::filesystem::path& path);

}  // namespace velket
