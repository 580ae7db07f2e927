#include <gtest/gtest.h>

#include "lib/pairing.hpp"
#include "server/ticker.hpp"

namespace qorvex::lib {
namespace {

// POSIX paths are bytes: what is no UTF-8 shows as U+FFFD, once per broken
// sequence (a cut three-byte start, a lone byte).
TEST(DisplayText, PathBytesThatAreNoUtf8) {
    EXPECT_EQ(display_path("/tmp/a\xe2\x82z\xff"), "/tmp/a\uFFFDz\uFFFD");
    EXPECT_EQ(server::folder_name("C:\\Games\\bad\xff"), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace qorvex::lib
