#include <windows.h>

#include "config/settings.hpp"
#include "lib/identity_files.hpp"

namespace qorvex::config {

void restrict_settings_file(const std::filesystem::path& file) {
    // As the identity files: reading it as a private file puts the owner-only
    // access list on it. A reparse point is left alone, so that whatever it
    // points to keeps its list.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return;
    (void)lib::read_private_file(file);
}

}  // namespace qorvex::config
