#!/usr/bin/env bash
# ldb-quota: builds the benchmark (Release) when needed and runs it once at a
# million rows (arguments replace that). Prints "ldb-quota peak-memory N MB";
# the last line of its output is "ldb-quota ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bin="$(bench_program ldb-quota ldb_quota_bench)"
if [ $# -eq 0 ]; then set -- --files 1000000 --folders 10000; fi
echo "ldb-quota: load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" "$@"
