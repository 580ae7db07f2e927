/*
 * Tests decode_up, which turns one text line into an Up variant or an error value. Table-driven
 * cases check which frames decode, and to what, in both the object and array forms. Every refusal
 * must carry non-empty error text. Two further tests feed deep unbalanced nesting and randomly
 * mutated valid frames, and check only that no exception escapes. PrintTo makes gtest show an Up
 * readably when EXPECT_EQ fails.
 */
#include <gtest/gtest.h>

#include <random>

#include "proto/messages.hpp"

namespace qorvex::proto {

// Readable failure output for the variants.
void PrintTo(const Up& up, std::ostream* os) {
    std::visit(
        [os](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The final branch serves both Press and Down, which share seq, action and key; the
            // ternary only picks the label.
            if constexpr (std::is_same_v<M, up::Auth>) {
                *os << "Auth{" << m.role << "," << m.mac << "," << m.device << "}";
            } else if constexpr (std::is_same_v<M, up::Ping>) {
                *os << "Ping{" << m.seq << "}";
            } else if constexpr (std::is_same_v<M, up::Up>) {
                *os << "Up{" << m.seq << "," << m.action << "}";
            } else {
                *os << (std::is_same_v<M, up::Press> ? "Press{" : "Down{") << m.seq << "," << m.action << "," << m.key
                    << "}";
            }
        },
        up);
}

namespace {

// Each case pairs a raw frame, line ending included, with the variant it must decode to. Members
// may come in any order and key or device may be left out, becoming empty. Unknown members are
// skipped even when repeated or holding numbers beyond a double. Escapes are decoded in names and
// the tag too, and seq reaches 2^64-1.
TEST(DecodeUp, AcceptsBothFormsAndSkipsUnknownMembers) {
    const std::pair<std::string, Up> cases[] = {
        {"{\"t\":\"ping\",\"seq\":1}\r\n", up::Ping{1}},
        {"{\"seq\":5,\"t\":\"ping\",\"note\":[1,{\"a\":null}]}\n", up::Ping{5}},
        {"[\"ping\",5]\n", up::Ping{5}},
        {" \t{ \"t\" : \"ping\" , \"seq\" : 0 }  \r\n", up::Ping{0}},
        {"{\"t\":\"press\",\"seq\":1,\"action\":\"x\"}\n", up::Press{1, "x", ""}},
        {"{\"t\":\"press\",\"seq\":2,\"action\":\"x\",\"key\":\"lalt+f5\"}\n", up::Press{2, "x", "lalt+f5"}},
        {"[\"down\",3,\"x\",\"f5\"]\n", up::Down{3, "x", "f5"}},
        {"[\"down\",3,\"x\"]\n", up::Down{3, "x", ""}},
        // a field of another variant is only an unknown member here
        {"{\"t\":\"up\",\"seq\":1,\"action\":\"x\",\"key\":\"f5\"}\n", up::Up{1, "x"}},
        // unknown members may repeat and hold anything
        {"{\"t\":\"ping\",\"seq\":1,\"x\":1,\"x\":-2.5e3,\"y\":null,\"z\":true}\n", up::Ping{1}},
        // also numbers beyond the range of a double
        {"{\"t\":\"ping\",\"seq\":1,\"x\":1e400,\"y\":[-1E+999,{\"z\":1" + std::string(400, '0') + "}]}\n",
         up::Ping{1}},
        {"{\"t\":\"up\",\"seq\":1,\"action\":\"1e400\",\"key\":1e400}\n", up::Up{1, "1e400"}},
        {"{\"t\":\"auth\",\"role\":\"keys\",\"mac\":\"m\"}\n", up::Auth{"keys", "m", ""}},
        {"[\"auth\",\"game\",\"m\",\"Tab\"]\n", up::Auth{"game", "m", "Tab"}},
        // escapes are decoded, the tag's too; a surrogate pair is one character
        {"{\"\\u0074\":\"p\\u0069ng\",\"seq\":1}\n", up::Ping{1}},
        {"{\"t\":\"auth\",\"role\":\"k\\\"\\\\\\/\\n\",\"mac\":\"\\ud83d\\ude00\",\"device\":\"\\u0000\"}\n",
         up::Auth{"k\"\\/\n", "\xF0\x9F\x98\x80", std::string(1, '\0')}},
        {"{\"t\":\"ping\",\"seq\":18446744073709551615}\n", up::Ping{18446744073709551615u}},
    };
    for (const auto& [frame, want] : cases) {
        auto got = decode_up(frame);
        // gtest evaluates the streamed message only on failure, so error() is read only when there
        // is no value.
        ASSERT_TRUE(got.has_value()) << frame << ": " << got.error().text;
        EXPECT_EQ(*got, want) << frame;
    }
}

TEST(DecodeUp, RefusesEverythingElse) {
    std::string deep_ignored =
        "{\"t\":\"ping\",\"seq\":1,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}\n";
    // The message object is level 1, so 126 brackets reach 127 levels, which is accepted, while
    // 127 brackets reach 128, which must be refused; the pair pins the limit exactly.
    std::string too_deep = "{\"t\":\"ping\",\"seq\":1,\"x\":" + std::string(127, '[') + std::string(127, ']') + "}\n";
    ASSERT_TRUE(decode_up(deep_ignored).has_value()) << "127 levels, the message counted, are allowed";

    // The refusals are grouped by comment. The tag must be an exact lowercase string given once,
    // and comes first in the array form. Known fields may not repeat or be null, and the array
    // form takes an exact count. seq must be a plain unsigned integer within 64 bits. 1e400 is
    // refused as seq or key even though an unknown member may hold it. After the value, only
    // spaces, tabs and a line ending may follow.
    const std::string cases[] = {
        "\n",
        "",
        "   \r\n",
        "\"ping\"\n",
        "5\n",
        "null\n",
        "[]\n",
        "{}\n",
        too_deep,
        // the tag
        "{\"t\":\"Ping\",\"seq\":5}\n",
        "{\"t\":\"ping\",\"t\":\"ping\",\"seq\":5}\n",
        "{\"seq\":5}\n",
        "{\"t\":5,\"seq\":5}\n",
        "{\"t\":[\"ping\"],\"seq\":5}\n",
        "[5,\"ping\"]\n",
        // fields
        "{\"t\":\"ping\",\"seq\":5,\"seq\":6}\n",
        "{\"t\":\"press\",\"seq\":1}\n",
        "{\"t\":\"press\",\"seq\":1,\"action\":\"x\",\"key\":null}\n",
        "{\"t\":\"auth\",\"role\":\"keys\",\"mac\":\"m\",\"device\":null}\n",
        "{\"t\":\"auth\",\"role\":\"keys\",\"mac\":null}\n",
        "{\"t\":\"press\",\"seq\":1,\"action\":5}\n",
        "[\"ping\"]\n",
        "[\"ping\",5,6]\n",
        "[\"up\",1,\"x\",\"f5\"]\n",
        "[\"press\",1,\"x\",null]\n",
        // seq
        "{\"t\":\"ping\",\"seq\":18446744073709551616}\n",
        "{\"t\":\"ping\",\"seq\":-1}\n",
        "{\"t\":\"ping\",\"seq\":-0}\n",
        "{\"t\":\"ping\",\"seq\":1.0}\n",
        "{\"t\":\"ping\",\"seq\":1e2}\n",
        "{\"t\":\"ping\",\"seq\":\"1\"}\n",
        "{\"t\":\"ping\",\"seq\":null}\n",
        "{\"t\":\"ping\",\"seq\":01}\n",
        "{\"t\":\"ping\",\"seq\":+1}\n",
        "{\"t\":\"ping\",\"seq\":1e400}\n",
        "[\"ping\",1e400]\n",
        "{\"t\":\"press\",\"seq\":1,\"action\":\"x\",\"key\":-1e400}\n",
        // strings
        "{\"t\":\"up\",\"seq\":1,\"action\":\"\\ud800\"}\n",
        "{\"t\":\"up\",\"seq\":1,\"action\":\"\\udc00x\"}\n",
        "{\"t\":\"up\",\"seq\":1,\"action\":\"\\ud800\\u0041\"}\n",
        "{\"t\":\"up\",\"seq\":1,\"action\":\"a\tb\"}\n",
        "{\"t\":\"up\",\"seq\":1,\"action\":\"\xC0\x80\"}\n",
        // what may follow the value
        "{\"t\":\"ping\",\"seq\":1}{\"t\":\"ping\",\"seq\":2}\n",
        "{\"t\":\"ping\",\"seq\":1} x\n",
        std::string("{\"t\":\"ping\",\"seq\":1}\n") + '\0',
        std::string("{\"t\":\"ping\",\"seq\":1}") + '\0' + "junk\n",
        "\xEF\xBB\xBF{\"t\":\"ping\",\"seq\":1}\n",
        "{\"t\":\"ping\",\"seq\":1}\f\n",
        "{\"t\":\"ping\",\"seq\":1,}\n",
        "{\"t\":\"ping\",\"seq\":1 // c\n}\n",
    };
    for (const auto& frame : cases) {
        auto got = decode_up(frame);
        EXPECT_FALSE(got.has_value()) << testing::PrintToString(frame);
        // The guard keeps error() from being read on a result that unexpectedly holds a value.
        if (!got) {
            EXPECT_FALSE(got.error().text.empty());
        }
    }
}

TEST(DecodeUp, SurvivesHostileNesting) {
    // Far deeper than allowed, unbalanced: refused without exhausting the stack.
    EXPECT_FALSE(decode_up(std::string(100000, '[')).has_value());
    // Here the depth is reached inside an unknown member after a valid tag and seq, so the limit
    // must also hold while members are being skipped.
    EXPECT_FALSE(decode_up("{\"t\":\"ping\",\"seq\":1,\"x\":" + std::string(100000, '{')).has_value());
}

TEST(DecodeUp, MutatedFramesNeverEscapeAsExceptions) {
    // Byte flips, cuts and repeats of valid frames: each must come back as a
    // value, decoded or refused (the sanitizer build checks memory as well).
    const std::string seeds[] = {
        "{\"t\":\"press\",\"seq\":1,\"action\":\"x\",\"key\":\"\\ud83d\\ude00\"}\n",
        "[\"auth\",\"keys\",\"mac\",\"dev\"]\r\n",
        "{\"seq\":5,\"t\":\"ping\",\"note\":[1,{\"a\":null,\"b\":-1.5e3}]}\n",
    };
    // A fixed seed makes the mutations the same on every run, and the printed frame names a
    // failing input.
    std::mt19937 rng(7);
    for (const auto& seed : seeds) {
        for (int round = 0; round < 3000; ++round) {
            std::string frame = seed;
            // Each round makes 1 to 4 edits, stopping early if the frame has been emptied.
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !frame.empty(); ++e) {
                // at is always below size, and erase and substr clamp counts that run past the
                // end, so every edit stays in range.
                std::size_t at = rng() % frame.size();
                switch (rng() % 4) {
                    case 0: frame[at] = static_cast<char>(rng()); break;
                    case 1: frame.erase(at, 1 + rng() % 4); break;
                    case 2: frame.insert(at, frame.substr(at, rng() % 8)); break;
                    default: frame.resize(at); break;
                }
            }
            EXPECT_NO_THROW({
                auto up = decode_up(frame);
                if (up) {
                    // Decoded device names are also passed through clean_device_name, so arbitrary
                    // decoded text reaches it too.
                    if (auto* auth = std::get_if<up::Auth>(&*up)) (void)clean_device_name(auth->device);
                }
            }) << testing::PrintToString(frame);
        }
    }
}

}  // namespace
}  // namespace qorvex::proto
