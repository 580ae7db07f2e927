#include "platform/win/hook_warning.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace qorvex::platform {

std::string hresult_text(std::uint32_t win32_error) {
    const auto hr = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(win32_error));
    auto message = os_error_text(static_cast<int>(hr));
    // Not every system knows the HRESULT form; the Win32 code has the same text.
    if (message.empty()) message = os_error_text(static_cast<int>(win32_error));
    if (message.empty()) return fmt::format("0x{:08X}", hr);
    return fmt::format("{} (0x{:08X})", message, hr);
}

}  // namespace qorvex::platform
