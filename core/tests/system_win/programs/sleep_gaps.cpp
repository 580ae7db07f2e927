// Prints how late the presser's fixed gaps (20 ms and 50 ms) end on this
// system: the high-resolution waitable timer under RealClock's sleeps against
// plain Sleep. Figures only, no pass or fail.
// Usage: sleep_gaps [rounds]   (default 100 per gap and way)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/system_sleep.hpp"

namespace {

using namespace std::chrono;

void report(const char* way, milliseconds gap, int rounds, const std::function<void()>& sleep) {
    std::vector<double> late;
    for (int i = 0; i < rounds; ++i) {
        const auto start = steady_clock::now();
        sleep();
        late.push_back(duration<double, std::milli>(steady_clock::now() - start - gap).count());
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double q) {
        return late[std::min(late.size() - 1, static_cast<std::size_t>(q * late.size()))];
    };
    std::printf("%-22s %2lld ms gap: overshoot median %.3f ms, p99 %.3f ms, max %.3f ms\n", way,
                static_cast<long long>(gap.count()), at(0.5), at(0.99), late.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    for (const milliseconds gap : {20ms, 50ms}) {
        report("high-resolution timer", gap, rounds, [gap] { qorvex::system_sleep_until(steady_clock::now() + gap); });
        report("Sleep", gap, rounds, [gap] { Sleep(static_cast<DWORD>(gap.count())); });
    }
    return 0;
}
