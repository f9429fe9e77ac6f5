#!/usr/bin/env bash
# ldb-merge: builds the benchmark (Release) when needed and runs it once at a
# million records (arguments replace that).
# The last line of its output is "ldb-merge ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TARSEL_BENCH_BUILD_DIR:-$repo/build-bench}"
bin="$build/bench/ldb-merge/ldb_merge_bench"
if [ ! -x "$bin" ] || [ -n "${TARSEL_BENCH_REBUILD:-}" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=OFF \
    -DTARSEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target ldb_merge_bench -j "${BENCH_JOBS:-3}" >/dev/null
fi
if [ $# -eq 0 ]; then set -- --files 1000000 --folders 10000; fi
echo "ldb-merge: load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" "$@"
