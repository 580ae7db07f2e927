// The walk over actionmaps.xml: any bytes give a map, never a crash; every
// entry holds a bind text as the walk stores it (non-empty, no upper-case
// ASCII, trimmed) with 1 to 3 taps, and names and texts are valid UTF-8.

#include <cstdint>
#include <string_view>

#include "binds/actionmaps.hpp"
#include "binds/xml_text.hpp"
#include "check.hpp"
#include "common/utf8.hpp"
#include "keys/bind_text.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(binds::readable_copy(xml).size() == xml.size());
    for (const auto& [action, entry] : binds::parse_actionmaps(xml)) {
        FUZZ_CHECK(is_valid_utf8(action));
        if (!entry.input) continue;
        const std::string& input = *entry.input;
        FUZZ_CHECK(!input.empty() && is_valid_utf8(input));
        FUZZ_CHECK(keys::trim_white_space(input) == input);
        for (char c : input) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(entry.taps >= 1 && entry.taps <= 3);
    }
    return 0;
}
