#pragma once
// The system's plain sleep under RealClock. One version per system:
// system_sleep_posix.cpp (the standard library's sleep, which ends within the
// timer slack) and system_sleep_win.cpp (a high-resolution waitable timer:
// Sleep and the standard library's sleep round up to the system timer's tick,
// 15.6 ms by default, so a 20 ms gap would last about 31 ms).

#include "common/clock.hpp"

namespace qorvex {

void system_sleep_until(Instant t);

}  // namespace qorvex
