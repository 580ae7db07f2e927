#pragma once
// Presser timing on a real clock, shared by the benchmark programs of each
// system: how far the measured gaps between the events of a chord overshoot
// the nominal 20 ms and 50 ms, and how long raw sleeps of 20 ms last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "platform/recording_platform.hpp"
#include "presser/presser.hpp"

namespace presser_bench {

using namespace std::chrono_literals;
using qorvex::Duration;
using qorvex::keys::InputKey;

// The process's processor time so far, in seconds (one version per system).
double cpu_seconds();

struct Figures {
    double median_us = 0, p99_us = 0, max_us = 0;
    std::size_t count = 0;
};

inline Figures figures(std::vector<double> overshoot_us) {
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

inline void print(const char* mode, const char* what, const Figures& f) {
    std::printf("%-22s %-14s n=%-5zu median %7.1f us   p99 %7.1f us   max %7.1f us\n", mode, what, f.count, f.median_us,
                f.p99_us, f.max_us);
}

inline double us(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline void raw_sleeps(const char* mode, qorvex::Clock& clock, int count) {
    std::vector<double> over;
    for (int i = 0; i < count; ++i) {
        const auto start = clock.now();
        clock.sleep_for(20ms);
        over.push_back(us(clock.now() - start - 20ms));
    }
    print(mode, "raw sleep 20", figures(over));
}

inline void presser_gaps(const char* mode, qorvex::Clock& clock, int presses) {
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
    platform->set_focused(true);  // the presser drops what it would send to another window
    auto presser = qorvex::presser::spawn_presser(platform, clock);
    if (!presser) {
        std::fprintf(stderr, "presser thread starts: %s\n", presser.error().text.c_str());
        std::exit(1);
    }
    const double cpu0 = cpu_seconds();
    const auto wall0 = clock.now();
    // The presser takes about a second of waiting work at a time: queue the
    // next press as soon as there is room, so that it never runs dry.
    for (int i = 0; i < presses; ++i) {
        while (qorvex::presser::queue_press(*presser, 1, chord, kTaps) != qorvex::presser::Queued::Yes) {
            std::this_thread::sleep_for(10ms);
        }
    }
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

}  // namespace presser_bench
