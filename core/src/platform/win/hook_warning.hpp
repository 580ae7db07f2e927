#pragma once
// The system's description of a Win32 error in the form the keyboard hook's
// warning shows it: the error as an HRESULT (HRESULT_FROM_WIN32), with the
// system's message for it.

#include <cstdint>
#include <string>

namespace qorvex::platform {

// "Access is denied. (0x80070005)" for ERROR_ACCESS_DENIED.
std::string hresult_text(std::uint32_t win32_error);

}  // namespace qorvex::platform
