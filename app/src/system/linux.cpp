// Linux: no game here, so the stand-in platform; the log file through stdio.
#include <cerrno>

#include "platform/no_game_platform.hpp"
#include "system/system.hpp"

namespace velket {

std::shared_ptr<qorvex::platform::Platform> make_game_platform() {
    return std::make_shared<qorvex::platform::NoGamePlatform>();
}

qorvex::IoResult<std::FILE*> open_log_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return std::unexpected(qorvex::IoError::from_os(errno));
    // No buffer of ours: every line is one write at the file's end.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace velket
