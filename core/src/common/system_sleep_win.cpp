#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/system_sleep.hpp"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qorvex {

namespace {

// One timer per sleeping thread, made on its first sleep and kept for the
// thread's life. Systems before Windows 10 1803 refuse the high-resolution
// flag: those threads fall back to the standard library's sleep.
class ThreadTimer {
public:
    ThreadTimer()
        : handle_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_MODIFY_STATE | SYNCHRONIZE)) {}
    ~ThreadTimer() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // False when the timer could not be used; the caller sleeps otherwise.
    bool wait(std::chrono::nanoseconds d) {
        if (handle_ == nullptr) return false;
        LARGE_INTEGER due;
        // Negative: relative to now, in units of 100 ns; at least one unit.
        due.QuadPart = -std::max<LONGLONG>(1, static_cast<LONGLONG>(d.count() / 100));
        if (!SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) return false;
        return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_;
};

}  // namespace

void system_sleep_until(Instant t) {
    thread_local ThreadTimer timer;
    for (;;) {
        const auto left = t - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return;
        if (!timer.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
            std::this_thread::sleep_until(t);
            return;
        }
    }
}

}  // namespace qorvex
