#!/usr/bin/env bash
# The unit suites under ThreadSanitizer. The end-to-end suite (label e2e) is
# left out: it drives the same service code through a separate process and
# mostly waits on real deadlines, which ThreadSanitizer only makes slower.
# The desktop program's window tests (label gui) are left out too: GTK, GLib
# and WebKit are not built for ThreadSanitizer, so it reports their own
# internal hand-overs as races; the program's logic runs under it in test_app.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps
. scripts/env.sh
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Only what it runs is built: the executables of the left-out labels are not.
# The library in unity batches too, and larger batches than a working build
# takes, as no working build shares this copy.
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DVELKET_TSAN=ON -DVELKET_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKET_TEST_LABELS_NOT_BUILT='e2e;gui' -DVELKET_UNITY_LIBS=ON \
  -DVELKET_UNITY_BATCH=16
cmake --build build-tsan -j "$(nproc)"
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 300 -LE '^(e2e|gui)$'
