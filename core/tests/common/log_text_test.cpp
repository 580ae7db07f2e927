// What a tablet chooses (its role, its device name) goes into log lines
// through log::escape: no text can end a line or forge the next one.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/log_text.hpp"

namespace qorvex {
namespace {

using namespace std::string_literals;

TEST(LogEscape, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"keys", "keys"},
        {"Pixel Tab 7", "Pixel Tab 7"},
        {"Küche — 台所 🎮", "Küche — 台所 🎮"},
        // A forged second line and a terminal colour sequence.
        {"keys\n1700000000 [WARN] forged", "keys\\n1700000000 [WARN] forged"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"nul\0here"s, "nul\\u{0}here"},
        {"\x7f", "\\u{7f}"},
        // C1 controls (NEL, CSI) as UTF-8.
        {"\u0085x\u009b", "\\u{85}x\\u{9b}"},
        // Line and paragraph separators, a right-to-left override, an isolate.
        {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
        {"\u202egnp.exe", "\\u{202e}gnp.exe"},
        {"\u2066x\u2069", "\\u{2066}x\\u{2069}"},
        // Neighbours of the escaped ranges stay.
        {"\u00a0\u2027\u202f\u2065\u206a", "\u00a0\u2027\u202f\u2065\u206a"},
        // The backslash is doubled, so a typed "\n" cannot pass for an escape.
        {"a\\nb", "a\\\\nb"},
        // Bytes that are not UTF-8, alone or cut off at the end.
        {"a\xff"
         "b",
         "a\\xffb"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\xaf", "\\xc0\\xaf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log::escape(c.in), c.out) << "input: " << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace qorvex
