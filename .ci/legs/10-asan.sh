#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# optimised (at -O1, see CMakeLists.txt): some faults only show with
# optimisation.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The library in unity batches too, and larger batches than a working build
# takes, as no working build shares this copy.
scripts/test build-asan -DVELKET_SANITIZE=ON -DVELKET_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKET_UNITY_LIBS=ON -DVELKET_UNITY_BATCH=16
