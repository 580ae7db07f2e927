#include "common/clock.hpp"

#include <algorithm>
#include <thread>
#include "common/system_sleep.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qorvex {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Sleeps of the real clock end early by a margin that follows the machine,
// and spin for the rest. Measured (bench/presser.cpp): a plain 20 ms sleep
// overshoots by 0.13-0.18 ms at the median and 1-7 ms at p99 on a loaded
// 8-core build machine; a fixed 2 ms spin brought the median to about 0.1 us
// and p99 to between a few us and 2 ms, at up to 2 ms of CPU per sleep. With
// the presser's timer slack at 1 ns most wake-ups of a quiet machine come
// within the floor, so a sleep spins well under 0.1 ms; under load the margin
// grows with the wake-ups' lateness (its tail is the thread losing the CPU,
// which no spin covers). Spinning through yield() instead was worse than
// plain sleep: under load the yielding thread loses whole time slices.
constexpr Duration kSpinFloor = std::chrono::microseconds(100);
constexpr Duration kSpinCap = std::chrono::milliseconds(2);

// The system's own sleep: within the thread's timer slack on POSIX, a
// high-resolution waitable timer on Windows.
void sleep_coarsely_until(Instant t) { system_sleep_until(t); }

}  // namespace

Duration SpinMargin::margin() const {
    const std::int64_t late = late_ns_.load(std::memory_order_relaxed);
    return std::clamp<Duration>(std::chrono::nanoseconds(late + late / 4), floor_, cap_);
}

void SpinMargin::observe(Duration late) {
    const std::int64_t estimate = late_ns_.load(std::memory_order_relaxed);
    const std::int64_t step = count(kStep);
    const std::int64_t next = count(late) > estimate ? estimate + 9 * step : estimate - step;
    late_ns_.store(std::clamp<std::int64_t>(next, 0, count(cap_)), std::memory_order_relaxed);
}

void RealClock::sleep_until(Instant t) {
    const Duration margin = adaptive_ ? adaptive_->margin() : fixed_margin_;
    if (margin <= Duration::zero()) {
        sleep_coarsely_until(t);
        return;
    }
    if (const Instant coarse = t - margin; now() < coarse) {
        sleep_coarsely_until(coarse);
        if (adaptive_) adaptive_->observe(now() - coarse);
    }
    while (now() < t) cpu_relax();
}

void RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) {
    if (deadline == Instant::max()) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
}

Clock& real_clock() {
    static RealClock* clock = new RealClock(kSpinFloor, kSpinCap);
    return *clock;
}

FakeClock::FakeClock(Instant start) : now_(start) {}

Instant FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeClock::move_to(Instant t) {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
}

bool FakeClock::run_next(Instant limit) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        auto it = actions_.begin();
        if (it == actions_.end() || it->first.first > limit) return false;
        if (it->first.first > now_) now_ = it->first.first;
        action = std::move(it->second);
        actions_.erase(it);
    }
    // Outside the lock: the action may read the time or schedule more.
    action();
    return true;
}

void FakeClock::sleep_until(Instant t) {
    while (run_next(t)) {
    }
    move_to(t);
}

void FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) {
    bool has_due;
    {
        std::lock_guard guard(mutex_);
        has_due = !actions_.empty() && actions_.begin()->first.first <= deadline;
    }
    if (has_due) {
        // The action may send on the very channel whose lock the caller holds.
        lock.unlock();
        run_next(deadline);
        lock.lock();
        return;
    }
    if (deadline == Instant::max()) {
        // Nothing can happen in fake time: only another thread can wake us.
        cv.wait(lock);
        return;
    }
    move_to(deadline);
}

void FakeClock::at(Instant t, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(std::pair{t, next_seq_++}, std::move(action));
}

std::size_t FakeClock::scheduled() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

}  // namespace qorvex
