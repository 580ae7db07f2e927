#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64 against the libraries that
# scripts/windows-deps builds from Debian's sources (cached outside the
# clone), its tests run under Wine in a virtual X server.
# VELKET_JOBS limits the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps windows
. scripts/env.sh
jobs="${VELKET_JOBS:-$(nproc)}"

t=$SECONDS
deps="$(scripts/windows-deps -j "$jobs" | tail -1)"
echo "windows deps: $((SECONDS - t)) s"

t=$SECONDS
dir=build-win
# The library in unity batches, as in the sanitizer legs.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DVELKET_WIN_DEPS="$deps" \
  -DVELKET_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DVELKET_UNITY_LIBS=ON
cmake --build "$dir" -j "$jobs"
echo "windows build: $((SECONDS - t)) s"

t=$SECONDS
scripts/wine-ctest "$dir" -j "$(nproc)" --timeout 300
echo "windows tests: $((SECONDS - t)) s"

# --- The Windows service end to end, driven from the Linux side: the Linux
# build's e2e tests (WineServiceTest) start this build's velket_harness_win.exe
# and stand-in game under Wine and talk to it as a tablet; in the Linux suite
# they skip, since VELKET_WIN_BUILD_DIR is not set there.
t=$SECONDS
VELKET_WIN_BUILD_DIR="$PWD/$dir" scripts/wine-ctest build -R '^WineServiceTest\.' --timeout 300
echo "windows end to end: $((SECONDS - t)) s"
