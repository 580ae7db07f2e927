#include "binds/game_folder.hpp"

#include <string_view>
#include <utility>

#include "common/ascii.hpp"

namespace qorvex::binds {

namespace {

// Works on the path's native characters (wide on Windows), so no conversion
// can fail or lose a character on the way.
using Char = std::filesystem::path::value_type;
using View = std::basic_string_view<Char>;

constexpr bool is_separator(Char c) { return c == Char('\\') || c == Char('/'); }

// The length of the part of a Windows path that has no parent: a drive
// ("C:") and the separators right after it, or leading separators.
std::size_t root_length(View path) {
    std::size_t n = 0;
    if (path.size() >= 2 && path[1] == Char(':') &&
        ((path[0] >= Char('A') && path[0] <= Char('Z')) || (path[0] >= Char('a') && path[0] <= Char('z')))) {
        n = 2;
    }
    while (n < path.size() && is_separator(path[n])) ++n;
    return n;
}

// Drops trailing separators and "." components, never into the root.
std::size_t trimmed_end(View path, std::size_t root, std::size_t end) {
    for (;;) {
        while (end > root && is_separator(path[end - 1])) --end;
        if (end > root && path[end - 1] == Char('.') && (end - 1 == root || is_separator(path[end - 2]))) {
            --end;
            continue;
        }
        return end;
    }
}

// Splits a path into its parent and its last component; none when it has no
// last component (empty, or only a root).
std::optional<std::pair<View, View>> split_last(View path) {
    const auto root = root_length(path);
    const auto end = trimmed_end(path, root, path.size());
    if (end <= root) return std::nullopt;
    auto start = end;
    while (start > root && !is_separator(path[start - 1])) --start;
    const auto parent_end = trimmed_end(path, root, start);
    return std::pair{path.substr(0, parent_end), path.substr(start, end - start)};
}

}  // namespace

std::optional<std::filesystem::path> game_folder_from_exe(const std::filesystem::path& exe) {
    const auto exe_parts = split_last(View(exe.native()));
    if (!exe_parts) return std::nullopt;
    const auto bin_parts = split_last(exe_parts->first);
    if (!bin_parts || !equals_ascii_nocase(bin_parts->second, "bin64")) return std::nullopt;
    // An empty parent ("Bin64\StarCitizen.exe") would make the keybind path
    // relative to whatever the working folder is; no game runs from there.
    if (bin_parts->first.empty()) return std::nullopt;
    return std::filesystem::path(std::filesystem::path::string_type(bin_parts->first));
}

std::optional<std::filesystem::path> last_component(const std::filesystem::path& path) {
    const auto parts = split_last(View(path.native()));
    if (!parts) return std::nullopt;
    return std::filesystem::path(std::filesystem::path::string_type(parts->second));
}

std::filesystem::path keybind_file_path(const std::filesystem::path& folder) {
    return folder / "user" / "client" / "0" / "Profiles" / "default" / "actionmaps.xml";
}

}  // namespace qorvex::binds
