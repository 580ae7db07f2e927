#!/usr/bin/env bash
# The desktop program for Windows, after the Windows build's leg (whose
# libraries it reuses from the cache): dist/velket.exe with WebView2Loader.dll,
# then the program under Wine, driven from the Linux side: no WebView2 runtime
# there, so velket.exe must end before its set-up; the test shell runs the rest.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps windows windows-app
. scripts/env.sh
# With the Windows build's leg's choices, so that ccache has its library.
scripts/windows-app build-windows-app -j "$(nproc)" -DVELKET_UNITY_LIBS=ON

# The Linux side of the tests lives in the normal build.
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j "$(nproc)" --target test_win_app
out="$(mktemp)"
status=0
# A persistent wineserver lives for the run: ctest's output goes to a file.
VELKET_WIN_APP_DIR="$PWD/build-windows-app" VELKET_WIN_SHOTS="${VELKET_WIN_SHOTS:-$(mktemp -d)}" \
  ctest --test-dir build -L wine --output-on-failure --timeout 600 >"$out" 2>&1 || status=$?
cat "$out"
rm -f "$out"
exit "$status"
