#!/usr/bin/env bash
# db-insert: builds the benchmark (Release) when needed and runs it once (a
# warm-up round and five timed rounds; --rounds N changes that).
# The last line of its output is "db-insert ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bin="$(bench_program db-insert db_insert_bench)"
echo "db-insert: load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" "$@"
