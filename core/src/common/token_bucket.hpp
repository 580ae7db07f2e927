#pragma once
// The refill of a token bucket: the limits on what a peer may do in a second
// (presses, connections of one address, TLS messages after the handshake) all
// count the same way, each with its own burst, rate and record.

#include <chrono>

namespace qorvex {

// `tokens` after the time from `last` to `now` at `per_second` tokens a
// second, never past `burst`; unchanged when `now` is not later than `last`.
// Whole seconds and the nanoseconds beyond them both count, however long the
// bucket was left alone.
double refilled_tokens(double tokens, std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now, double burst, double per_second);

}  // namespace qorvex
