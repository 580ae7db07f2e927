#pragma once
// Where the game keeps the player's keybinds: the game folder is two levels
// above the executable (<game folder>\Bin64\StarCitizen.exe), and the
// keybind file sits below it in user\client\0\Profiles\default.

#include <filesystem>
#include <optional>

namespace qorvex::binds {

// The game folder of the game's executable, or none when the executable does
// not sit directly in a folder named "bin64" (in any ASCII case) or that
// folder has no parent. The path is a Windows path: "\" and "/" both separate
// components here on every system the program is built for.
std::optional<std::filesystem::path> game_folder_from_exe(const std::filesystem::path& exe);

// The last component of a Windows path ("LIVE" of "C:\Games\LIVE\"), none for
// an empty path, a drive or a root.
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path);

// <folder>/user/client/0/Profiles/default/actionmaps.xml, joined with this
// system's separator.
std::filesystem::path keybind_file_path(const std::filesystem::path& folder);

}  // namespace qorvex::binds
