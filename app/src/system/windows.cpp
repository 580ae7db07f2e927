// Windows: the game platform on the Windows API; the log file opened so that
// other programs may read, write and delete it while it is open.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "common/win_handle.hpp"
#include "platform/win/win_platform.hpp"
#include "system/system.hpp"

namespace velket {

std::shared_ptr<qorvex::platform::Platform> make_game_platform() {
    return std::make_shared<qorvex::platform::WinPlatform>();
}

qorvex::IoResult<std::FILE*> open_log_file(const std::filesystem::path& path) {
    qorvex::WinHandle handle(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return std::unexpected(qorvex::IoError::from_os(static_cast<int>(GetLastError())));
    // FILE_APPEND_DATA alone: every write lands at the file's current end.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_APPEND | _O_BINARY);
    if (fd == -1) return std::unexpected(qorvex::IoError::from_os(ERROR_INVALID_HANDLE));
    handle.release();
    std::FILE* file = _fdopen(fd, "ab");
    if (file == nullptr) {
        _close(fd);
        return std::unexpected(qorvex::IoError::from_os(ERROR_INVALID_HANDLE));
    }
    // No buffer of ours: every line is one write at the file's end.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace velket
