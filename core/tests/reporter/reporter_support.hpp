#pragma once
// Shared by the reporter tests: keys by their game names, readable PipBinds,
// and the player's keybind file under a game folder.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "binds/game_folder.hpp"
#include "keys/key_names.hpp"
#include "keys/print_keys.hpp"
#include "server/pip_reporter.hpp"

namespace qorvex::server {

inline void PrintTo(const PipBind& bind, std::ostream* out) {
    *out << "{" << bind.action << " trigger " << int(bind.trigger) << " key " << keys::debug_text(bind.key)
         << " mods [";
    for (const auto& key : bind.mods) *out << keys::debug_text(key) << ";";
    *out << "]}";
}

}  // namespace qorvex::server

namespace qorvex::test {

inline keys::InputKey key(std::string_view name) { return keys::key_from_name(name).value(); }

// An actionmaps.xml that rebinds each action to its input ("kb1_ " clears it).
inline std::string actionmaps(std::initializer_list<std::pair<std::string_view, std::string_view>> binds) {
    std::string xml = "<ActionMaps><actionmap name=\"spaceship_power\">";
    for (auto [action, input] : binds) {
        xml += "<action name=\"" + std::string(action) + "\"><rebind input=\"" + std::string(input) + "\"/></action>";
    }
    return xml + "</actionmap></ActionMaps>";
}

inline void write_keybind_file(const std::filesystem::path& game_folder, const std::string& xml) {
    const auto path = binds::keybind_file_path(game_folder);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << xml;
}

inline std::filesystem::path game_exe(const std::filesystem::path& game_folder) {
    return game_folder / "Bin64" / "StarCitizen.exe";
}

}  // namespace qorvex::test
