// identity.json's text: read or refused, never thrown; what is read is
// written back by serialize_identity_file and reads back the same.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "lib/identity.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = lib::parse_identity_file(text);
    if (!file) return 0;
    const auto written = lib::serialize_identity_file(*file);
    FUZZ_CHECK(written.has_value());
    const auto again = lib::parse_identity_file(*written);
    FUZZ_CHECK(again && again->id == file->id && again->key == file->key);
    return 0;
}
