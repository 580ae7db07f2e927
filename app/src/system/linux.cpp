// Linux: no game here, so the stand-in platform; the log file through stdio,
// readable by its owner only (it holds peer addresses and device names).
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/no_game_platform.hpp"
#include "system/system.hpp"

namespace velket {

std::shared_ptr<qorvex::platform::Platform> make_game_platform() {
    return std::make_shared<qorvex::platform::NoGamePlatform>();
}

qorvex::IoResult<std::FILE*> open_log_file(const std::filesystem::path& path) {
    // A link in the log's place is not followed: whatever it points to would
    // get our lines and have its mode narrowed. It fails with ELOOP.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(qorvex::IoError::from_os(errno));
    // A file left by an older version with a wider mode is narrowed as well;
    // one of another owner keeps its mode.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~0600) != 0) (void)::fchmod(fd, 0600);
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(qorvex::IoError::from_os(error));
    }
    // No buffer of ours: every line is one write at the file's end.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace velket
