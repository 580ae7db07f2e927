#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace qorvex {
namespace {

using namespace std::chrono_literals;

// Ten sleeps a round: nine woke `usual` late, one `spike` late.
void observe_rounds(SpinMargin& spin, int rounds, Duration usual, Duration spike) {
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 9; ++i) spin.observe(usual);
        spin.observe(spike);
    }
}

TEST(SpinMargin, FollowsTheNinetiethPercentileOfTheLatenessWithHeadroom) {
    SpinMargin spin(100us, 2ms);
    EXPECT_EQ(spin.margin(), 100us);
    // Lateness of 400 us nearly always: the estimate climbs to it.
    observe_rounds(spin, 40, 400us, 400us);
    EXPECT_GE(spin.margin(), 495us);
    EXPECT_LE(spin.margin(), 525us);
    // One sleep in ten losing the CPU for 5 ms does not drag it up.
    observe_rounds(spin, 100, 400us, 5ms);
    EXPECT_LE(spin.margin(), 560us);
}

TEST(SpinMargin, NeverBelowTheFloorNorAboveTheCap) {
    SpinMargin spin(100us, 2ms);
    for (int i = 0; i < 100; ++i) spin.observe(0us);
    EXPECT_EQ(spin.margin(), 100us);
    for (int i = 0; i < 1000; ++i) spin.observe(50ms);
    EXPECT_EQ(spin.margin(), 2ms);
    // And back once the machine is quiet again.
    for (int i = 0; i < 1000; ++i) spin.observe(30us);
    EXPECT_EQ(spin.margin(), 100us);
}

}  // namespace
}  // namespace qorvex
