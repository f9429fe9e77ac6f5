#!/usr/bin/env bash
# incremental: a second de-duplicating enumeration of an unchanged generated
# 200,000-file tree (walk, attribute reads, cache comparison, insertion; the
# first run untimed), beside the second runs of restic backup and borg create
# on the same tree. The ratio is taken against the faster of the two; where
# neither can be installed, find TREE -type f -printf '%s %T@ %p\n' stands in.
# The same second enumeration against find over the tree is printed on its
# own line ("incremental-find ratio R"): the no-change backup should cost
# about a walk. The database's deliberate pauses are not in the timed figure;
# the figure with them is printed beside it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"

echo "incremental: load $(cut -d' ' -f1-3 /proc/loadavg)"
bench_build incremental_bench walk_bench kovra
prog="$BENCH_BUILD/bench/incremental/incremental_bench"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
tree="$data/tree"
root="$data/root"
"$BENCH_BUILD/bench/walk/walk_bench" generate "$tree" "${INCREMENTAL_FILES:-200000}" "${INCREMENTAL_FOLDERS:-2000}"
mkdir -p "$root/opt/tarsel/bin" "$root/var/lib/tarsel/logs"
ln -s "$BENCH_BUILD/tools/kovra/kovra" "$root/opt/tarsel/bin/kovra"
ln -s "$BENCH_BUILD/tools/kovra/kovra-dedup" "$root/opt/tarsel/bin/kovra-dedup"

# INCREMENTAL_TOOLS=no leaves the two backup tools out (find stands in).
tools="${INCREMENTAL_TOOLS:-yes}"
if [ "$tools" = yes ] && { ! command -v restic >/dev/null || ! command -v borg >/dev/null; }; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends restic borgbackup >/dev/null 2>&1 || true
  fi
fi

# The best of three second runs (each after its own untimed first run).
best=""
paused=""
bestLine=""
for _ in 1 2 3; do
  rm -rf "$root/home"
  line=$("$prog" run "$tree" "$root" | awk '/^second/')
  t=$(echo "$line" | awk '{ print $2 }')
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
    best=$t
    paused=$(echo "$line" | awk '{ print $5 }')
    bestLine=$line
  fi
done
ours=$best
# The second enumeration's own processor time and the program's peak memory.
echo "incremental: processor time $(echo "$bestLine" | awk '{ print $6 }')s, peak memory $(echo "$bestLine" | awk '{ print $7 }') MB"
if [ -n "${BENCH_USAGE:-}" ]; then echo "$bestLine" | awk '{ print "incremental_bench", $2, $6, $7 }' >>"$BENCH_USAGE"; fi
echo "incremental: second enumeration ${ours}s; with the database's pauses $(awk -v a="$ours" -v b="${paused:-0}" 'BEGIN { printf "%.4f", a + b }')s"
found=$(bench_time find "$tree" -type f -printf '%s %T@ %p\n')
echo "incremental: find over the same tree ${found}s"

# seconds of a command's second run, best of three
second_run() {
  local b="" start end t
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  awk -v ns="$b" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

refs=()
if [ "$tools" = yes ] && command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$data/restic"
  restic init >/dev/null 2>&1
  restic backup --no-cache "$tree" >/dev/null 2>&1 || restic backup "$tree" >/dev/null 2>&1
  r=$(second_run restic backup "$tree")
  echo "incremental: restic backup second run ${r}s"
  refs+=("$r")
fi
if [ "$tools" = yes ] && command -v borg >/dev/null; then
  export BORG_PASSPHRASE=bench BORG_REPO="$data/borg" BORG_BASE_DIR="$data/borg-home"
  borg init --encryption=none >/dev/null 2>&1
  n=0
  borg create "::first" "$tree" >/dev/null 2>&1
  borg_second() { n=$((n + 1)); borg create "::again$RANDOM$n" "$tree"; }
  r=$(second_run borg_second)
  echo "incremental: borg create second run ${r}s"
  refs+=("$r")
fi
if [ ${#refs[@]} -eq 0 ]; then
  echo "incremental: no backup tool could be installed; find ${found}s stands in (aim: ratio 2 or less)"
  refs+=("$found")
fi
ref=$(printf '%s\n' "${refs[@]}" | sort -g | head -n 1)
echo "incremental: second enumeration ${ours}s, fastest reference ${ref}s"
bench_ratio incremental-find "$ours" "$found"
bench_ratio incremental "$ours" "$ref"
