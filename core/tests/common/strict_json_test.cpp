#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "common/strict_json.hpp"

namespace qorvex {

namespace {

using nlohmann::json;

// The value that the strict reader hands to a handler, built as a document.
std::optional<json> read(std::string_view text) {
    json result;
    nlohmann::detail::json_sax_dom_parser<json> sax(result, /*allow_exceptions=*/false);
    if (!parse_strict_json(text, sax)) return std::nullopt;
    return result;
}

constexpr double kMax = std::numeric_limits<double>::max();

TEST(StrictJson, NumbersBeyondADoubleReachTheHandlerAsTheLargestDouble) {
    const std::pair<std::string, json> cases[] = {
        {"1e400", kMax},
        {"-1e400", -kMax},
        {"[1E+400,-0.5e310,1" + std::string(400, '0') + "]", json::array({kMax, -kMax, kMax})},
        {"{\"a\":1e99999999999999999999999999}", json{{"a", kMax}}},
        {"1.7976931348623159e308", kMax},  // past the rounding edge of the largest double
        // in range: as the parser reads them
        {"1.7976931348623157e308", kMax},
        {"1e-400", 0.0},
        {"0e999999", 0.0},
        {"-0.000001e310", -1e304},
        {"[18446744073709551615,18446744073709551616]", json::array({18446744073709551615u, 18446744073709551616.0})},
        // text that only looks like a number
        {"[\"1e400\",\"\\\"1e400\",\"\\\\\",1e400]", json::array({"1e400", "\"1e400", "\\", kMax})},
    };
    for (const auto& [text, expected] : cases) {
        auto got = read(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, expected) << text;
    }
}

TEST(StrictJson, RefusesWhatTheParserWouldCutShortOrSkip) {
    const std::string cases[] = {
        std::string("{}\0junk", 7),
        std::string("{}\0", 3),
        std::string("\0{}", 3),
        std::string("[\"a\0b\"]", 7),
        "\xEF\xBB\xBF{}",
        // rewriting a number never makes bad text good
        "01e400",
        "1e400e5",
        "[1e400 1e400]",
        "null1e400",
        "[true1e400]",
        "\"1e400",
        "-1e400.5",
        "1e400,",
    };
    for (const auto& text : cases) EXPECT_EQ(read(text), std::nullopt) << testing::PrintToString(text);
}

}  // namespace

}  // namespace qorvex
