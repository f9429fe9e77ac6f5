#!/usr/bin/env bash
# engine-output: the engine output parser (pacing off) over a generated
# 1,000,000-line OutData file, beside `wc -l` on the same file, in one run.
# Each side runs three times on a warm page cache; the best times are compared.
# The last line is "engine-output ratio R" (our time / wc's; lower is better).
#
#   bench/engine-output/run.sh [BUILD_DIR]
# BUILD_DIR (default build-bench, or $TARSEL_BENCH_BUILD_DIR) is configured as
# a Release build when it holds no benchmark program yet.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-${TARSEL_BENCH_BUILD_DIR:-$repo/build-bench}}"
lines="${ENGINE_OUTPUT_LINES:-1000000}"
prog="$build/bench/engine-output/engine_output_bench"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target engine_output_bench -j 8 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
data="$work/OutData_1.txt"
"$prog" generate "$lines" "$data"
cat "$data" >/dev/null

# best_of CMD...: the shortest of three wall-clock runs, in nanoseconds.
best_of() {
  local best="" start end took
  for _ in 1 2 3; do
    start="$(date +%s%N)"
    "$@" >/dev/null
    end="$(date +%s%N)"
    took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best="$took"; fi
  done
  echo "$best"
}

counted="$(wc -l <"$data")"
summary="$("$prog" parse "$data")"
ref_ns="$(best_of wc -l "$data")"
ours_ns="$(best_of "$prog" parse "$data")"

echo "engine-output: $counted lines, $(du -h "$data" | cut -f1)B; parser: $summary"
awk -v o="$ours_ns" -v r="$ref_ns" 'BEGIN {
  printf "engine-output: parser %.3f s, wc -l %.3f s\n", o / 1e9, r / 1e9
  printf "engine-output ratio %.2f\n", o / r
}'
