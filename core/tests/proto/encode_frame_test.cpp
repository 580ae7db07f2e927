/*
 * Tests encode_frame, which writes a Down variant as one JSON line ending in "\n", and
 * clean_device_name. Expected outputs are exact bytes, so member order, omitted members and the
 * choice of escapes are all fixed. A round trip rewrites an encoded ack as a press frame to check
 * that decode_up returns the same texts.
 */
#include <gtest/gtest.h>

#include "proto/messages.hpp"

namespace qorvex::proto {
namespace {

TEST(EncodeFrame, WritesExactBytes) {
    // An Ack with an empty key leaves the key member out, while an empty Status binds is still
    // written. seq up to 2^64-1 is written as a plain integer.
    const std::pair<Down, std::string> cases[] = {
        {down::Hello{1, "0a1b2c3d", "Desk PC", "AAAAAAAAAAAAAAAAAAAAAA"},
         "{\"t\":\"hello\",\"v\":1,\"velket\":\"0a1b2c3d\",\"name\":\"Desk "
         "PC\",\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA\"}\n"},
        {down::Ready{"keys"}, "{\"t\":\"ready\",\"role\":\"keys\"}\n"},
        {down::Denied{"pair"}, "{\"t\":\"denied\",\"why\":\"pair\"}\n"},
        {down::Ack{7, "ok", ""}, "{\"t\":\"ack\",\"seq\":7,\"r\":\"ok\"}\n"},
        {down::Ack{0, "bad", ""}, "{\"t\":\"ack\",\"seq\":0,\"r\":\"bad\"}\n"},
        {down::Ack{18446744073709551615u, "ok", "LAlt+F5"},
         "{\"t\":\"ack\",\"seq\":18446744073709551615,\"r\":\"ok\",\"key\":\"LAlt+F5\"}\n"},
        {down::Status{"focused", true, "", 0},
         "{\"t\":\"status\",\"game\":\"focused\",\"service\":true,\"binds\":\"\",\"held\":0}\n"},
        {down::Status{"closed", false, "C:\\Games\\LIVE", 12},
         "{\"t\":\"status\",\"game\":\"closed\",\"service\":false,\"binds\":\"C:\\\\Games\\\\LIVE\",\"held\":12}\n"},
        {down::Saw{"v_engineering_assignment_weapons_increase"},
         "{\"t\":\"saw\",\"action\":\"v_engineering_assignment_weapons_increase\"}\n"},
    };
    for (const auto& [message, want] : cases) EXPECT_EQ(encode_frame(message), want);
}

TEST(EncodeFrame, EscapesOnlyQuotesBackslashesAndControls) {
    // Only quotes, backslashes and C0 controls are escaped, the slash stays bare, and DEL and
    // non-ASCII bytes pass through unchanged.
    std::string text = "\"\\/\b\t\n\f\r";
    // The NUL is appended separately because inside a string literal it would end the C string.
    text += std::string(1, '\0');
    text += "\x1B\x1F\x7F\xC3\xA9\xF0\x9F\x98\x80<>&'";
    EXPECT_EQ(encode_frame(down::Saw{text}),
              "{\"t\":\"saw\",\"action\":\"\\\"\\\\/"
              "\\b\\t\\n\\f\\r\\u0000\\u001b\\u001f\x7F\xC3\xA9\xF0\x9F\x98\x80<>&'\"}\n");
}

TEST(EncodeFrame, DecodesBackToTheSameTexts) {
    // A frame written by us, read as a tablet line, keeps every text intact.
    std::string text = "a\"b\\c\x01\x1F\xC3\xA9\xF0\x9F\x98\x80";
    auto frame = encode_frame(down::Ack{3, text, text});
    ASSERT_NE(frame.find("\"t\":\"ack\""), std::string::npos);
    // An ack's seq, r and key match a press's seq, action and key, so swapping the 5-byte "ack"
    // tag and the 3-byte "r" name turns it into a tablet frame.
    frame.replace(frame.find("\"ack\""), 5, "\"press\"");
    frame.replace(frame.find("\"r\""), 3, "\"action\"");
    auto up = decode_up(frame);
    ASSERT_TRUE(up.has_value()) << up.error().text;
    EXPECT_EQ(std::get<up::Press>(*up), (up::Press{3, text, text}));
}

// C0, DEL and C1 controls and bytes that are not UTF-8 are dropped, and the 40-character cap
// counts characters that remain after dropping. Nothing is trimmed, and a zero-width space is
// kept.
TEST(CleanDeviceName, DropsControlsAndKeeps40Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {"Tab\x07let", "Tablet"},
        {std::string(45, 'x'), std::string(40, 'x')},
        {"a\xC2\x85"
         "b\xC3\xA9",
         "ab\xC3\xA9"},                              // U+0085 dropped, U+00E9 kept
        {std::string("\0\x1F\x7F\xC2\x9F", 5), ""},  // only controls
        {"  padded  ", "  padded  "},                // no trimming
        {"z\xE2\x80\x8B"
         "w",
         "z\xE2\x80\x8B"
         "w"},  // zero-width space stays
        {"ab\xFF"
         "cd",
         "abcd"},  // not UTF-8: dropped
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_device_name(in), want) << testing::PrintToString(in);

    // 40 characters, not bytes: 45 four-byte characters give 160 bytes.
    std::string emoji;
    for (int i = 0; i < 45; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(clean_device_name(emoji), emoji.substr(0, 160));
    // Controls do not count toward the 40.
    std::string mixed;
    for (int i = 0; i < 45; ++i) mixed += "\x01y";
    EXPECT_EQ(clean_device_name(mixed), std::string(40, 'y'));
}

}  // namespace
}  // namespace qorvex::proto
