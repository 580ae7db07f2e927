/*
 * Tests the static key name table and the helpers built on it. expected_names writes the table out
 * independently, and the first test requires the table to hold exactly those names, none twice,
 * with key_from_name agreeing with it. Further tests pin down byte-exact lookup, the extended flag
 * that separates keys sharing a scan code, and the order of modifier_keys. They also cover
 * display_key_name's casing and key_order/sort_keys, which must order keys the way their
 * debug_text strings compare.
 */
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/key_names.hpp"
#include "print_keys.hpp"

namespace qorvex::keys {
namespace {

// k makes plain keys and e0 extended ones; equal scan codes with different flags are different
// keys.
InputKey k(std::uint16_t scan) { return InputKey::key(scan, false); }
InputKey e0(std::uint16_t scan) { return InputKey::key(scan, true); }

// The game's key names, written out row by row from its own key list.
std::map<std::string, InputKey> expected_names() {
    std::map<std::string, InputKey> names;
    // Gives each name in the row the next scan code, counting up from first, so the q row starts
    // at 0x10 and "p" gets 0x19. emplace never overwrites, so a name listed twice keeps its first
    // key.
    auto run = [&](std::vector<std::string> list, std::uint16_t first) {
        for (auto& name : list) names.emplace(name, k(first++));
    };
    run({"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}, 0x02);
    run({"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"}, 0x10);
    run({"a", "s", "d", "f", "g", "h", "j", "k", "l"}, 0x1E);
    run({"z", "x", "c", "v", "b", "n", "m"}, 0x2C);
    run({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"}, 0x3B);
    // Counting from 0x47 puts np_subtract at 0x4A, np_add at 0x4E and np_period at 0x53.
    run({"np_7", "np_8", "np_9", "np_subtract", "np_4", "np_5", "np_6", "np_add", "np_1", "np_2", "np_3", "np_0",
         "np_period"},
        0x47);
    // Aliases such as esc/escape or pgdn/pgdown/pagedown are separate names that map to one key.
    std::vector<std::pair<std::string, InputKey>> single{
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
        {"scrolllock", k(0x46)},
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
    };
    for (auto& [name, key] : single) names.emplace(name, key);
    return names;
}

TEST(KeyNames, TableHoldsExactlyTheGameNames) {
    const auto expected = expected_names();
    // The rows give 59 names and the single list gives 56, so a size of 115 proves no name was
    // entered twice here, since emplace would drop a repeat.
    ASSERT_EQ(expected.size(), 115u);

    std::map<std::string, InputKey> table;
    for (const auto& entry : key_names()) {
        // emplace returns false for a name already seen, so each repeat in key_names() is
        // reported.
        EXPECT_TRUE(table.emplace(std::string(entry.name), entry.key).second) << "twice: " << entry.name;
    }
    // Map equality catches missing names, extra names and names mapped to a different key alike.
    EXPECT_EQ(table, expected);
    for (const auto& [name, key] : expected) {
        EXPECT_EQ(key_from_name(name), key) << name;
    }
}

TEST(KeyNames, OnlyExactNamesMatch) {
    for (const std::string& name :
         std::vector<std::string>{"LALT", "Lalt", "lalt ", " lalt", "mouse6", "f13", "np_", "mwheel", "", "abcdefg",
                                  "lalt+f5", "numlock", "lwin", "print", "pause", std::string("lalt\0", 5)}) {
        // Lookup is byte-exact: there is no case folding and no trimming. A trailing NUL makes a
        // different, unknown name, because the string's length counts.
        EXPECT_EQ(key_from_name(name), std::nullopt) << name;
    }
}

TEST(KeyNames, KeysSharingAScanCodeDifferByExtended) {
    for (auto [plain, extended] : {std::pair{"np_8", "up"},
                                   {"enter", "np_enter"},
                                   {"slash", "np_divide"},
                                   {"lalt", "ralt"},
                                   {"lctrl", "rctrl"},
                                   {"np_7", "home"}}) {
        auto a = key_from_name(plain);
        auto b = key_from_name(extended);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->scan(), b->scan()) << plain;
        EXPECT_NE(*a, *b) << plain;
        // The hashes must differ too, so std::hash<InputKey> takes the extended flag into account
        // for these pairs.
        EXPECT_NE(std::hash<InputKey>{}(*a), std::hash<InputKey>{}(*b)) << plain;
    }
}

TEST(KeyNames, ModifierKeysInTheirOrder) {
    EXPECT_EQ(modifier_keys(), (std::vector<InputKey>{k(0x38), e0(0x38), k(0x2A), k(0x36), k(0x1D), e0(0x1D)}));
    // is_modifier_name is as case-sensitive as the lookup: "LAlt" is a display form, not a key
    // name.
    for (auto name : modifier_names) EXPECT_TRUE(is_modifier_name(name));
    EXPECT_FALSE(is_modifier_name("LAlt"));
    EXPECT_FALSE(is_modifier_name("a"));
}

TEST(KeyNames, DisplayNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"lshift", "LShift"},
        {"rshift", "RShift"},
        {"lctrl", "LCtrl"},
        {"rctrl", "RCtrl"},
        {"lalt", "LAlt"},
        {"ralt", "RAlt"},
        {"mouse3", "Mouse 3"},
        {"mouse", "Mouse "},
        {"mousewheel", "Mouse wheel"},
        {"b", "B"},
        {"7", "7"},
        {"f11", "F11"},
        {"np_add", "Np_add"},
        {"pgup", "Pgup"},
        {"mwheeldown", "Mwheeldown"},
        {"lshiftx", "Lshiftx"},
        {"_x", "_x"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xff", "\xff"},
    };
    // Only the six modifier names get their L/R casing, and only a leading "mouse" becomes "Mouse
    // ". Any other name just has a first ASCII letter raised, so "lshiftx" shows as "Lshiftx", and
    // non-ASCII or invalid bytes stay as they are.
    for (const auto& [name, shown] : cases) EXPECT_EQ(display_key_name(name), shown) << name;
}

std::vector<InputKey> keys_of(std::initializer_list<const char*> names) {
    std::vector<InputKey> keys;
    // value() throws for an unknown name, so a typo here fails the test instead of producing a
    // key.
    for (auto name : names) keys.push_back(key_from_name(name).value());
    return keys;
}

TEST(KeyOrder, SortsByDebugTextNotByNumber) {
    auto modifiers = modifier_keys();
    sort_keys(modifiers);
    // Debug texts hold decimal scan codes, so lctrl (29) < lshift (42) < rshift (54) < lalt (56).
    // "false" sorts before "true", which puts each plain key before its extended twin.
    EXPECT_EQ(modifiers, keys_of({"lctrl", "rctrl", "lshift", "rshift", "lalt", "ralt"}));

    std::vector<InputKey> scans{k(0x02), k(0x0A), k(0x01)};
    std::sort(scans.begin(), scans.end(), key_less);
    // As strings, "1" < "10" < "2", so scan 0x0A (10) lands between 0x01 and 0x02.
    EXPECT_EQ(scans, (std::vector<InputKey>{k(0x01), k(0x0A), k(0x02)}));

    auto mixed = keys_of({"mwheelup", "mouse5", "mwheeldown", "mouse2", "mouse3", "mouse1", "mouse4", "a"});
    sort_keys(mixed);
    // "Wheel(-120)" sorts before "Wheel(120)" because '-' precedes the digits, so mwheeldown comes
    // before mwheelup.
    EXPECT_EQ(mixed, keys_of({"a", "mouse1", "mouse3", "mouse2", "mouse4", "mouse5", "mwheeldown", "mwheelup"}));

    EXPECT_EQ(key_order(k(0x38), k(0x38)), std::strong_ordering::equal);
    EXPECT_EQ(key_order(k(0x38), e0(0x38)), std::strong_ordering::less);
}

TEST(KeyOrder, AgreesWithTheDebugTextsOfEveryPair) {
    // The extra keys add the largest scan code and both ends and the middle of the wheel range to
    // every table key, so long numbers and signs take part in the comparison.
    std::vector<InputKey> keys{InputKey::key(0), InputKey::key(65535, true), InputKey::wheel(INT_MIN),
                               InputKey::wheel(INT_MAX), InputKey::wheel(0)};
    for (const auto& entry : key_names()) keys.push_back(entry.key);
    for (const auto& a : keys) {
        const auto ta = debug_text(a);
        DebugTextBuffer buffer;
        // The overload that fills a caller's DebugTextBuffer must give the same text as the one
        // that returns it.
        EXPECT_EQ(debug_text(a, buffer), ta);
        for (const auto& b : keys) {
            // key_order must match the sign of the string comparison for every ordered pair,
            // including a key with itself.
            EXPECT_EQ(key_order(a, b), ta.compare(debug_text(b)) <=> 0) << ta << " vs " << debug_text(b);
        }
    }
    EXPECT_EQ(debug_text(InputKey::key(65535, false)), "Key { scan: 65535, extended: false }");
    EXPECT_EQ(debug_text(InputKey::wheel(INT_MIN)), "Wheel(-2147483648)");
    EXPECT_EQ(debug_text(key_from_name("ralt").value()), "Key { scan: 56, extended: true }");
}

}  // namespace
}  // namespace qorvex::keys
