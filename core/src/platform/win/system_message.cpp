#include "platform/win/system_message.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace qorvex::platform {

namespace {

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string to_utf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = to_utf8(buffer, static_cast<int>(length));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

std::string hresult_text(std::uint32_t win32_error) {
    auto hr = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(win32_error));
    auto message = system_message(hr);
    // Not every system knows the HRESULT form; the Win32 code has the same text.
    if (message.empty()) message = system_message(win32_error);
    if (message.empty()) return fmt::format("0x{:08X}", hr);
    return fmt::format("{} (0x{:08X})", message, hr);
}

}  // namespace qorvex::platform
