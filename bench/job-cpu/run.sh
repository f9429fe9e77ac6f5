#!/usr/bin/env bash
# job-cpu: what the daemon itself spends around the engine on a first online
# backup. The real TarselDaemon runs in a temporary system root (one user,
# alice, signed in; the stub server as her account service; the stand-in
# engine), and alice's client asks it for an online backup of a generated
# tree of 100,000 small files in 1,000 folders. Printed: the daemon's own
# processor time for the job (user and system time of its threads, read just
# before the request and after the completion; the engines it starts are its
# children and are not counted), its peak memory, the files that reached the
# stand-in's server (all of them, else the bench fails) and the processor time
# of find TREE -type f -printf '%s %T@ %p\n' over the same tree (best of five
# runs). The last line is "job-cpu ratio R": the daemon's time over find's.
#   JOB_CPU_FILES (default 100000), JOB_CPU_FOLDERS (default one per hundred
#   files), JOB_CPU_TIMEOUT (seconds the job may take; default grows with the
#   files). With BENCH_USAGE naming a file, the lines "TarselDaemon WALL CPU
#   PEAK" (the job's) and "find WALL CPU PEAK" are added to it.
#   JOB_CPU_PERF=FILE also samples the daemon with perf record during the job
#   (its engines too: perf follows its children), JOB_CPU_PERF_CALLGRAPH its
#   call graphs (default fp; dwarf sees through the release build's frames).
# Runs as root: the daemon runs the engines as the user.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/../lib.sh"
if [ -z "${BENCH_BUILD:-}" ]; then
  export BENCH_BUILD="${TARSEL_BENCH_BUILD_DIR:-$repo/build-bench}"
  cmake -S "$repo" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_SANITIZE=OFF \
    -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_BENCH=ON >/dev/null
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "job-cpu: must run as root (the daemon is a root daemon)" >&2
  exit 1
fi
files="${JOB_CPU_FILES:-100000}"
folders="${JOB_CPU_FOLDERS:-$((files / 100))}"
limit="${JOB_CPU_TIMEOUT:-$((300 + files / 100))}"

echo "job-cpu: load $(cut -d' ' -f1-3 /proc/loadavg)"
bench_build TarselDaemon kovra tarsel-socket-client
daemonProgram="$BENCH_BUILD/TarselDaemon"
client="$BENCH_BUILD/tools/socket-client/tarsel-socket-client"

work="$(mktemp -d /tmp/tarsel-job-cpu-XXXXXX)"
chmod 755 "$work"
root="$work/root"
stub=""
daemon=""
perf=""
finish() {
  [ -n "$perf" ] && { kill -INT "$perf" 2>/dev/null || true; wait "$perf" 2>/dev/null || true; }
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  [ -n "$stub" ] && { kill "$stub" 2>/dev/null || true; wait "$stub" 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT

# The machine: alice at the console, in the monitors' group; the computer's name.
mkdir -p "$root/etc" "$root/home/alice" "$root/run/tarsel" "$root/var/lib/tarsel/logs" "$root/opt/tarsel/bin"
echo "alice:x:1000:1000:Alice:/home/alice:/bin/bash" >"$root/etc/passwd"
echo "tarsel:x:1001:alice" >"$root/etc/group"
echo "alice" >"$root/run/tarsel/console-user"
computer="AlicesLaptop"
echo "PRETTY_HOSTNAME=\"Alice's Laptop\"" >"$root/etc/machine-info"

# The account service: the stub server on loopback; the daemon's key table is
# the shipped one with its web services sent there.
mkdir -p "$root/etc/tarsel-demo-ca"
python3 "$repo/tools/stub-server/stub_server.py" --cert-dir "$root/etc/tarsel-demo-ca" \
  --port-file "$work/stub-ports" >"$work/stub.out" 2>"$work/stub.err" &
stub=$!
for _ in $(seq 1 200); do
  [ -s "$work/stub-ports" ] && break
  sleep 0.1
done
[ -s "$work/stub-ports" ] || { echo "job-cpu: the stub server did not start" >&2; exit 1; }
python3 - "$repo/resources/Localizable.plist" "$work/keys/Localizable.plist" "$work/stub-ports" <<'PY'
import json, os, plistlib, sys
source, target, ports = sys.argv[1:4]
with open(source, "rb") as f:
    table = plistlib.load(f)
port = str(json.load(open(ports))["port"])
for key in ("WebServiceHost", "WebPingHost", "WebSiteHost"):
    table[key] = "127.0.0.1"
for key in ("WebServicePort", "WebPingPort", "WebSitePort", "RemoteManageServerPort"):
    table[key] = port
table["WebServiceCAFile"] = table["WebPinnedRootCertificate"] = "/etc/tarsel-demo-ca/ca.pem"
os.makedirs(os.path.dirname(target), exist_ok=True)
with open(target, "wb") as f:
    plistlib.dump(table, f)
PY

# alice signed in earlier: her login details, her last sign-in, the daemon's
# binding of her account to her profile; her account stores through the
# storage service and its set is walked on disk.
support="$root/home/alice/.local/share/tarsel/alice@example.com"
mkdir -p "$support"
cat >"$support/LoginDetails.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>isVexlo</key><true/><key>TarselUsername</key><string>alice@example.com</string>
<key>Username</key><string>alice@example.com</string><key>Password</key><string>demo-password</string>
<key>serverName</key><string>backup.example</string></dict></plist>
PLIST
cat >"$root/home/alice/.local/share/tarsel/LastUserLoginDetails.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>isVexlo</key><true/><key>TarselUsername</key><string>alice@example.com</string>
<key>Username</key><string>alice@example.com</string><key>Password</key><string>demo-password</string>
<key>remote_manage_server_https</key><string>127.0.0.1</string></dict></plist>
PLIST
cat >"$root/var/lib/tarsel/ProfileAccounts.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>alice</key><dict><key>account</key><string>alice@example.com</string>
<key>credential</key><string>confirmed-earlier</string><key>confirmed</key><true/></dict></dict></plist>
PLIST
chmod 0600 "$root/var/lib/tarsel/ProfileAccounts.plist"
mkdir -p "$root/var/lib/tarsel/users/alice@example.com"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict/></plist>\n' \
  >"$root/var/lib/tarsel/users/alice@example.com/TSVexloUserDetails.plist"
cat >"$support/UserStatusForDedup.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>EnumerationStatus</key><string>0</string></dict></plist>
PLIST

# The backup set: a generated tree (files of 0 to 255 bytes spread over the
# folders, folders up to six deep; no hidden names, which a backup leaves out),
# nothing of it on the server yet.
tree="$root/home/alice/tree"
python3 - "$tree" "$files" "$folders" <<'PY'
import os, random, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rand = random.Random(20261217)
everything = [(tree, 0)]
os.makedirs(tree)
for i in range(folders):
    while True:
        parent = everything[rand.randrange(len(everything))]
        if parent[1] < 5:
            break
    path = "%s/folder%d" % (parent[0], i)
    os.mkdir(path)
    everything.append((path, parent[1] + 1))
content = b"x" * 256
for i in range(files):
    with open("%s/file%d.dat" % (everything[i % len(everything)][0], i), "wb") as f:
        f.write(content[: i % 256])
PY
expected=$(find "$tree" -type f | wc -l)
cat >"$support/backupReferenceFile.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><string>$tree</string></array></plist>
PLIST
chown -R 1000:1000 "$root/home/alice"

# The stand-in engine where the key table expects it; alice's folder on its
# server is hers.
server="$work/server"
mkdir -p "$server/alice@example.com"
chown 1000:1000 "$server/alice@example.com"
ln -s "$BENCH_BUILD/tools/kovra/kovra" "$root/opt/tarsel/bin/kovra"
ln -s "$BENCH_BUILD/tools/kovra/kovra" "$root/opt/tarsel/bin/kovra-dedup"

env TARSEL_ROOT="$root" KOVRA_SERVER_ROOT="$server" TARSEL_KEY_TABLE="$work/keys/Localizable.plist" \
  "$daemonProgram" >"$work/daemon.out" 2>&1 &
daemon=$!
portfile="$root/run/tarsel/TCPPort.plist"
for _ in $(seq 1 300); do
  [ -s "$portfile" ] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
[ -s "$portfile" ] || { echo "job-cpu: the daemon wrote no port file" >&2; exit 1; }

# The start-up's own work ends with alice's computer registered at the stub:
# the job's figures begin after it.
control_port="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$work/stub-ports")"
for _ in $(seq 1 300); do
  python3 - "$control_port" <<'PY' 2>/dev/null && break
import json, sys, urllib.request
state = json.load(urllib.request.urlopen("http://127.0.0.1:%s/remote/state" % sys.argv[1], timeout=2))
sys.exit(0 if state.get("registrations", {}).get("alice@example.com") else 1)
PY
  sleep 0.2
done

jobs="$root/var/lib/tarsel/CurrentJobs.plist"
interactive="$root/var/lib/tarsel/logs/InteractiveTrace.log"
completions() {
  local n
  n="$(grep -c "Operation Did Complete With Status" "$interactive" 2>/dev/null || true)"
  echo "${n:-0}"
}
# cpu_ticks: the daemon's own user and system time (its threads, not its
# children), in clock ticks: fields 14 and 15 of its stat line, counted after
# the command name (which may hold blanks).
cpu_ticks() {
  local stat
  stat="$(cat "/proc/$daemon/stat")"
  stat="${stat##*) }"
  awk '{ print $12 + $13 }' <<<"$stat"
}
hz=$(getconf CLK_TCK)

ping='{"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"alice@example.com"}}'
backup='{"type":"clientCoreOperation","data":{"userName":"alice@example.com","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":0,"serverType":0,"actionType":0}}'
done_before=$(completions)
if [ -n "${JOB_CPU_PERF:-}" ]; then
  perf record -e cpu-clock -F 499 --call-graph "${JOB_CPU_PERF_CALLGRAPH:-fp}" -p "$daemon" -o "$JOB_CPU_PERF" >/dev/null 2>&1 &
  perf=$!
fi
echo "job-cpu: $expected files in $(($(find "$tree" -type d | wc -l) - 1)) folders; load $(cut -d' ' -f1-3 /proc/loadavg)"
ticks_before=$(cpu_ticks)
start=$(date +%s%N)
setpriv --reuid=1000 --regid=1000 --clear-groups \
  "$client" --port-file "$portfile" --send "$ping" --send "$backup" --timeout 2 >/dev/null || true
# Done when one more operation has completed and no job is recorded.
finished=no
while [ $((($(date +%s%N) - start) / 1000000000)) -lt "$limit" ]; do
  if [ "$(completions)" -gt "$done_before" ] && ! grep -q operationType "$jobs" 2>/dev/null; then
    finished=yes
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.2
done
end=$(date +%s%N)
ticks_after=$(cpu_ticks)
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon/status")
if [ -n "$perf" ]; then
  kill -INT "$perf" 2>/dev/null || true
  wait "$perf" 2>/dev/null || true
  perf=""
fi
if [ "$finished" != yes ]; then
  echo "job-cpu: the backup did not complete within $limit s" >&2
  tail -n 20 "$interactive" >&2 2>/dev/null || true
  exit 1
fi
wall=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.3f", ns / 1e9 }')
cpu=$(awk -v t="$((ticks_after - ticks_before))" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
echo "job-cpu: the job took ${wall}s; the daemon's own processor time ${cpu}s, its peak memory $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') MB"

stored="$server/alice@example.com/home/$computer$tree"
arrived=$(find "$stored" -type f -not -path '*/.kovra-ver/*' 2>/dev/null | wc -l)
echo "job-cpu: $arrived of $expected files on the stand-in's server"
if [ "$arrived" -ne "$expected" ]; then
  echo "job-cpu: not every file reached the server" >&2
  exit 1
fi

# find over the same tree: the processor time (user and system) of its
# fastest run of five.
best=""
for _ in 1 2 3 4 5; do
  line="$( { /usr/bin/time -f '%e %U %S %M' find "$tree" -type f -printf '%s %T@ %p\n' >/dev/null; } 2>&1 | tail -n 1)"
  c=$(awk '{ printf "%.2f", $2 + $3 }' <<<"$line")
  if [ -z "$best" ] || awk -v a="$c" -v b="$best" 'BEGIN { exit !(a < b) }'; then
    best=$c
    bestLine=$line
  fi
done
echo "job-cpu: find's processor time ${best}s, its peak memory $(awk '{ printf "%.1f", $4 / 1024 }' <<<"$bestLine") MB"
if [ -n "${BENCH_USAGE:-}" ]; then
  echo "TarselDaemon $wall $cpu $peak" | awk '{ printf "%s %.4f %.4f %.1f\n", $1, $2, $3, $4 / 1024 }' >>"$BENCH_USAGE"
  awk '{ printf "find %.4f %.4f %.1f\n", $1, $2 + $3, $4 / 1024 }' <<<"$bestLine" >>"$BENCH_USAGE"
fi
bench_ratio job-cpu "$cpu" "$best"
