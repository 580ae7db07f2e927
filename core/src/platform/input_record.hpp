#pragma once
// The fields of the one INPUT record that sends an InputKey to Windows, worked
// out without the Windows headers so the mapping is checked on every system.
// The values are the system's own (INPUT_KEYBOARD, KEYEVENTF_*, MOUSEEVENTF_*,
// XBUTTON*); the Windows side asserts that they match its headers.

#include <cstdint>
#include <optional>

#include "keys/input_key.hpp"

namespace qorvex::platform {

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;

inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;

// What differs between records; every other field (the virtual-key code,
// movement, time, extra info) is 0. For a keyboard record `scan` and `flags`
// go to wScan and dwFlags; for a mouse record `flags` and `mouse_data` go to
// dwFlags and mouseData.
struct InputRecord {
    std::uint32_t type = kInputKeyboard;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::int32_t mouse_data = 0;

    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The record for key going down or up; none for a wheel step going up, which
// sends nothing.
std::optional<InputRecord> input_record(const keys::InputKey& key, bool down);

}  // namespace qorvex::platform
