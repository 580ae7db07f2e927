#pragma once
// The player's keybinds kept between refreshes. The file is re-read only when
// the game folder or the file's last-write time changes, so a refresh every
// second costs one metadata query. The owner keeps the cache behind a mutex
// and holds it across read_actionmaps and the use of the returned map.

#include <filesystem>
#include <optional>

#include "binds/actionmaps.hpp"

namespace qorvex::binds {

struct BindsCache {
    // The game folder given to the last refresh.
    std::optional<std::filesystem::path> folder;
    // The keybind file's last-write time at the last check; none when its
    // metadata could not be read, and cleared whenever the folder changes.
    std::optional<std::filesystem::file_time_type> modified;
    // The binds read at the last re-read.
    BindsMap map;
};

// Refreshes the cache for the game folder (none: the game is not running) and
// returns its map. A new folder empties the map at once. The file is read
// again when its time differs from the one last seen; each re-read replaces
// the map whole and logs "binds: N changed actions from PATH". A missing or
// unreadable file gives an empty map; nothing throws.
const BindsMap& read_actionmaps(BindsCache& cache, const std::optional<std::filesystem::path>& folder);

}  // namespace qorvex::binds
