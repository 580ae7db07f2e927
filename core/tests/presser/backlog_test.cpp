// What may wait for the presser: a hold of one key takes no presser time,
// so the number of waiting commands is bounded as well as their time.
#include <gtest/gtest.h>

#include <chrono>

#include "presser/backlog.hpp"

namespace qorvex::presser {
namespace {

using namespace std::chrono_literals;

TEST(Backlog, NoMoreThanSixtyFourCommandsWaitWhateverTheirTime) {
    Backlog backlog;
    for (std::size_t i = 0; i < kMaxWaiting; ++i) EXPECT_TRUE(backlog.try_add(0ms)) << i;
    EXPECT_FALSE(backlog.try_add(0ms));
    EXPECT_FALSE(backlog.try_add(50ms));
    EXPECT_EQ(backlog.waiting(), 0ms);

    // Each one taken out, or uncounted after a failed send, makes room for one.
    EXPECT_TRUE(backlog.take(1, 0ms));
    EXPECT_TRUE(backlog.try_add(50ms));
    EXPECT_FALSE(backlog.try_add(0ms));
    backlog.remove(50ms);
    EXPECT_TRUE(backlog.try_add(0ms));
    EXPECT_EQ(backlog.waiting(), 0ms);
}

}  // namespace
}  // namespace qorvex::presser
