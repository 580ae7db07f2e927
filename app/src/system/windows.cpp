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
    // A reparse point (a symbolic link, a junction) in the log's place is
    // opened as itself, not followed, and then refused: whatever it points to
    // would get our lines.
    qorvex::WinHandle handle(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return std::unexpected(qorvex::IoError::from_os(static_cast<int>(GetLastError())));
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &info, sizeof info)) {
        return std::unexpected(qorvex::IoError::from_os(static_cast<int>(GetLastError())));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // ERROR_STOPPED_ON_SYMLINK, which mingw's headers do not define.
        constexpr int kStoppedOnSymlink = 681;
        return std::unexpected(qorvex::IoError::from_os(kStoppedOnSymlink));
    }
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
