#pragma once
// UTF-16 at the boundary to Windows (wide paths, the wide environment, the
// system's messages) and UTF-8 inside.

#include <optional>
#include <string>
#include <string_view>

namespace qorvex {

// UTF-16 to UTF-8, a lone surrogate becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// The same for wide text (UTF-16 units in wchar_t, as Windows gives them).
std::string wide_to_utf8_lossy(std::wstring_view text);

// UTF-16 to UTF-8; none when the text holds a lone surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// UTF-8 to wide text for Windows calls; a byte that starts no valid sequence
// becomes U+FFFD.
std::wstring utf8_to_wide(std::string_view text);

}  // namespace qorvex
