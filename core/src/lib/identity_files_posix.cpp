#include "lib/identity_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorvex::lib {

namespace {

// Closes the descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Closes now, so that a failed close (a late write error) can be reported.
    int release_and_close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Narrows an open file that holds a secret to 0600 when it allows anything
// beyond the owner's reading and writing. Best effort: a file of another
// owner keeps its mode. On Windows the data folder's access list decides;
// nothing is changed.
void restrict_to_owner([[maybe_unused]] int fd) {
#ifndef _WIN32
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~0600) != 0) (void)::fchmod(fd, 0600);
#endif
}

}  // namespace

IoResult<std::vector<std::uint8_t>> read_private_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(IoError::from_os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
    restrict_to_owner(fd.get());

    std::vector<std::uint8_t> bytes;
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_os(errno));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

IoResult<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(IoError::from_os(errno));
    // The creation mode does not reach a file that was already there; a file
    // of another owner keeps its mode but is still written.
    restrict_to_owner(fd.get());

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_os(errno));
        }
        if (n == 0) return std::unexpected(IoError(ErrorKind::WriteZero, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    if (fd.release_and_close() != 0 && errno != EINTR) return std::unexpected(IoError::from_os(errno));
    return {};
}

IoResult<void> create_data_dir(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(IoError::from_os(ENOENT));
    std::filesystem::path so_far;
    for (const auto& part : path) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(IoError::from_os(errno));
    }
    // The last step may have met a file of that name.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(ENOTDIR));
    // A folder that was already there (made by an older version, or with a
    // wide umask) is narrowed too: the log holds peer addresses and names.
    // Best effort: a folder of another owner keeps its mode.
    if ((st.st_mode & 07777 & ~0700) != 0) (void)::chmod(path.c_str(), 0700);
    return {};
}

}  // namespace qorvex::lib
