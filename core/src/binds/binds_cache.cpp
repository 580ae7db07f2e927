/*
 * Reads the player's keybind file through a cache, so that the file is parsed again only when the
 * game folder or the file's last-write time changes. read_actionmaps empties the cache when the
 * folder changes. It then compares the file's current time with the one stored and returns the
 * stored map when they match. On a difference it reads the whole file and hands the bytes to
 * parse_actionmaps.
 */
#include "binds/binds_cache.hpp"

#include <array>
#include <fstream>
#include <string>

#include "binds/game_folder.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"

namespace qorvex::binds {

namespace {

// Nothing throws out: istream::read turns a failed read into badbit.
IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(IoError(ErrorKind::NotFound, "cannot open " + path.string()));
    std::string content;
    std::array<char, 64 * 1024> chunk;
    // A read that hits the end fails, but gcount still holds the bytes it got, so the last partial
    // chunk is kept; e.g. a 70 KiB file gives 65536 bytes, then 6144, then a read with gcount 0
    // that ends the loop.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
        content.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    }
    // A folder opens but does not read; the end of the file alone is no error.
    if (file.bad()) return std::unexpected(IoError(ErrorKind::Other, "cannot read " + path.string()));
    return content;
}

}  // namespace

const BindsMap& read_actionmaps(BindsCache& cache, const std::optional<std::filesystem::path>& folder) {
    if (folder != cache.folder) {
        cache.folder = folder;
        cache.modified.reset();
        cache.map = BindsMap{};
    }
    if (!cache.folder) return cache.map;

    const auto path = keybind_file_path(*cache.folder);
    std::error_code error;
    std::optional<std::filesystem::file_time_type> modified = std::filesystem::last_write_time(path, error);
    // A file whose time cannot be read counts as none, which differs from any stored time and
    // forces a read that ends in an empty map.
    if (error) modified.reset();
    // After a folder change, none equals the cleared time, so an unreadable file returns the
    // emptied map without a read.
    if (modified == cache.modified) return cache.map;
    cache.modified = modified;

    auto content = read_whole_file(path);
    cache.map = content ? parse_actionmaps(*content) : BindsMap{};
    log::get("qorvex_core::binds")->info("binds: {} changed actions from {}", cache.map.size(), path.string());
    return cache.map;
}

}  // namespace qorvex::binds
