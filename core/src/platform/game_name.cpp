/*
 * Checks whether a path's last component is the game's executable name, ignoring ASCII case; a
 * path with no last component gives false.
 */
#include "platform/game_name.hpp"

#include "binds/game_folder.hpp"

namespace qorvex::platform {

bool is_game_exe_path(const std::filesystem::path& path) {
    auto name = binds::last_component(path);
    if (!name) return false;
    return is_game_exe_name(std::basic_string_view<std::filesystem::path::value_type>(name->native()));
}

}  // namespace qorvex::platform
