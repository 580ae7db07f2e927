#pragma once
// Files embedded in the executable as RCDATA resources named after them, the
// dot written as an underscore (velket.rc): the page's four files and the bridge script.

#include <optional>
#include <string_view>

namespace velket::shell::win32 {

// The bytes of an embedded file; none when the executable has no such file.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace velket::shell::win32
