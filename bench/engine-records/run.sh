#!/usr/bin/env bash
# engine-records: the record parser over a 1,000,000-line engine output file,
# against `wc -l` on the same file.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"

bench_build engine_records
prog="$BENCH_BUILD/bench/engine-records/engine_records"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
file="$data/OutData_1.txt"
"$prog" generate "$file" "${ENGINE_RECORDS_LINES:-1000000}"
echo "engine-records: $(wc -l <"$file") lines, $(du -h "$file" | cut -f1)"
"$prog" parse "$file"

ours=$(bench_time "$prog" parse "$file")
ref=$(bench_time wc -l "$file")
echo "engine-records: parser ${ours}s, wc -l ${ref}s"
bench_ratio engine-records "$ours" "$ref"
