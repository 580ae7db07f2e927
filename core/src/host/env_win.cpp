#include <windows.h>

#include <string>

#include "common/wide_text.hpp"
#include "host/pc_name.hpp"

namespace qorvex::host {

std::optional<std::string> process_env(const char* name) {
    const std::wstring wide_name = utf8_to_wide(name);

    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Unset, or set to the empty text.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return wide_to_utf8(value);
        }
        // Too small: n is the size needed, its terminating NUL included.
        value.assign(n, L'\0');
    }
}

}  // namespace qorvex::host
