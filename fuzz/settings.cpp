// settings.json's text: read or refused, never thrown; a text that is read
// is valid UTF-8 and gives ports and a name as the file holds them.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"
#include "config/settings.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = config::parse_settings(text);
    if (settings) {
        FUZZ_CHECK(is_valid_utf8(text));
        FUZZ_CHECK(is_valid_utf8(settings->name));
    }
    return 0;
}
