/*
 * Maps lower-case game key names to InputKeys through a constant table, and looks them up by
 * binary search over a copy sorted at compile time. key_names hands out the table in its written
 * order, while key_from_name uses the sorted copy. is_modifier_name and modifier_keys go through
 * modifier_names. display_key_name builds the shown form of a name, and sort_keys orders key lists
 * by key_order, which compares debug texts through key_less.
 */
#include "keys/key_names.hpp"

#include <algorithm>

namespace qorvex::keys {

namespace {

// k and e0 build keyboard keys without and with the extended flag, so each table row shows its
// flag at a glance.
constexpr InputKey k(std::uint16_t scan) { return InputKey::key(scan, false); }
constexpr InputKey e0(std::uint16_t scan) { return InputKey::key(scan, true); }

// The size 115 must match the row count. Names may share a key ("enter" and "return", "esc" and
// "escape"), so the mapping runs from names to keys only.
constexpr std::array<KeyName, 115> kTable{{
    {"1", k(0x02)},
    {"2", k(0x03)},
    {"3", k(0x04)},
    {"4", k(0x05)},
    {"5", k(0x06)},
    {"6", k(0x07)},
    {"7", k(0x08)},
    {"8", k(0x09)},
    {"9", k(0x0A)},
    {"0", k(0x0B)},
    {"q", k(0x10)},
    {"w", k(0x11)},
    {"e", k(0x12)},
    {"r", k(0x13)},
    {"t", k(0x14)},
    {"y", k(0x15)},
    {"u", k(0x16)},
    {"i", k(0x17)},
    {"o", k(0x18)},
    {"p", k(0x19)},
    {"a", k(0x1E)},
    {"s", k(0x1F)},
    {"d", k(0x20)},
    {"f", k(0x21)},
    {"g", k(0x22)},
    {"h", k(0x23)},
    {"j", k(0x24)},
    {"k", k(0x25)},
    {"l", k(0x26)},
    {"z", k(0x2C)},
    {"x", k(0x2D)},
    {"c", k(0x2E)},
    {"v", k(0x2F)},
    {"b", k(0x30)},
    {"n", k(0x31)},
    {"m", k(0x32)},
    {"esc", k(0x01)},
    {"escape", k(0x01)},
    {"minus", k(0x0C)},
    {"equals", k(0x0D)},
    {"backspace", k(0x0E)},
    {"tab", k(0x0F)},
    {"lbracket", k(0x1A)},
    {"rbracket", k(0x1B)},
    {"enter", k(0x1C)},
    {"return", k(0x1C)},
    {"np_enter", e0(0x1C)},
    {"lctrl", k(0x1D)},
    {"rctrl", e0(0x1D)},
    {"semicolon", k(0x27)},
    {"apostrophe", k(0x28)},
    {"grave", k(0x29)},
    {"tilde", k(0x29)},
    {"lshift", k(0x2A)},
    {"backslash", k(0x2B)},
    {"comma", k(0x33)},
    {"period", k(0x34)},
    {"slash", k(0x35)},
    {"np_divide", e0(0x35)},
    {"rshift", k(0x36)},
    {"np_multiply", k(0x37)},
    {"lalt", k(0x38)},
    {"ralt", e0(0x38)},
    {"space", k(0x39)},
    {"capslock", k(0x3A)},
    {"f1", k(0x3B)},
    {"f2", k(0x3C)},
    {"f3", k(0x3D)},
    {"f4", k(0x3E)},
    {"f5", k(0x3F)},
    {"f6", k(0x40)},
    {"f7", k(0x41)},
    {"f8", k(0x42)},
    {"f9", k(0x43)},
    {"f10", k(0x44)},
    {"scrolllock", k(0x46)},
    {"np_7", k(0x47)},
    {"np_8", k(0x48)},
    {"np_9", k(0x49)},
    {"np_subtract", k(0x4A)},
    {"np_4", k(0x4B)},
    {"np_5", k(0x4C)},
    {"np_6", k(0x4D)},
    {"np_add", k(0x4E)},
    {"np_1", k(0x4F)},
    {"np_2", k(0x50)},
    {"np_3", k(0x51)},
    {"np_0", k(0x52)},
    {"np_period", k(0x53)},
    {"f11", k(0x57)},
    {"f12", k(0x58)},
    {"home", e0(0x47)},
    {"up", e0(0x48)},
    {"pgup", e0(0x49)},
    {"pageup", e0(0x49)},
    {"left", e0(0x4B)},
    {"right", e0(0x4D)},
    {"end", e0(0x4F)},
    {"down", e0(0x50)},
    {"pgdn", e0(0x51)},
    {"pgdown", e0(0x51)},
    {"pagedown", e0(0x51)},
    {"ins", e0(0x52)},
    {"insert", e0(0x52)},
    {"del", e0(0x53)},
    {"delete", e0(0x53)},
    {"mouse1", InputKey::mouse(MouseButton::Left)},
    {"mouse2", InputKey::mouse(MouseButton::Right)},
    {"mouse3", InputKey::mouse(MouseButton::Middle)},
    {"mouse4", InputKey::mouse(MouseButton::X1)},
    {"mouse5", InputKey::mouse(MouseButton::X2)},
    {"mwheelup", InputKey::wheel(120)},
    {"mwheel_up", InputKey::wheel(120)},
    {"mwheeldown", InputKey::wheel(-120)},
    {"mwheel_down", InputKey::wheel(-120)},
}};

// A plain byte comparison of names; the compile-time sort and lower_bound must use this same order
// for the binary search to be valid.
constexpr bool name_less(const KeyName& a, const KeyName& b) { return a.name < b.name; }

// The table sorted by name at compile time, for a binary search per lookup.
constexpr auto kByName = [] {
    // Sorting a copy leaves kTable in its listed order for key_names.
    auto sorted = kTable;
    std::sort(sorted.begin(), sorted.end(), name_less);
    return sorted;
}();

// After sorting, equal names would sit side by side, so one pass over neighbours finds any
// duplicate and each lookup has one answer.
static_assert(std::adjacent_find(kByName.begin(), kByName.end(),
                                 [](const KeyName& a, const KeyName& b) { return a.name == b.name; }) == kByName.end(),
              "every key name appears once");

// Only a..z change; every other byte, including the bytes of non-ASCII text, passes through
// unchanged.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::span<const KeyName> key_names() { return kTable; }

std::optional<InputKey> key_from_name(std::string_view name) {
    // The probe's key is never read. lower_bound returns the first row whose name is not less than
    // `name`, so an exact match can only sit there. For example, "f1" lands on "f1" and not on
    // "f10", because "f1" < "f10".
    auto it = std::lower_bound(kByName.begin(), kByName.end(), KeyName{name, InputKey::key(0)}, name_less);
    if (it == kByName.end() || it->name != name) return std::nullopt;
    return it->key;
}

bool is_modifier_name(std::string_view name) {
    // A linear search over six names, exact and case-sensitive like key_from_name.
    return std::find(modifier_names.begin(), modifier_names.end(), name) != modifier_names.end();
}

std::vector<InputKey> modifier_keys() {
    std::vector<InputKey> keys;
    keys.reserve(modifier_names.size());
    // Every modifier name has a table row, so the result holds six keys in modifier_names order.
    for (auto name : modifier_names) {
        if (auto key = key_from_name(name)) keys.push_back(*key);
    }
    return keys;
}

std::string display_key_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> fixed{{
        {"lshift", "LShift"},
        {"rshift", "RShift"},
        {"lctrl", "LCtrl"},
        {"rctrl", "RCtrl"},
        {"lalt", "LAlt"},
        {"ralt", "RAlt"},
    }};
    // The modifiers need a mixed case that first-letter upper-casing would not give ("lalt" would
    // become "Lalt").
    for (const auto& [from, to] : fixed) {
        if (name == from) return std::string(to);
    }
    constexpr std::string_view mouse = "mouse";
    // Whatever follows "mouse" is kept as is, so "mouse3" becomes "Mouse 3" and "mouse" alone
    // becomes "Mouse " with a trailing space.
    if (name.starts_with(mouse)) return "Mouse " + std::string(name.substr(mouse.size()));
    // One ASCII letter, or the first letter of a longer name, is upper-cased;
    // any other first byte (a digit, the lead byte of a non-ASCII letter) stays.
    std::string shown(name);
    // Only byte 0 changes, so "np_add" becomes "Np_add", and an empty name stays empty.
    if (!shown.empty()) shown[0] = ascii_upper(shown[0]);
    return shown;
}

std::strong_ordering key_order(const InputKey& a, const InputKey& b) {
    // One buffer per key, because each returned view points into its own buffer and both views
    // must stay alive while they are compared.
    DebugTextBuffer buffer_a;
    DebugTextBuffer buffer_b;
    // string_view compares with char_traits<char>, which compares as unsigned char.
    return debug_text(a, buffer_a).compare(debug_text(b, buffer_b)) <=> 0;
}

// A stable sort, so keys that key_order ranks equal keep their input order.
void sort_keys(std::vector<InputKey>& keys) { std::stable_sort(keys.begin(), keys.end(), key_less); }

}  // namespace qorvex::keys
