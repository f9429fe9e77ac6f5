#!/usr/bin/env bash
# db-insert: builds the benchmark (Release) when needed and runs it once.
# The last line of its output is "db-insert ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bin="$(bench_program db-insert db_insert_bench)"
exec "$bin" "$@"
