#!/usr/bin/env bash
# ldb-merge: builds the benchmark (Release) when needed and runs it once at a
# million records (arguments replace that).
# The last line of its output is "ldb-merge ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bin="$(bench_program ldb-merge ldb_merge_bench)"
if [ $# -eq 0 ]; then set -- --files 1000000 --folders 10000; fi
echo "ldb-merge: load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" "$@"
