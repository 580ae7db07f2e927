#pragma once
// File access for the data folder. The identity files hold secrets (the
// pairing key, the certificate's private key), so on POSIX they are made
// 0600 and the folder 0700, and on Windows both get a protected DACL that
// lets only the current user in; every file is written in place, without a
// temporary file. One version per system: identity_files_posix.cpp and
// identity_files_win.cpp.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/io_error.hpp"

namespace qorvex::lib {

// The whole contents of a file that holds a secret; a folder of that name is
// an error. A file found open to others (copied in, restored from a backup)
// is narrowed to its owner first, as writing it would.
IoResult<std::vector<std::uint8_t>> read_private_file(const std::filesystem::path& path);

// Creates the file or cuts it to nothing, then writes `bytes` whole. The file
// is readable and writable by its owner only, also when it existed before
// with a wider mode.
IoResult<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates the folder and every missing parent, each new one 0700 (on Windows
// with the owner-only DACL). An existing folder is fine; the folder itself,
// new or not, is narrowed to its owner, while parents that were already
// there are left as they are.
IoResult<void> create_data_dir(const std::filesystem::path& path);

}  // namespace qorvex::lib
