#!/usr/bin/env bash
# The scaling table: walk, incremental, db-insert, log-prune, engine-records,
# engine-output and job-cpu at three sizes each, our wall time, processor time
# (user and system) and peak memory with the reference's in brackets, as
# Markdown rows. The machine's load is printed
# before each bench.
#   bench/scaling.sh                 every bench at its three sizes
#   bench/scaling.sh walk log-prune  only those
# Sizes: SCALING_FILES (walk, incremental, db-insert; default "20000 100000
# 200000", folders one per hundred files) and SCALING_LINES (log-prune;
# default "100000 1000000 2000000", names one per hundred lines; the two
# engine output benches, against wc -l on the same file) and SCALING_JOB_FILES
# (job-cpu; default "10000 100000 1000000", folders one per hundred files).
# The job-cpu figures are the daemon's own for a first online backup (its wall
# time from the request to the completion), against find over the same tree;
# job-cpu runs the daemon, so it needs root.
# The incremental figure is the second enumeration's (its reference: find over
# the same tree); db-insert's are medians of three rounds after a warm-up.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
export BENCH_BUILD="${TARSEL_BENCH_BUILD_DIR:-$root/build-bench}"
source "$here/lib.sh"
cmake -S "$root" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
  -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_BENCH=ON >/dev/null
bench_build walk_bench incremental_bench kovra db_insert_bench log_prune engine_records engine_output_bench \
  TarselDaemon tarsel-socket-client

files="${SCALING_FILES:-20000 100000 200000}"
lines="${SCALING_LINES:-100000 1000000 2000000}"
jobFiles="${SCALING_JOB_FILES:-10000 100000 1000000}"
if [ $# -gt 0 ]; then names=("$@"); else names=(walk incremental db-insert log-prune engine-records engine-output job-cpu); fi

usage="$(mktemp)"
work="$(mktemp -d)"
trap 'rm -f "$usage"; rm -rf "$work"' EXIT

# row BENCH SIZE OURS REFERENCE: one table row from two usage lines
# ("NAME WALL CPU PEAK").
row() {
  awk -v b="$1" -v n="$2" -v o="$3" -v r="$4" 'BEGIN {
    split(o, a, " "); split(r, c, " ");
    printf "| %s | %s | %.3f s (%.3f) | %.3f s (%.3f) | %.0f MB (%.0f) |\n", b, n, a[2], c[2], a[3], c[3], a[4], c[4]
  }'
}

echo "| bench | size | wall (reference) | processor (reference) | peak memory (reference) |"
echo "|---|---|---|---|---|"
for name in "${names[@]}"; do
  echo "<!-- $name: load $(cut -d' ' -f1-3 /proc/loadavg) -->"
  case "$name" in
    walk|incremental)
      for n in $files; do
        : >"$usage"
        if [ "$name" = walk ]; then
          WALK_FILES=$n WALK_FOLDERS=$((n / 100)) BENCH_USAGE="$usage" bash "$here/walk/run.sh" >/dev/null
          row walk "$n" "$(sed -n 1p "$usage")" "$(sed -n 2p "$usage")"
        else
          INCREMENTAL_FILES=$n INCREMENTAL_FOLDERS=$((n / 100)) INCREMENTAL_TOOLS=no BENCH_USAGE="$usage" \
            bash "$here/incremental/run.sh" >/dev/null
          row incremental "$n" "$(grep '^incremental_bench' "$usage")" "$(grep '^find' "$usage")"
        fi
      done
      ;;
    db-insert)
      for n in $files; do
        out="$("$BENCH_BUILD/bench/db-insert/db_insert_bench" --files "$n" --folders $((n / 100)) --rounds 3)"
        echo "$out" | awk -v n="$n" '
          /^db-insert: controller/ { wall = $3; refWall = $7 }
          /^db-insert: processor time/ { cpu = $5; refCpu = $9 }
          /^db-insert: peak memory/ { peak = $4 }
          END { printf "| db-insert | %s | %.3f s (%.3f) | %.3f s (%.3f) | %.0f MB (-) |\n", n, wall, refWall, cpu, refCpu, peak }'
      done
      ;;
    log-prune)
      for n in $lines; do
        : >"$usage"
        LOG_PRUNE_LINES=$n LOG_PRUNE_NAMES=$((n / 100)) BENCH_USAGE="$usage" bash "$here/log-prune/run.sh" >/dev/null
        row log-prune "$n" "$(sed -n 1p "$usage")" "$(sed -n 2p "$usage")"
      done
      ;;
    engine-records|engine-output)
      for n in $lines; do
        : >"$usage"
        if [ "$name" = engine-records ]; then
          prog="$BENCH_BUILD/bench/engine-records/engine_records"
          "$prog" generate "$work/OutData.txt" "$n"
        else
          prog="$BENCH_BUILD/bench/engine-output/engine_output_bench"
          "$prog" generate "$n" "$work/OutData.txt"
        fi
        BENCH_USAGE="$usage" bench_time "$prog" parse "$work/OutData.txt" >/dev/null
        BENCH_USAGE="$usage" bench_time wc -l "$work/OutData.txt" >/dev/null
        row "$name" "$n" "$(sed -n 1p "$usage")" "$(sed -n 2p "$usage")"
        rm -f "$work/OutData.txt"
      done
      ;;
    job-cpu)
      for n in $jobFiles; do
        : >"$usage"
        JOB_CPU_FILES=$n JOB_CPU_FOLDERS=$((n / 100)) BENCH_USAGE="$usage" bash "$here/job-cpu/run.sh" >/dev/null
        row job-cpu "$n" "$(grep '^TarselDaemon' "$usage")" "$(grep '^find' "$usage")"
      done
      ;;
    *) echo "scaling.sh: no bench named $name" >&2; exit 1 ;;
  esac
done
