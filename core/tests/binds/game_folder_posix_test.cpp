#include <gtest/gtest.h>

#include "binds/game_folder.hpp"

namespace qorvex::binds {
namespace {

// POSIX paths are bytes, not necessarily UTF-8; the folder keeps them as they are.
TEST(GameFolder, PathBytesThatAreNoUtf8StayAsTheyAre) {
    auto found = game_folder_from_exe("\xff\\Bin64\\x.exe");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->native(), "\xff");
}

}  // namespace
}  // namespace qorvex::binds
