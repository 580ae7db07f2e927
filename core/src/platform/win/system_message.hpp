#pragma once
// The system's own words for an error code, as UTF-8.

#include <cstdint>
#include <string>

namespace qorvex::platform {

// FormatMessageW's text for a Win32 error code or an HRESULT, trailing white
// space removed; empty when the system has none.
std::string system_message(std::uint32_t code);

// A Win32 error (GetLastError) as the HRESULT that HRESULT_FROM_WIN32 makes
// of it, with the system's text: "Access is denied. (0x80070005)".
std::string hresult_text(std::uint32_t win32_error);

}  // namespace qorvex::platform
