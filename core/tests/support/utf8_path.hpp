#pragma once
// A path from UTF-8 text on every system. A path made from a plain std::string
// takes the bytes as they are on POSIX but the ANSI code page on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace qorvex::test {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace qorvex::test
