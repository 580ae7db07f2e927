// Bind texts from the keybind file or a tablet: any bytes are normalized,
// parsed and shown without a crash; a parsed chord is never empty, and a
// text parses the same as its normal form when no second device prefix
// hides behind the first.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "keys/bind_text.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto normal = keys::normalize_bind_text(text);
    const auto keys = keys::parse_combo(text);
    if (keys) FUZZ_CHECK(!keys->empty());
    (void)keys::display_combo(text);

    if (keys::normalize_bind_text(normal) == normal) {
        const auto again = keys::parse_combo(normal);
        FUZZ_CHECK(again.has_value() == keys.has_value());
        if (keys) FUZZ_CHECK(*again == *keys);
    }
    return 0;
}
