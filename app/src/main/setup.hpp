#pragma once
// The program's set-up step, run once by the shell on the main thread after
// the window was created: data folder, log file, the tablet service's start,
// the tray icon, and "--hidden".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.hpp"
#include "main/runtime.hpp"
#include "shell/shell.hpp"

namespace velket {

inline constexpr std::string_view kLogFileName = "velket.log";
// A log file larger than this is deleted at start.
inline constexpr std::uintmax_t kLogSizeLimit = 1'000'000;

// Deletes the log file when it is larger than kLogSizeLimit, a read-only one
// included. Every failure is ignored.
void rotate_log_file(const std::filesystem::path& path);

// The text the status page shows when the service did not start.
std::string startup_error_text(const qorvex::IoError& error, std::uint16_t port);

// The port settings.json names (the default when it cannot be read), for the
// "address in use" text.
std::uint16_t configured_port(const std::filesystem::path& data_dir);

std::expected<void, std::string> setup(shell::Shell& shell, Runtime& runtime);

}  // namespace velket
