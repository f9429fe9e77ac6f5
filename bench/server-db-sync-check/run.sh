#!/usr/bin/env bash
# server-db-sync-check: builds the benchmark (Release) when needed and runs it
# once at a million rows (arguments replace that). The last line of its output
# is "server-db-sync-check ratio R".
# Environment: TARSEL_BENCH_BUILD_DIR (default <repo>/build-bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
bin="$(bench_program server-db-sync-check server_db_sync_check_bench)"
if [ $# -eq 0 ]; then set -- --files 1000000 --folders 10000; fi
echo "server-db-sync-check: load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" "$@"
