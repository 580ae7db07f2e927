/*
 * Works out a token bucket's refill from elapsed steady-clock time, capped at the burst size.
 */
#include "common/token_bucket.hpp"

#include <algorithm>

namespace qorvex {

double refilled_tokens(double tokens, std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now, double burst, double per_second) {
    if (now <= last) return tokens;
    const auto elapsed = now - last;
    // Whole seconds and the nanosecond remainder are converted separately; for example, 2.5 s at 4
    // per second adds 10 tokens, and the result is then capped at burst.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    return std::min(tokens + seconds * per_second, burst);
}

}  // namespace qorvex
