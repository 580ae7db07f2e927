#pragma once
// Errors are values: every fallible I/O operation returns
// std::expected<T, IoError>. An error from the operating system reads as the
// system's message (trailing white space removed) followed by " (os error N)".

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qorvex {

enum class ErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
};

struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    IoError() = default;
    IoError(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

    // An error reported by the operating system, by the system's own code:
    // errno on POSIX systems, a GetLastError / WSAGetLastError code on Windows.
    static IoError from_os(int code);
    // An errno value (the C library's and std::generic_category's codes, the
    // same on every system).
    static IoError from_errno(int code);
    // An error code from the standard library or asio: system-category codes
    // read as operating-system errors, end of stream as UnexpectedEof, the rest
    // by their message.
    static IoError from_error_code(const std::error_code& ec);

    // The text shown or logged for this error.
    const std::string& message() const { return text; }
};

// The kind that an errno value stands for.
ErrorKind error_kind_from_errno(int code);

// The operating system's own codes (see IoError::from_os): their kind, and the
// system's message for them with trailing white space removed. One version
// per system, io_error_posix.cpp and io_error_win.cpp.
ErrorKind os_error_kind(int code);
std::string os_error_text(int code);

// The text without trailing spaces, tabs and line ends.
std::string trimmed_end(std::string s);

// The error of a TLS peer that dropped its TCP connection without the TLS
// close alert (kind UnexpectedEof).
inline constexpr std::string_view kTlsTruncatedText = "peer closed connection without sending TLS close_notify";

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace qorvex
