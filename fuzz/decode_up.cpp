// decode_up on one frame from a tablet: it decodes or refuses, never throws,
// and every text it hands on is valid UTF-8; a device name is cleaned to at
// most 40 characters.

#include <cstdint>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "common/utf8.hpp"
#include "proto/messages.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const auto up = proto::decode_up(frame);
    if (!up) {
        FUZZ_CHECK(!up.error().text.empty());
        return 0;
    }
    FUZZ_CHECK(is_valid_utf8(frame));
    std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, proto::up::Auth>) {
                FUZZ_CHECK(is_valid_utf8(m.role) && is_valid_utf8(m.mac) && is_valid_utf8(m.device));
                const auto name = proto::clean_device_name(m.device);
                FUZZ_CHECK(is_valid_utf8(name) && name.size() <= 160);
            } else if constexpr (!std::is_same_v<M, proto::up::Ping>) {
                FUZZ_CHECK(is_valid_utf8(m.action));
            }
        },
        *up);
    return 0;
}
