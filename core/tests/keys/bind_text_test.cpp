/*
 * Tests the text side of key binds, checked against the key name table through parse_combo.
 * normalize_bind_text deletes every Unicode White_Space character wherever it occurs, lowercases
 * ASCII only, leaves other bytes and invalid bytes as they are, and removes at most one leading
 * prefix; trim_white_space strips only the two ends. parse_combo normalizes, splits on '+', drops
 * empty parts and looks up each name, reporting Empty or UnknownKey with the offending text.
 * display_combo shows the parts in their written order with display names, even for names it does
 * not know.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/bind_text.hpp"
#include "keys/key_names.hpp"
#include "print_keys.hpp"

namespace qorvex::keys {
namespace {

// Builds a non-extended keyboard key from a scan code; the constants below are the keys the name
// table must give for those names.
InputKey scan_key(std::uint16_t scan) { return InputKey::key(scan, false); }

const InputKey lalt = scan_key(0x38);
const InputKey lshift = scan_key(0x2A);
const InputKey f5 = scan_key(0x3F);
const InputKey a = scan_key(0x1E);

// Every Unicode White_Space character, in UTF-8.
const std::vector<std::string> white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

TEST(NormalizeBindText, RemovesEveryWhiteSpaceCharacterAnywhere) {
    for (const auto& ws : white_space) {
        // White space goes inside "lalt" as well as between the parts, so it must be removed
        // everywhere, not only at the edges; "L" and "F5" also check ASCII lowercasing.
        EXPECT_EQ(normalize_bind_text(ws + "L" + ws + "alt" + ws + "+" + ws + "F5" + ws), "lalt+f5")
            << testing::PrintToString(ws);
        // A whole run at each end is removed, but the white space between "a" and "b" stays.
        EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b") << testing::PrintToString(ws);
    }
}

TEST(NormalizeBindText, KeepsOtherCharactersAndRemovesOnePrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"KB_ Np_Add", "np_add"},
        {"mo2_x", "x"},
        {"kb3_x", "kb3_x"},
        {"kb1_kb2_f5", "kb2_f5"},
        {"k b1_f5", "f5"},
        {"x+kb1_f5", "x+kb1_f5"},
        // Near misses of white space and upper case stay as they are.
        {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero width space is not White_Space
        {"\xe1\x9a\x81", "\xe1\x9a\x81"},
        {"\xc3\x89", "\xc3\x89"},  // non-ASCII upper case is not lowered
        {"\x1c\x7f", "\x1c\x7f"},
    };
    // The prefix cases show that kb_, kb1_ and mo2_ are removed but kb3_ is not. Only one prefix
    // goes, so kb1_kb2_f5 keeps kb2_. White space is deleted before the prefix check, so "k b1_f5"
    // loses kb1_. A prefix after a '+' is left alone.
    for (const auto& [text, normalized] : cases) EXPECT_EQ(normalize_bind_text(text), normalized) << text;
}

TEST(NormalizeBindText, InvalidUtf8BytesStay) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xff\xfe", "\xff\xfe"},
        {"a\xc2", "a\xc2"},                 // truncated at the end
        {"a\xe2\x80", "a\xe2\x80"},         // truncated white space
        {"\xe2\xc2\x85x", "\xe2x"},         // broken lead byte, then a real U+0085
        {"\x80\xa0 \xc2", "\x80\xa0\xc2"},  // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [text, normalized] : cases) {
        EXPECT_EQ(normalize_bind_text(text), normalized) << testing::PrintToString(text);
        // Padding with spaces and then trimming gives the input back whole, so an incomplete
        // multibyte sequence at either end is never taken for white space.
        EXPECT_EQ(trim_white_space(" " + text + " "), text) << testing::PrintToString(text);
    }
    auto result = parse_combo("lalt+\xff");
    ASSERT_FALSE(result);
    // The unknown part is reported with its bytes unchanged.
    EXPECT_EQ(result.error(), (ComboError{ComboError::UnknownKey, "\xff"}));
}

// In these cases the non-modifier key comes last and the modifiers keep their written order. Equal
// modifiers that end up side by side merge, so lalt+a+lalt gives {lalt, a}, while
// lalt+lshift+lalt+a keeps all four. With only modifiers, the last one stays as the key, so
// lalt+lalt keeps both.
TEST(ParseCombo, Keys) {
    const std::pair<std::string, std::vector<InputKey>> cases[] = {
        {"LAlt + F5", {lalt, f5}},
        {"lalt+f5", {lalt, f5}},
        {"kb1_lalt+f5", {lalt, f5}},
        {"lalt++f5", {lalt, f5}},
        {"+f5+", {f5}},
        {"Kb1_F5", {f5}},
        {"k b1_f5", {f5}},
        {"f5+lalt", {lalt, f5}},
        {"lalt", {lalt}},
        {"lshift+lalt", {lshift, lalt}},
        {"lalt+lalt", {lalt, lalt}},
        {"lalt+a+lalt", {lalt, a}},
        {"lalt+lalt+lalt+a", {lalt, a}},
        {"lalt+lshift+lalt+a", {lalt, lshift, lalt, a}},
        {"ralt+lalt+a", {InputKey::key(0x38, true), lalt, a}},
        {"mo1_mouse1", {InputKey::mouse(MouseButton::Left)}},
        {"mwheelup", {InputKey::wheel(120)}},
        {"lctrl+mwheel_down", {scan_key(0x1D), InputKey::wheel(-120)}},
    };
    for (const auto& [text, keys] : cases) {
        auto result = parse_combo(text);
        ASSERT_TRUE(result) << text;
        EXPECT_EQ(*result, keys) << text;
    }
}

TEST(ParseCombo, Errors) {
    const std::pair<std::string, ComboError> cases[] = {
        {"", {ComboError::Empty, ""}},
        {"   ", {ComboError::Empty, ""}},
        {"+", {ComboError::Empty, ""}},
        {"++", {ComboError::Empty, ""}},
        {"kb1_", {ComboError::Empty, ""}},
        {"\xe3\x80\x80+\t", {ComboError::Empty, ""}},
        {"a+b", {ComboError::UnknownKey, "a+b"}},
        {"A + B", {ComboError::UnknownKey, "a+b"}},
        {"zz+a+b", {ComboError::UnknownKey, "zz"}},
        {"a+b+zz", {ComboError::UnknownKey, "zz"}},
        {"a+zz", {ComboError::UnknownKey, "zz"}},
        {"lalt+kb1_f5", {ComboError::UnknownKey, "kb1_f5"}},
        {"kb1_js1_x", {ComboError::UnknownKey, "js1_x"}},
    };
    for (const auto& [text, error] : cases) {
        auto result = parse_combo(text);
        ASSERT_FALSE(result) << text;
        // Two known non-modifier keys give UnknownKey with the whole normalized text, as "A + B"
        // becomes "a+b". An unknown name is reported instead, even when it comes last, as in
        // a+b+zz. A prefix is stripped only at the very start, so kb1_js1_x reports js1_x.
        EXPECT_EQ(result.error(), error) << text;
    }
}

TEST(ParseCombo, HugeTexts) {
    const std::string blanks(1 << 20, ' ');
    EXPECT_EQ(parse_combo(blanks).error().kind, ComboError::Empty);
    EXPECT_EQ(parse_combo(std::string(1 << 20, '+')).error().kind, ComboError::Empty);

    std::string many;
    // Each round adds two modifiers that never sit next to an equal one, so nothing merges: 100000
    // × 2 modifiers + 1 for "a" gives 200001 keys.
    for (int i = 0; i < 100000; ++i) many += "lalt+lshift+";
    auto keys = parse_combo(many + "a");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 200001u);

    auto long_name = parse_combo("lalt+" + std::string(1 << 20, 'x'));
    ASSERT_FALSE(long_name);
    // The unknown name is reported in full, all 1 << 20 bytes, not shortened.
    EXPECT_EQ(long_name.error().text.size(), std::size_t{1} << 20);
}

TEST(DisplayCombo, ShowsThePartsInTextOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"kb1_lalt+f5", "LAlt+F5"},
        {"f5+lalt", "F5+LAlt"},
        {"lalt++f5", "LAlt+F5"},
        {"mo1_mouse4", "Mouse 4"},
        {"a+b", "A+B"},
        {"", ""},
        {"+ +", ""},
        {"RCtrl + np_add", "RCtrl+Np_add"},
        {"zz", "Zz"},
    };
    // display_combo strips the prefix and drops empty parts but keeps the written order, unlike
    // parse_combo. It capitalizes names it does not know, so "zz" shows as "Zz", and text with no
    // parts shows as "".
    for (const auto& [text, shown] : cases) EXPECT_EQ(display_combo(text), shown) << text;
}

}  // namespace
}  // namespace qorvex::keys
