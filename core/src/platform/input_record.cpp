/*
 * Maps an InputKey and a direction to the fields of one INPUT record. Keyboard keys always go by
 * scan code, each mouse button picks its own down or up flag, and the wheel sends one step only on
 * down.
 */
#include "platform/input_record.hpp"

namespace qorvex::platform {

namespace {

InputRecord mouse_record(std::uint32_t flags, std::int32_t data = 0) {
    return InputRecord{.type = kInputMouse, .scan = 0, .flags = flags, .mouse_data = data};
}

}  // namespace

std::optional<InputRecord> input_record(const keys::InputKey& key, bool down) {
    using keys::MouseButton;
    switch (key.kind()) {
        case keys::InputKey::Kind::Key: {
            // An extended key going up gets 0x0008|0x0001|0x0002 = 0x000B.
            std::uint32_t flags = kKeyScanCode;
            if (key.extended()) flags |= kKeyExtended;
            if (!down) flags |= kKeyUp;
            return InputRecord{.type = kInputKeyboard, .scan = key.scan(), .flags = flags, .mouse_data = 0};
        }
        case keys::InputKey::Kind::Mouse:
            switch (key.button()) {
                case MouseButton::Left: return mouse_record(down ? kMouseLeftDown : kMouseLeftUp);
                case MouseButton::Right: return mouse_record(down ? kMouseRightDown : kMouseRightUp);
                case MouseButton::Middle: return mouse_record(down ? kMouseMiddleDown : kMouseMiddleUp);
                // Both X buttons share one flag pair; mouse_data 1 or 2 tells them apart.
                case MouseButton::X1: return mouse_record(down ? kMouseXDown : kMouseXUp, kXButton1);
                case MouseButton::X2: return mouse_record(down ? kMouseXDown : kMouseXUp, kXButton2);
            }
            return std::nullopt;
        case keys::InputKey::Kind::Wheel:
            if (!down) return std::nullopt;
            // The step size from amount() goes in mouse_data.
            return mouse_record(kMouseWheel, key.amount());
    }
    return std::nullopt;
}

}  // namespace qorvex::platform
