#pragma once
// This PC's name as tablets are shown it, and paths as display text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex::host {

// Reads one environment variable as raw bytes; empty when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. On POSIX systems the bytes that getenv gives; on
// Windows the wide environment as UTF-8, and none for a value that is no
// valid UTF-16, so that pc_name passes on to the next variable (getenv would
// answer in the ANSI code page). One version per system, env_posix.cpp and
// env_win.cpp.
std::optional<std::string> process_env(const char* name);

// The PC's name for tablets: COMPUTERNAME, else HOSTNAME, each taken only when
// it is valid UTF-8 and not empty once Unicode white space is trimmed from both
// ends; else "PC". Never empty.
std::string pc_name(const EnvLookup& env = process_env);

// The name shown to tablets: the configured name exactly as written (not
// trimmed) when it is not empty, else pc_name().
std::string view_name(std::string_view configured, const EnvLookup& env = process_env);

// A path as text for display, with U+FFFD for anything that is no valid
// UTF-8 (POSIX bytes) or UTF-16 (Windows wide characters).
std::string display_path(const std::filesystem::path& path);

}  // namespace qorvex::host
