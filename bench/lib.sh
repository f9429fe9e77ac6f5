# Helpers for the bench/<name>/run.sh scripts (sourced by them).
# BENCH_BUILD: the release build tree that compare.sh configured.

# bench_build TARGET...: builds the programs a benchmark needs.
bench_build() {
  cmake --build "$BENCH_BUILD" -j "${BENCH_JOBS:-4}" --target "$@" >/dev/null
}

# bench_program DIR TARGET: the path of a benchmark program that its run.sh
# also runs on its own: without compare.sh's BENCH_BUILD it configures
# TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench) as a release build;
# builds when the program is missing or TARSEL_BENCH_REBUILD is set.
bench_program() {
  local repo build bin
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="${BENCH_BUILD:-${TARSEL_BENCH_BUILD_DIR:-$repo/build-bench}}"
  bin="$build/bench/$1/$2"
  if [ ! -x "$bin" ] || [ -n "${TARSEL_BENCH_REBUILD:-}" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=OFF \
      -DTARSEL_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target "$2" -j "${BENCH_JOBS:-3}" >/dev/null
  fi
  echo "$bin"
}

# bench_time CMD...: the best wall time of five runs, in seconds (output
# discarded). Fails when a run fails: a program that stopped early is no time.
# With BENCH_USAGE naming a file, each run goes through /usr/bin/time and the
# best run's line "NAME WALL CPU PEAK" (seconds, seconds of user and system
# time, MB) is added to that file, NAME being the command's own name.
bench_time() {
  local best="" start end t usage="" bestUsage=""
  if [ -n "${BENCH_USAGE:-}" ]; then usage="$(mktemp)"; fi
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    if [ -n "$usage" ]; then
      /usr/bin/time -o "$usage" -f '%U %S %M' "$@" >/dev/null || { echo "bench_time: $* failed" >&2; rm -f "$usage"; return 1; }
    else
      "$@" >/dev/null || { echo "bench_time: $* failed" >&2; return 1; }
    fi
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then
      best=$t
      if [ -n "$usage" ]; then bestUsage="$(tail -n 1 "$usage")"; fi
    fi
  done
  if [ -n "$usage" ]; then
    rm -f "$usage"
    echo "$(basename "$1") $bestUsage" | awk -v ns="$best" '{ printf "%s %.4f %.4f %.1f\n", $1, ns / 1e9, $2 + $3, $4 / 1024 }' >>"$BENCH_USAGE"
  fi
  awk -v ns="$best" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

# bench_ratio NAME OURS REFERENCE: prints the closing line "NAME ratio R".
bench_ratio() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { if (b <= 0) b = 0.0001; printf "%s ratio %.2f\n", n, a / b }'
}
