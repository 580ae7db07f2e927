#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/settings.hpp"

namespace qorvex::config {

void restrict_settings_file(const std::filesystem::path& file) {
    // O_NOFOLLOW: the mode changed is that of the file in the data folder, never
    // that of whatever a link there points to.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // A file of another owner keeps its mode.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0600) != 0) (void)::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace qorvex::config
