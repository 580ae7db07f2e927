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

namespace {

using namespace std::chrono_literals;
using qorvex::Duration;
using qorvex::RealClock;
using qorvex::keys::InputKey;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double median_us = 0, p99_us = 0, max_us = 0;
    std::size_t count = 0;
};

Figures figures(std::vector<double> overshoot_us) {
    Figures f;
    f.count = overshoot_us.size();
    if (overshoot_us.empty()) return f;
    std::sort(overshoot_us.begin(), overshoot_us.end());
    auto at = [&](double q) {
        return overshoot_us[std::min(overshoot_us.size() - 1, std::size_t(q * double(overshoot_us.size())))];
    };
    f.median_us = at(0.5);
    f.p99_us = at(0.99);
    f.max_us = overshoot_us.back();
    return f;
}

void print(const char* mode, const char* what, const Figures& f) {
    std::printf("%-22s %-14s n=%-5zu median %7.1f us   p99 %7.1f us   max %7.1f us\n", mode, what, f.count, f.median_us,
                f.p99_us, f.max_us);
}

double us(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void raw_sleeps(const char* mode, RealClock& clock, int count) {
    std::vector<double> over;
    for (int i = 0; i < count; ++i) {
        const auto start = clock.now();
        clock.sleep_for(20ms);
        over.push_back(us(clock.now() - start - 20ms));
    }
    print(mode, "raw sleep 20", figures(over));
}

void presser_gaps(const char* mode, RealClock& clock, int presses) {
    const std::vector<InputKey> chord{InputKey::key(0x1D), InputKey::key(0x2A), InputKey::key(0x3F)};
    constexpr int kTaps = 3;
    // The nominal gaps inside one press of three keys, three taps.
    std::vector<Duration> nominal;
    for (int t = 0; t < kTaps; ++t) {
        if (t > 0) nominal.push_back(50ms);
        nominal.insert(nominal.end(), {20ms, 20ms, 50ms, 20ms, 20ms});
    }
    const std::size_t per_press = nominal.size() + 1;

    auto platform = std::make_shared<qorvex::platform::RecordingPlatform>(clock);
    auto presser = qorvex::presser::spawn_presser(platform, clock);
    if (!presser) {
        std::fprintf(stderr, "presser thread starts: %s\n", presser.error().text.c_str());
        std::exit(1);
    }
    const double cpu0 = cpu_seconds();
    const auto wall0 = clock.now();
    for (int i = 0; i < presses; ++i) qorvex::presser::queue_press(*presser, chord, kTaps);
    while (platform->sent().size() < per_press * std::size_t(presses)) std::this_thread::sleep_for(200ms);
    const double wall = std::chrono::duration<double>(clock.now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    presser->tx.reset();  // the thread lets go of nothing and ends

    std::vector<double> over20, over50;
    const auto sent = platform->sent();
    for (int p = 0; p < presses; ++p) {
        for (std::size_t g = 0; g < nominal.size(); ++g) {
            const auto& a = sent[std::size_t(p) * per_press + g];
            const auto& b = sent[std::size_t(p) * per_press + g + 1];
            (nominal[g] == 20ms ? over20 : over50).push_back(us(b.at - a.at - nominal[g]));
        }
    }
    print(mode, "presser 20 ms", figures(over20));
    print(mode, "presser 50 ms", figures(over50));
    std::printf("%-22s cpu %.3f s over %.1f s of pressing: %.3f ms per gap\n", mode, cpu, wall,
                cpu * 1000.0 / double(presses * int(nominal.size())));
}

}  // namespace

int main(int argc, char** argv) {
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
