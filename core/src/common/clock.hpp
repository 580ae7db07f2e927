#pragma once
// The clock that timing code reads and sleeps on. Code whose timing is part of
// its behaviour (the presser, rate limits, the key-watch reporter) takes a
// Clock& so tests can drive it with FakeClock and check every gap exactly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qorvex {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual void sleep_until(Instant t) = 0;
    void sleep_for(Duration d) { sleep_until(now() + d); }

    // One wait of a condition-variable loop: returns after cv is notified, at
    // the deadline, or spuriously, with lock held again; the caller rechecks
    // its predicate and now(). Instant::max() waits without a deadline. This
    // is how a channel's receive-until-deadline follows the clock.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) = 0;
};

// How far ahead of its instant a sleep of the real clock ends, to spin for
// the rest. It follows how late this machine's sleeps have woken recently:
// an estimate of the 90th percentile of the lateness (each sleep moves it up
// by 9 steps when it woke later than the estimate, down by 1 step when not),
// with a quarter more as headroom, bounded by [floor, cap]. Thread-safe;
// exact races between two sleepers only blur the estimate.
class SpinMargin {
public:
    SpinMargin(Duration floor, Duration cap) : floor_(floor), cap_(cap), late_ns_(0) {}

    Duration margin() const;
    // How late a sleep woke after the instant it asked for.
    void observe(Duration late);

    static constexpr Duration kStep = std::chrono::microseconds(2);

private:
    static std::int64_t count(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

    Duration floor_, cap_;
    std::atomic<std::int64_t> late_ns_;
};

// The machine's monotonic clock. A plain sleep ends late by the timer slack
// and whatever the scheduler adds; with a spin margin the thread sleeps until
// that much before the instant and spins for the rest, trading up to the
// margin's worth of CPU per sleep for precision. The margin is fixed, or
// follows the machine (SpinMargin). Only sleeps spin; waits on a condition
// variable do not.
class RealClock final : public Clock {
public:
    explicit RealClock(Duration spin_margin = Duration::zero()) : fixed_margin_(spin_margin) {}
    // A margin that adapts between floor and cap.
    RealClock(Duration floor, Duration cap) : adaptive_(std::in_place, floor, cap) {}

    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(Instant t) override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override;

private:
    Duration fixed_margin_{};
    std::optional<SpinMargin> adaptive_;
};

// The process-wide real clock, with an adaptive spin margin between 100 us
// and 2 ms (the presser's sleeps are the ones that must end on time; its
// thread asks for precise sleeps, common/precise_sleeps.hpp). Never
// destroyed: detached threads keep using it while the process exits.
Clock& real_clock();

// Time that moves only when someone sleeps or waits on it. Tests schedule
// what the outside world does (a command arrives, the game loses focus) at
// fake instants with at()/after(); a sleeper or waiter that reaches such an
// instant runs the action on its own thread with now() set to that instant.
// A waiter with nothing scheduled before its deadline jumps to the deadline at
// once, so a thread waiting for work costs no real time.
//
// Meant to be driven from one thread; now() and at() are safe from any thread.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant{});

    Instant now() const override;
    void sleep_until(Instant t) override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override;

    // Runs action when time reaches t (at once on the next sleep or wait when
    // t is already past). Actions due at the same instant run in the order in
    // which they were scheduled.
    void at(Instant t, std::function<void()> action);
    void after(Duration d, std::function<void()> action) { at(now() + d, std::move(action)); }

    // Moves time forward by d, running what falls due on the way.
    void advance(Duration d) { sleep_for(d); }

    // Actions not run yet.
    std::size_t scheduled() const;

private:
    // Runs the earliest action due at or before limit, moving time to it.
    // False when there is none.
    bool run_next(Instant limit);
    void move_to(Instant t);

    mutable std::mutex mutex_;
    Instant now_;
    std::uint64_t next_seq_ = 0;
    std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> actions_;
};

}  // namespace qorvex
