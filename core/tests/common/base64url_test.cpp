#include <gtest/gtest.h>

#include "common/base64url.hpp"

namespace qorvex {

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64url, RoundTripsRfcVectorsWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (auto [plain, coded] : cases) {
        EXPECT_EQ(base64url_encode(bytes(plain)), coded);
        auto back = base64url_decode(coded);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(*back, bytes(plain));
    }
}

TEST(Base64url, RefusesNonCanonicalText) {
    // padding, the standard alphabet, a one-character last group, white space,
    // and spare bits that are not zero ("Zh", "Zm9")
    for (const char* bad : {"Zg==", "Zm9v+", "Zm9/", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v", "Zm8="}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

}  // namespace qorvex
