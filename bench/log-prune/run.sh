#!/usr/bin/env bash
# log-prune: removing the success lines of 10,000 names from a 1,000,000-line
# details log, against `grep -vF -f` with the patterns "File: <name> File size:".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"

bench_build log_prune
prog="$BENCH_BUILD/bench/log-prune/log_prune"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
"$prog" generate "$data/log" "$data/names" "$data/patterns" "${LOG_PRUNE_LINES:-1000000}" "${LOG_PRUNE_NAMES:-10000}"
"$prog" prune "$data/log" "$data/names" "$data/ours"
LC_ALL=C grep -vF -f "$data/patterns" "$data/log" >"$data/theirs" || true
cmp -s "$data/ours" "$data/theirs" || { echo "log-prune: results differ" >&2; exit 1; }
echo "log-prune: $(wc -l <"$data/log") lines, $(wc -l <"$data/names") names, $(wc -l <"$data/ours") lines kept"

ours=$(bench_time "$prog" prune "$data/log" "$data/names" "$data/ours")
ref=$(LC_ALL=C bench_time sh -c 'grep -vF -f "$1" "$2" >"$3"; true' sh "$data/patterns" "$data/log" "$data/theirs")
echo "log-prune: ours ${ours}s, grep -vF -f ${ref}s"
bench_ratio log-prune "$ours" "$ref"
