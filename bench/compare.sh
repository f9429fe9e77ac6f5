#!/usr/bin/env bash
# Speed comparisons of our code against a reference tool on the same data.
#   bench/compare.sh NAME   runs bench/NAME/run.sh
#   bench/compare.sh        runs every bench/*/run.sh
# Each benchmark prints what it measured and ends with "NAME ratio R": our
# time divided by the reference's (lower is better). A new benchmark is a
# folder bench/<name>/ with a run.sh (and a CMakeLists.txt for its programs);
# run.sh sources bench/lib.sh for bench_build, bench_time and bench_ratio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
export BENCH_BUILD="${TARSEL_BENCH_BUILD_DIR:-$root/build-bench}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
  -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_BENCH=ON >/dev/null

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for d in "$here"/*/; do
    [ -f "$d/run.sh" ] && names+=("$(basename "$d")")
  done
fi

status=0
for name in "${names[@]}"; do
  script="$here/$name/run.sh"
  if [ ! -f "$script" ]; then
    echo "compare.sh: no benchmark named $name" >&2
    status=1
    continue
  fi
  out="$(bash "$script")" || { echo "$out"; echo "compare.sh: $name failed" >&2; status=1; continue; }
  echo "$out"
  last="$(printf '%s\n' "$out" | tail -n 1)"
  if ! [[ "$last" =~ ^$name\ ratio\ [0-9.]+$ ]]; then
    echo "compare.sh: $name did not end with \"$name ratio R\"" >&2
    status=1
  fi
done
exit $status
