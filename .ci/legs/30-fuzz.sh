#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a short
# while, so that they stay built and honest. Each starts from its committed
# seeds (fuzz/corpus/<name>) and the inputs that earlier runs on this machine
# found, kept outside the clone and merged down to those that add coverage.
# A crash or a failed check fails the leg and leaves the input in
# build-fuzz/artifacts.
# VELKET_FUZZ_SECONDS sets the time per target (default 25).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps fuzz
. scripts/env.sh
seconds="${VELKET_FUZZ_SECONDS:-25}"

# The library in unity batches, as in the sanitizer legs.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DVELKET_FUZZ=ON -DVELKET_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKET_UNITY_LIBS=ON -DVELKET_UNITY_BATCH=16
cmake --build build-fuzz -j "$(nproc)" --target velket_fuzz

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if symbolizer="$(command -v llvm-symbolizer)"; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
mkdir -p build-fuzz/artifacts
# One target's run: its log and summary in build-fuzz/artifacts/<name>.*.
fuzz_one() {
  local seeds="$1" name found log
  name="$(basename "$seeds")"
  found="$VELKET_CACHE/fuzz-corpus/$name"
  mkdir -p "$found"
  log="build-fuzz/artifacts/$name.log"
  if ! build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "$found" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$name failed: the input is in build-fuzz/artifacts"
    return 1
  fi
  echo "fuzz_$name: $(grep -E '^Done' "$log" | tail -n 1), $(grep -E '^stat::new_units_added' "$log" | tail -n 1)"
  # Keep only the inputs that add coverage, so the kept corpus does not grow run by run.
  rm -rf "$found.merged" && mkdir -p "$found.merged"
  build-fuzz/fuzz/fuzz_"$name" -merge=1 -timeout=10 -rss_limit_mb=2048 "$found.merged" "$found" >"$log.merge" 2>&1 &&
    rm -rf "$found" && mv "$found.merged" "$found"
  echo "  kept $(find "$found" -type f | wc -l) inputs"
}

# Each target runs single-threaded for its full time: as many side by side as
# there are cores, each still given its whole time. Summaries in name order.
jobs="$(nproc)"
running=0
failed=0
targets=(fuzz/corpus/*/)
for seeds in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$seeds" >"build-fuzz/artifacts/$(basename "$seeds").summary" 2>&1 &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
for seeds in "${targets[@]}"; do
  cat "build-fuzz/artifacts/$(basename "$seeds").summary"
done
exit "$failed"
