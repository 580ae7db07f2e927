#include "common/clock.hpp"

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

// Sleeps of the real clock end this early and spin for the rest. Measured on
// a loaded 8-core build machine: a plain 20 ms sleep overshoots by 0.13-0.18 ms
// at the median and 1-7 ms at p99; spinning the last 2 ms brings the median
// to about 0.1 us and p99 to between a few us and 2 ms, depending on load
// (bench/presser.cpp). Spinning through yield() instead was worse than plain
// sleep: under load the yielding thread loses whole time slices.
constexpr Duration kSpinMargin = std::chrono::milliseconds(2);

}  // namespace

void RealClock::sleep_until(Instant t) {
    if (spin_margin_ > Duration::zero()) {
        if (auto coarse = t - spin_margin_; now() < coarse) system_sleep_until(coarse);
        while (now() < t) cpu_relax();
        return;
    }
    system_sleep_until(t);
}

void RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) {
    if (deadline == Instant::max()) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
}

Clock& real_clock() {
    static RealClock* clock = new RealClock(kSpinMargin);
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
