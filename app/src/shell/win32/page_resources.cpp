#include "shell/win32/page_resources.hpp"

#include <windows.h>

#include <string>

namespace velket::shell::win32 {

std::optional<std::string_view> embedded_file(std::string_view name) {
    // The resource of "app.js" is APP_JS: plain ASCII, matched without regard
    // to case, the dot written as an underscore.
    std::wstring wide;
    for (char c : name) wide.push_back(c == '.' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    HRSRC found = FindResourceW(nullptr, wide.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (loaded == nullptr) return std::nullopt;
    const void* bytes = LockResource(loaded);
    if (bytes == nullptr) return std::nullopt;
    // Resources stay mapped for the life of the process.
    return std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
}

}  // namespace velket::shell::win32
