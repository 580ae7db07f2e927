#pragma once
// The player's changed keybinds as the game writes them to actionmaps.xml:
//
//   <action name="v_toggle_mining_mode">
//     <rebind input="kb1_lalt+m" multiTap="2"/>
//   </action>
//
// Per action, the first keyboard ("kb…") or mouse ("mo…") rebind counts; an
// empty one ("kb1_ ") means the player cleared that bind. Rebinds of other
// devices (joysticks, gamepads) play no part.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qorvex::binds {

struct BindEntry {
    // The bind text without its device prefix, ASCII lower-cased and trimmed,
    // never empty ("lalt+f5"). Absent: the player cleared the bind.
    std::optional<std::string> input;
    // 1, 2 or 3; meaningful only with `input`.
    std::uint8_t taps = 1;

    friend bool operator==(const BindEntry&, const BindEntry&) = default;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Action name (exact, case-sensitive) to what the file says about it. Holds
// only the actions that the file rebinds for keyboard or mouse.
using BindsMap = std::unordered_map<std::string, BindEntry, NameHash, std::equal_to<>>;

// Walks the bytes of an actionmaps.xml. Never fails: on malformed XML the walk
// stops at the error, and the actions completed before it are the result. An
// attribute value that is not UTF-8 or holds a reference that does not
// resolve counts as missing; entities that the file declares for itself are
// never expanded, nor are attribute defaults from its document type applied.
BindsMap parse_actionmaps(std::string_view xml);

// The entry stored under exactly `action`, or none.
std::optional<BindEntry> find_bind(const BindsMap& map, std::string_view action);

// The tap count of a "multiTap" attribute: an unsigned 8-bit decimal number
// ("+" allowed in front) clamped to 1..3; anything else gives 1.
std::uint8_t parse_multi_tap(std::optional<std::string_view> value);

}  // namespace qorvex::binds
