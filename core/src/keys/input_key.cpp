#include "keys/input_key.hpp"

#include <fmt/format.h>

namespace qorvex::keys {

const char* mouse_button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return "Left";
        case MouseButton::Right: return "Right";
        case MouseButton::Middle: return "Middle";
        case MouseButton::X1: return "X1";
        case MouseButton::X2: return "X2";
    }
    return "?";
}

std::string debug_text(const InputKey& key) {
    switch (key.kind()) {
        case InputKey::Kind::Key:
            return fmt::format("Key {{ scan: {}, extended: {} }}", key.scan(), key.extended() ? "true" : "false");
        case InputKey::Kind::Mouse: return fmt::format("Mouse({})", mouse_button_name(key.button()));
        case InputKey::Kind::Wheel: return fmt::format("Wheel({})", key.amount());
    }
    return {};
}

}  // namespace qorvex::keys
