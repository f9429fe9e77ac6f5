#!/usr/bin/env bash
# engine-output: the engine output parser (pacing off) over a generated
# 1,000,000-line OutData file, against `wc -l` on the same file, in one run.
# The parser does more than the record parser: it classifies each record and
# fills the progress record that the engine operation receives. Each side runs
# three times on a warm page cache and the best times are compared; the last
# line is "engine-output ratio R" (our time / wc's; lower is better).
#
# Uses the release tree in $BENCH_BUILD (set by bench/compare.sh); run alone,
# it configures one in $TARSEL_BENCH_BUILD_DIR or build-bench.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-${TARSEL_BENCH_BUILD_DIR:-$repo/build-bench}}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
    -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target engine_output_bench >/dev/null
prog="$build/bench/engine-output/engine_output_bench"

data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
file="$data/OutData_1.txt"
"$prog" generate "${ENGINE_OUTPUT_LINES:-1000000}" "$file"
echo "engine-output: $(wc -l <"$file") lines, $(du -h "$file" | cut -f1)"
"$prog" parse "$file"

# best_ns CMD...: the shortest wall time of three runs, in nanoseconds.
best_ns() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null || { echo "engine-output: $* failed" >&2; return 1; }
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

ours=$(best_ns "$prog" parse "$file")
ref=$(best_ns wc -l "$file")
awk -v a="$ours" -v b="$ref" 'BEGIN {
  printf "engine-output: parser %.4fs, wc -l %.4fs\n", a / 1e9, b / 1e9
  if (b <= 0) b = 1
  printf "engine-output ratio %.2f\n", a / b
}'
