#pragma once
// InputKey: one input of the game. A keyboard key by its set-1 make code
// (with the E0 "extended" flag), a mouse button, or one notch of the
// vertical wheel (+120 up, -120 down). Eight bytes, copied freely.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qorvex::keys {

enum class MouseButton : std::uint8_t { Left, Right, Middle, X1, X2 };

class InputKey {
public:
    enum class Kind : std::uint8_t { Key, Mouse, Wheel };

    static constexpr InputKey key(std::uint16_t scan, bool extended = false) {
        return InputKey(Kind::Key, extended, scan, 0);
    }
    static constexpr InputKey mouse(MouseButton button) {
        return InputKey(Kind::Mouse, false, 0, static_cast<std::int32_t>(button));
    }
    static constexpr InputKey wheel(std::int32_t amount) { return InputKey(Kind::Wheel, false, 0, amount); }

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_key() const { return kind_ == Kind::Key; }
    constexpr bool is_mouse() const { return kind_ == Kind::Mouse; }
    constexpr bool is_wheel() const { return kind_ == Kind::Wheel; }

    // Key payload (meaningful for Kind::Key only).
    constexpr std::uint16_t scan() const { return scan_; }
    constexpr bool extended() const { return extended_; }
    // Mouse payload (meaningful for Kind::Mouse only).
    constexpr MouseButton button() const { return static_cast<MouseButton>(value_); }
    // Wheel payload (meaningful for Kind::Wheel only).
    constexpr std::int32_t amount() const { return value_; }

    // The unused fields of each variant are always zero, so member-wise
    // equality is variant-and-payload equality.
    friend constexpr bool operator==(const InputKey&, const InputKey&) = default;

    // A hash consistent with ==.
    constexpr std::uint64_t bits() const {
        return (static_cast<std::uint64_t>(kind_) << 56) | (static_cast<std::uint64_t>(extended_) << 48) |
               (static_cast<std::uint64_t>(scan_) << 32) | static_cast<std::uint32_t>(value_);
    }

private:
    constexpr InputKey(Kind kind, bool extended, std::uint16_t scan, std::int32_t value)
        : kind_(kind), extended_(extended), scan_(scan), value_(value) {}

    Kind kind_;
    bool extended_;
    std::uint16_t scan_;
    std::int32_t value_;
};

static_assert(sizeof(InputKey) == 8);

const char* mouse_button_name(MouseButton button);

// The one text form of a key: "Key { scan: 56, extended: false }",
// "Mouse(Left)", "Wheel(-120)". Used for ordering (key_order) and in test output.
std::string debug_text(const InputKey& key);

// Room for the longest debug text ("Key { scan: 65535, extended: false }",
// "Wheel(-2147483648)"), so hot paths can build it without allocating.
using DebugTextBuffer = std::array<char, 48>;

// Writes the debug text of `key` into `buffer` and returns a view of it.
std::string_view debug_text(const InputKey& key, DebugTextBuffer& buffer);

}  // namespace qorvex::keys

template <>
struct std::hash<qorvex::keys::InputKey> {
    std::size_t operator()(const qorvex::keys::InputKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.bits());
    }
};
