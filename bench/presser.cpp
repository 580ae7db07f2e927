// Presser timing on this machine's real clock: how far the measured gaps
// between the events of a chord overshoot the nominal 20 ms and 50 ms.
//
//   bench_presser [presses]     (default 15; each press is 3 keys x 3 taps)
//
// Ways of sleeping are compared: the thread's plain sleep, and sleeps that
// end a fixed margin early and spin until the instant, and the adaptive
// margin of real_clock() (100 us to 2 ms, following how late this machine's
// sleeps wake; it was a fixed 2 ms before the presser thread asked for a
// timer slack of 1 ns). Raw sleeps of 20 ms on this thread are measured too, without the
// presser around them, with the default timer slack and with 1 ns. CPU is
// the whole process's over the pressing, per gap (one single-key press has
// one 50 ms gap). The machine's load shows in the tails: run it when the
// machine is otherwise quiet and more than once.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "platform/recording_platform.hpp"
#include "presser/presser.hpp"
#include "presser_gaps.hpp"

// The process's processor time so far, in seconds.
double presser_bench::cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    using namespace presser_bench;
    using qorvex::RealClock;
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    struct Mode {
        const char* name;
        Duration margin;
    };
    for (unsigned long slack : {0UL, 1UL}) {
        // 0 restores the thread's default slack (50 us).
        ::prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL);
        RealClock clock;
        raw_sleeps(slack == 0 ? "default slack" : "slack 1 ns", clock, 200);
    }
    for (auto mode : {Mode{"plain sleep", Duration::zero()}, Mode{"sleep + 100 us spin", 100us},
                      Mode{"sleep + 500 us spin", 500us}, Mode{"sleep + 2 ms spin", 2ms}}) {
        RealClock clock(mode.margin);
        presser_gaps(mode.name, clock, presses);
    }
    RealClock adaptive(100us, 2ms);
    presser_gaps("adaptive 0.1-2 ms", adaptive, presses);
    return 0;
}
