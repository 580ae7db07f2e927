/*
 * Sets a 1 ns timer slack on the calling Linux thread; elsewhere does nothing.
 */
#include "common/precise_sleeps.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace qorvex {

void use_precise_sleeps_on_this_thread() {
#ifdef __linux__
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace qorvex
