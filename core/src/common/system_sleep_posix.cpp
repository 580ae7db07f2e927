/*
 * Sleeps until the given Instant through the standard library on POSIX systems.
 */
#include <thread>

#include "common/system_sleep.hpp"

namespace qorvex {

void system_sleep_until(Instant t) { std::this_thread::sleep_until(t); }

}  // namespace qorvex
