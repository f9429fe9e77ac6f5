#!/usr/bin/env bash
# Installs the built programs into a temporary DESTDIR and checks the tree against
# the places the key table names: the programs, the engine under both its names,
# the key table, the daemon's service unit and the monitor's autostart entry.
#   install-tree-test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
dest="$(mktemp -d /tmp/tarsel-install-XXXXXX)"
trap 'rm -rf "$dest"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

DESTDIR="$dest" cmake --install "$build" >"$dest/.log" 2>&1 || {
  cat "$dest/.log"; echo "0 passed, 1 failed"; exit 1; }
rm -f "$dest/.log"

# What the key table says the installed system looks like.
key() { python3 - "$src/resources/Localizable.plist" "$1" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    print(plistlib.load(f)[sys.argv[2]])
PY
}
engine="$(key ExecuterPath)"
dedup_engine="$(key ExecuterPathDedupVexlo)"
monitor="$(key MonitorExecPath)"
install_folder="$(key ApplicationInstallFolder)"
entry_name="$(key MonitorDesktopEntryName)"

for f in "$install_folder/bin/TarselDaemon" "$monitor" "$engine"; do
  [ -f "$dest$f" ] && [ -x "$dest$f" ] || fail "$f is not an installed program"
done
[ -L "$dest$dedup_engine" ] && [ "$(readlink -f "$dest$dedup_engine")" = "$(readlink -f "$dest$engine")" ] ||
  fail "$dedup_engine is not the engine under its second name"
for f in Localizable.plist MonitorMessages.plist; do
  cmp -s "$src/resources/$f" "$dest$install_folder/resources/$f" || fail "the key table's $f is not installed"
done

unit="$dest/lib/systemd/system/tarsel-daemon.service"
if [ -f "$unit" ]; then
  grep -qx "ExecStart=$install_folder/bin/TarselDaemon" "$unit" || fail "the unit does not start the installed daemon"
  grep -qx "Restart=always" "$unit" || fail "the unit does not start the daemon again after it ends"
  grep -qx "WantedBy=multi-user.target" "$unit" || fail "the unit is not enabled for the multi-user target"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit as installed, its program taken from the install tree rather than
    # from this machine's /opt (where nothing is installed).
    mkdir -p "$dest/verify"
    sed "s|^ExecStart=|ExecStart=$dest|" "$unit" >"$dest/verify/tarsel-daemon.service"
    if ! out="$(systemd-analyze verify --man=no "$dest/verify/tarsel-daemon.service" 2>&1)"; then
      fail "systemd-analyze verify: $out"
    elif [ -n "$out" ]; then
      fail "systemd-analyze verify warns: $out"
    fi
  fi
else
  fail "no service unit"
fi

entry="$dest/etc/xdg/autostart/$entry_name"
if [ -f "$entry" ]; then
  grep -qx "Exec=$monitor" "$entry" || fail "the autostart entry does not start the installed monitor"
  grep -qx "Type=Application" "$entry" || fail "the autostart entry is not an application entry"
else
  fail "no autostart entry named $entry_name (a user's own entry of that name, written by the monitor's launch-at-login switch, overrides it)"
fi

if [ "$failures" -eq 0 ]; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
