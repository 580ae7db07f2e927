/*
 * Renders an InputKey as its debug text into a fixed DebugTextBuffer, so callers such as key_order
 * can build it without allocating; the string overload copies the buffered form.
 */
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
    // A value outside the five named buttons falls through the switch and is shown as "?".
    return "?";
}

std::string_view debug_text(const InputKey& key, DebugTextBuffer& buffer) {
    // Leave one byte spare so a (never expected) overlong text is cut, not overflowed.
    const auto room = buffer.size() - 1;
    // `out` starts at the buffer start, so a kind the switch does not handle yields an empty view.
    fmt::format_to_n_result<char*> out{buffer.data(), 0};
    switch (key.kind()) {
        case InputKey::Kind::Key:
            out = fmt::format_to_n(buffer.data(), room, "Key {{ scan: {}, extended: {} }}", key.scan(),
                                   key.extended() ? "true" : "false");
            break;
        case InputKey::Kind::Mouse:
            out = fmt::format_to_n(buffer.data(), room, "Mouse({})", mouse_button_name(key.button()));
            break;
        case InputKey::Kind::Wheel: out = fmt::format_to_n(buffer.data(), room, "Wheel({})", key.amount()); break;
    }
    // `out.out` ends at most `room` bytes past the start, so the last byte is never written and
    // the view is not null-terminated.
    return std::string_view(buffer.data(), out.out);
}

std::string debug_text(const InputKey& key) {
    DebugTextBuffer buffer;
    return std::string(debug_text(key, buffer));
}

}  // namespace qorvex::keys
