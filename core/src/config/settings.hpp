#pragma once
// The service's settings, read once at start from settings.json in the data
// folder. The file is strict JSON: an object (or an array of at most four
// elements, in field order) of the keys below, each at most once, with ports
// as plain integers 0..65535. A file that cannot be read is replaced by the
// defaults; a file that can be read but breaks a rule is left alone and the
// defaults are used for every field.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex::config {

struct Settings {
    std::uint16_t port = 2943;       // TLS listener on all IPv4 interfaces; 0: any free port
    std::uint16_t game_port = 2942;  // the game's local service on 127.0.0.1
    std::string name;                // PC name shown to tablets; empty: the computer's own name
    bool watch_pips = true;          // whether the key-watch reporter runs

    bool operator==(const Settings&) const = default;
};

// The file that the program writes: the defaults, pretty-printed, six lines,
// no line feed after the closing brace.
std::string_view default_settings_text();

// The settings that `text` gives, or nullopt when it breaks any rule.
std::optional<Settings> parse_settings(std::string_view text);

// Reads <data_dir>/settings.json. Never fails and logs nothing: an unreadable
// file (missing, a folder, not UTF-8) is overwritten with the defaults, the
// write's outcome ignored; an invalid one is left untouched. Either way the
// defaults are used. A file that was read is narrowed to its owner, as the
// program's other files are.
Settings load_settings(const std::filesystem::path& data_dir);

// The settings that <data_dir>/settings.json gives, read as load_settings reads
// it but without writing anything: the defaults when it is unreadable or invalid.
Settings peek_settings(const std::filesystem::path& data_dir);

// Narrows an existing settings file to its owner when it allows more: 0600 on
// POSIX, the owner-only access list on Windows. Best effort and silent; a
// link in its place is not followed, so whatever it points to keeps its
// mode. One version per system: settings_posix.cpp and settings_win.cpp.
void restrict_settings_file(const std::filesystem::path& file);

}  // namespace qorvex::config
