#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# optimised as the program is built: some faults (a mismatched free inlined
# away in a Debug build) only show with optimisation.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The library in unity batches, as no working build shares this copy.
scripts/test build-asan -DVELKET_SANITIZE=ON -DVELKET_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKET_UNITY_LIBS=ON
