#!/usr/bin/env bash
# walk: the backup-set walker with default and user exclusions over a
# generated 200,000-file tree (2,001 folders, up to 6 deep), against
# find TREE -type f -printf '%s %T@ %p\n' on the same tree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"

bench_build walk_bench
prog="$BENCH_BUILD/bench/walk/walk_bench"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
tree="$data/tree"
root="$data/root"
"$prog" generate "$tree" "${WALK_FILES:-200000}" "${WALK_FOLDERS:-2000}"

# The account's settings: the settings pane's default locations and a few
# folders and words of the user's own; the walker's pauses switched off.
mkdir -p "$root/home/bench/.local/share/tarsel" "$root/var/lib/tarsel"
cat >"$root/home/bench/.local/share/tarsel/appDefaultSettings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>acct</key><dict>
<key>Default Exclusion</key><dict>
<key>/tmp/.X11-unix</key><true/><key>/var/cache</key><true/><key>/var/tmp</key><true/>
<key>/proc</key><true/><key>/sys</key><true/><key>/dev</key><true/><key>/Library/Caches</key><false/>
</dict>
<key>User specified Exclusion</key><dict>
<key>$tree/folder7</key><true/><key>$tree/folder11/file</key><true/><key>$tree/missing</key><true/>
</dict>
<key>Partial File Exclusion</key><dict><key>~lock</key><true/><key>.part</key><true/></dict>
</dict></dict></plist>
PLIST
cat >"$root/var/lib/tarsel/FileEnumerationSettings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>filedelay</key><real>0</real><key>folderdelay</key><real>0</real></dict></plist>
PLIST

echo "walk: $(find "$tree" -type f | wc -l) files in $(find "$tree" -type d | wc -l) folders;" \
  "walker keeps $("$prog" walk "$tree" "$root" | wc -l)"
ours=$(bench_time "$prog" walk "$tree" "$root")
ref=$(bench_time find "$tree" -type f -printf '%s %T@ %p\n')
echo "walk: walker ${ours}s, find ${ref}s"
bench_ratio walk "$ours" "$ref"
