// The INPUT record that each key sends, built from the key names the players
// bind, both directions.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keys/key_names.hpp"
#include "platform/input_record.hpp"

namespace qorvex::platform {
namespace {

struct Case {
    const char* name;
    bool down;
    std::optional<InputRecord> record;
};

InputRecord keyboard(std::uint16_t scan, std::uint32_t flags) {
    return InputRecord{.type = kInputKeyboard, .scan = scan, .flags = flags, .mouse_data = 0};
}
InputRecord mouse(std::uint32_t flags, std::int32_t data = 0) {
    return InputRecord{.type = kInputMouse, .scan = 0, .flags = flags, .mouse_data = data};
}

TEST(InputRecord, EveryKindOfKeyInBothDirections) {
    const Case cases[] = {
        {"lctrl", true, keyboard(0x1D, 0x0008)},
        {"lctrl", false, keyboard(0x1D, 0x0008 | 0x0002)},
        {"rctrl", true, keyboard(0x1D, 0x0008 | 0x0001)},
        {"rctrl", false, keyboard(0x1D, 0x0008 | 0x0001 | 0x0002)},
        {"ralt", true, keyboard(0x38, 0x0009)},
        {"ralt", false, keyboard(0x38, 0x000B)},
        {"up", true, keyboard(0x48, 0x0009)},
        {"np_8", false, keyboard(0x48, 0x000A)},
        {"f5", true, keyboard(0x3F, 0x0008)},
        {"mouse1", true, mouse(0x0002)},
        {"mouse1", false, mouse(0x0004)},
        {"mouse2", true, mouse(0x0008)},
        {"mouse2", false, mouse(0x0010)},
        {"mouse3", true, mouse(0x0020)},
        {"mouse3", false, mouse(0x0040)},
        {"mouse4", true, mouse(0x0080, 1)},
        {"mouse4", false, mouse(0x0100, 1)},
        {"mouse5", true, mouse(0x0080, 2)},
        {"mouse5", false, mouse(0x0100, 2)},
        {"mwheelup", true, mouse(0x0800, 120)},
        {"mwheeldown", true, mouse(0x0800, -120)},
        {"mwheelup", false, std::nullopt},
        {"mwheeldown", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.down ? " down" : " up"));
        auto key = keys::key_from_name(c.name);
        ASSERT_TRUE(key);
        EXPECT_EQ(input_record(*key, c.down), c.record);
    }
}

}  // namespace
}  // namespace qorvex::platform
