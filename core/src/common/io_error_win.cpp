/*
 * Maps Windows system and Winsock error codes to ErrorKind, and turns a code's system message into
 * UTF-8 text with trailing white space removed.
 */
#include <windows.h>
#include <winsock2.h>

#include <string>

#include "common/io_error.hpp"
#include "common/wide_text.hpp"

namespace qorvex {

// Codes from GetLastError and from WSAGetLastError share one switch, and any code not listed
// becomes Other.
ErrorKind os_error_kind(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES: return ErrorKind::PermissionDenied;
        case WSAECONNREFUSED: return ErrorKind::ConnectionRefused;
        case WSAECONNRESET: return ErrorKind::ConnectionReset;
        case WSAECONNABORTED: return ErrorKind::ConnectionAborted;
        case WSAENOTCONN: return ErrorKind::NotConnected;
        case WSAEADDRINUSE: return ErrorKind::AddrInUse;
        case WSAEADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case WSAESHUTDOWN: return ErrorKind::BrokenPipe;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
        case WSAEWOULDBLOCK: return ErrorKind::WouldBlock;
        case ERROR_INVALID_PARAMETER:
        case WSAEINVAL: return ErrorKind::InvalidInput;
        case ERROR_TIMEOUT:
        case WSAETIMEDOUT: return ErrorKind::TimedOut;
        case WSAEINTR: return ErrorKind::Interrupted;
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_NOT_SUPPORTED: return ErrorKind::Unsupported;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer
    // through the buffer argument, hence the cast of &buffer; language 0 lets the system choose,
    // and IGNORE_INSERTS keeps placeholders such as %1 from being expanded with arguments that are
    // not there.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    // A length of zero means the lookup failed, and the text then stays empty instead of failing.
    if (length != 0 && buffer != nullptr) text = wide_to_utf8_lossy(std::wstring_view(buffer, length));
    // The buffer the system allocated must go back through LocalFree, and is freed even when
    // length came back zero.
    if (buffer != nullptr) LocalFree(buffer);
    // System messages end in a line break, which trimming drops.
    return trimmed_end(std::move(text));
}

}  // namespace qorvex
