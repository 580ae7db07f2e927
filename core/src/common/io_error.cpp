/*
 * Turns OS error numbers and asio or standard error codes into an IoError that carries an
 * ErrorKind and a readable message. from_error_code chooses the path by category: system-category
 * codes go to from_os, generic-category codes to from_errno, TLS truncation and end of file become
 * UnexpectedEof, and anything else becomes Other.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace qorvex {

// Strips trailing spaces, tabs and line breaks so that a library message sits cleanly inside the
// formatted text; an empty or all-blank string comes back empty.
std::string trimmed_end(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// Both EACCES and EPERM give PermissionDenied, and both ENOSYS and EOPNOTSUPP give Unsupported;
// any errno not listed maps to Other.
ErrorKind error_kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTCONN: return ErrorKind::NotConnected;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

IoError IoError::from_os(int code) {
    return IoError(os_error_kind(code), fmt::format("{} (os error {})", os_error_text(code), code));
}

IoError IoError::from_errno(int code) {
    std::error_code ec(code, std::generic_category());
    // The message keeps the number, for example "<text> (os error 13)", so the raw errno survives
    // the mapping to a kind.
    return IoError(error_kind_from_errno(code), fmt::format("{} (os error {})", trimmed_end(ec.message()), code));
}

IoError IoError::from_error_code(const std::error_code& ec) {
    // asio reports socket errors in a system category of its own.
    if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
        return from_os(ec.value());
    }
    if (ec.category() == std::generic_category()) return from_errno(ec.value());
    // Only codes outside the system and generic categories reach this point.
    if (ec == asio::ssl::error::stream_truncated) {
        return IoError(ErrorKind::UnexpectedEof, std::string(kTlsTruncatedText));
    }
    if (ec == asio::error::eof) {
        return IoError(ErrorKind::UnexpectedEof, "unexpected end of file");
    }
    // The fallback keeps the code's own message, trimmed, but no number.
    return IoError(ErrorKind::Other, trimmed_end(ec.message()));
}

}  // namespace qorvex
