// Presser timing on this machine's real clock: how far the measured gaps
// between the events of a chord overshoot the nominal 20 ms and 50 ms.
//
//   bench_presser [presses]     (default 15; each press is 3 keys x 3 taps)
//
// Ways of sleeping are compared: the thread's plain sleep, and sleeps that
// end 1 ms or 2 ms early and spin until the instant (2 ms is what the
// program's real clock does). Raw sleeps of 20 ms are measured too, without
// the presser around them. The machine's load shows in the tails: run it
// when the machine is otherwise quiet and more than once.

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "presser_gaps.hpp"

namespace presser_bench {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace presser_bench

int main(int argc, char** argv) {
    using namespace presser_bench;
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    struct Mode {
        const char* name;
        Duration margin;
    };
    for (auto mode :
         {Mode{"plain sleep", Duration::zero()}, Mode{"sleep + 1 ms spin", 1ms}, Mode{"sleep + 2 ms spin", 2ms}}) {
        qorvex::RealClock clock(mode.margin);
        raw_sleeps(mode.name, clock, 200);
        presser_gaps(mode.name, clock, presses);
    }
    return 0;
}
