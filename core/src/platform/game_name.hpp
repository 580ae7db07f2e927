#pragma once
// How the game's process is recognised: by the file name of its executable,
// "StarCitizen.exe", with ASCII letters in any case and nothing added.

#include <filesystem>
#include <string_view>

#include "common/ascii.hpp"

namespace qorvex::platform {

// The name the game's path falls back to when its full path cannot be read.
inline constexpr std::string_view kGameExeName = "StarCitizen.exe";

// Whether an executable's file name (no folder) is the game's.
template <typename Char>
constexpr bool is_game_exe_name(std::basic_string_view<Char> name) {
    return equals_ascii_nocase(name, "starcitizen.exe");
}

// Whether the last component of a Windows path is the game's executable.
bool is_game_exe_path(const std::filesystem::path& path);

}  // namespace qorvex::platform
