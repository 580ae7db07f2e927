// Presser timing on Windows (run it under Wine here, on Windows for the real
// figures): the gaps of 20 ms and 50 ms with the real clock's high-resolution
// waitable timer, against the system's plain Sleep, which rounds up to the
// timer tick (15.6 ms by default).
//
//   bench_presser_win [presses]     (default 15; each press is 3 keys x 3 taps)
//
// Modes: Sleep (whole milliseconds, rounded up), the waitable timer alone,
// and the waitable timer with the 2 ms spin that the program's real clock
// adds.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "presser_gaps.hpp"

namespace presser_bench {

double cpu_seconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// The monotonic clock, sleeping with Sleep() for the whole milliseconds left.
class SleepClock final : public qorvex::Clock {
public:
    qorvex::Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(qorvex::Instant t) override {
        for (auto left = t - now(); left > Duration::zero(); left = t - now()) {
            Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    qorvex::Instant deadline) override {
        real_.wait_until(lock, cv, deadline);
    }

private:
    qorvex::RealClock real_;
};

}  // namespace presser_bench

int main(int argc, char** argv) {
    using namespace presser_bench;
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    SleepClock sleep_clock;
    qorvex::RealClock timer(Duration::zero());
    qorvex::RealClock timer_spin(2ms);
    struct Mode {
        const char* name;
        qorvex::Clock& clock;
    };
    for (auto mode :
         {Mode{"Sleep", sleep_clock}, Mode{"waitable timer", timer}, Mode{"timer + 2 ms spin", timer_spin}}) {
        raw_sleeps(mode.name, mode.clock, 100);
        presser_gaps(mode.name, mode.clock, presses);
    }
    return 0;
}
