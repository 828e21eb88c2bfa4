#!/usr/bin/env bash
# The check cycle across a link with real delay, run by `scripts/bench net` (as root).
#
#   bench/delayed_link.sh BUILD_DIR
#
# Makes three network namespaces of its own: "mon" (the monitor and the bare clients), "sim"
# (notes-sim) and "link" between them. In "link" each host's veth sits on a bridge with a
# tap device; vde_switch (a hub) holds tap A and wirefilter joins the switch to tap B, delaying
# every frame in both directions:
#
#   mon: veth 10.71.0.1 ── link: [bridge a: veth, tap A] ─ vde_switch ─ wirefilter -d ─ [bridge b: tap B, veth] ── sim: veth 10.71.0.2
#
# The addresses exist only inside these namespaces; both hosts get static ARP entries, so no
# lookup crosses the delayed link. Then, with SERVERS servers of STATISTICS statistics each,
# all answering: the real sentrel at each parallel_checks of SLOTS (the cycle time from its
# metrics file) and the bare clients (bench/bare_clients.cc) at the same concurrency. Prints
# a table and keeps it, with the raw lines, in BUILD_DIR/delayed_link.txt.
#
# Every namespace, device and process it made is removed on the way out, also when it fails
# or is interrupted.
#
# Settings (environment): BENCH_DELAY_MS (10, each way), BENCH_JITTER_MS (0), BENCH_SERVERS
# (1000), BENCH_STATISTICS (2), BENCH_SLOTS ("1 64 256"), BENCH_CYCLES (3: cycles timed per
# setting above 1; at 1 a single cycle, which takes minutes).
set -euo pipefail
build=$(cd "${1:?usage: bench/delayed_link.sh BUILD_DIR}" && pwd)
delay=${BENCH_DELAY_MS:-10}
jitter=${BENCH_JITTER_MS:-0}
servers=${BENCH_SERVERS:-1000}
statistics=${BENCH_STATISTICS:-2}
slot_list=${BENCH_SLOTS:-1 64 256}
cycles=${BENCH_CYCLES:-3}
mon_ip=10.71.0.1
sim_ip=10.71.0.2
port=7100

fail() {
  echo "delayed_link: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces and tap devices)"
for tool in sentrel sentrel-admin notes-sim bare_clients; do
  [ -x "$build/$tool" ] || fail "$build/$tool is not built"
done
if ! command -v ip >/dev/null || ! command -v vde_switch >/dev/null ||
  ! command -v wirefilter >/dev/null; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y iproute2 vde-switch vde-wirefilter >/dev/null
fi

tag="sntl$$"
ns_link="$tag-link" ns_mon="$tag-mon" ns_sim="$tag-sim"
work=$(mktemp -d /tmp/sentrel-delayed-link.XXXXXX)
made_namespaces=()

# Stops every process that runs in one of our namespaces (each by its id), then removes the
# namespaces with their devices.
cleanup() {
  local status=$? ns pids pidfile
  trap - EXIT INT TERM
  for pidfile in "$work"/*.pgid; do
    [ -f "$pidfile" ] && kill -TERM -- "-$(cat "$pidfile")" 2>/dev/null || true
  done
  for ns in "${made_namespaces[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
  done
  for _ in $(seq 50); do
    pids=""
    for ns in "${made_namespaces[@]}"; do pids+=$(ip netns pids "$ns" 2>/dev/null || true); done
    [ -z "$pids" ] && break
    sleep 0.1
  done
  for ns in "${made_namespaces[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  done
  ip -n "$ns_link" tuntap del tapa mode tap 2>/dev/null || true
  ip -n "$ns_link" tuntap del tapb mode tap 2>/dev/null || true
  for ns in "${made_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  exec 3>&- || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$ns_link" "$ns_mon" "$ns_sim"; do
  ip netns add "$ns"
  made_namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
in_link() { ip netns exec "$ns_link" "$@"; }

# The two hosts' links, each on its own bridge with its tap.
for side in a b; do
  ip -n "$ns_link" tuntap add "tap$side" mode tap
  ip -n "$ns_link" link add "br$side" type bridge
  ip -n "$ns_link" link add "v$side" type veth peer name "host$side"
  ip -n "$ns_link" link set "tap$side" master "br$side"
  ip -n "$ns_link" link set "v$side" master "br$side"
  for device in "tap$side" "v$side" "br$side"; do ip -n "$ns_link" link set "$device" up; done
done
ip -n "$ns_link" link set hosta netns "$ns_mon"
ip -n "$ns_link" link set hostb netns "$ns_sim"
ip -n "$ns_mon" addr add "$mon_ip/24" dev hosta
ip -n "$ns_sim" addr add "$sim_ip/24" dev hostb
ip -n "$ns_mon" link set hosta up
ip -n "$ns_sim" link set hostb up
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$ns_mon" neigh replace "$sim_ip" lladdr "$(mac "$ns_sim" hostb)" dev hosta nud permanent
ip -n "$ns_sim" neigh replace "$mon_ip" lladdr "$(mac "$ns_mon" hosta)" dev hostb nud permanent

# The delaying link: the hub holds tap A, wirefilter joins it to tap B.
in_link vde_switch --daemon --hub --tap tapa --sock "$work/switch" \
  --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1
for _ in $(seq 100); do [ -S "$work/switch/ctl" ] && break; sleep 0.05; done
[ -S "$work/switch/ctl" ] || fail "vde_switch did not start: $(cat "$work/switch.log")"
filter_delay="$delay"
[ "$jitter" != 0 ] && filter_delay="$delay+$jitter"
# The shell that setsid starts leads a process group of its own; its id lets cleanup stop
# the pipe and wirefilter together.
in_link setsid -f sh -c 'echo $$ >"$1/filter.pgid"; sleep infinity | wirefilter -v "$1/switch:tap://tapb" -d "$2"' \
  sh "$work" "$filter_delay" </dev/null >"$work/filter.log" 2>&1

# The farm and the monitoring database.
mkdir "$work/sim" "$work/mon"
python3 - "$servers" "$statistics" "$work" <<'EOF'
import json, sys
servers, statistics, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
names = ["srv%d" % (100000 + i) for i in range(servers)]
stats = {"Stat%d" % (s + 1): "42" for s in range(statistics)}
with open(work + "/sim/farm.json", "w") as farm:
    json.dump({"servers": {name: {"stats": stats} for name in names}}, farm)
def text(*values):
    return {"kind": "text", "values": list(values)}
with open(work + "/mon/servers.jsonl", "w") as lines:
    for name in names:
        items = {"server": text(name), "status": text("1")}
        if statistics:
            items["stat_name"] = text(*stats)
            items["stat_value"] = text(*["100"] * statistics)
            items["stat_compare"] = text(*[">"] * statistics)
        lines.write(json.dumps({"items": items}) + "\n")
EOF
NOTES_DATA="$work/mon" "$build/sentrel-admin" init servers.db >/dev/null
NOTES_DATA="$work/mon" "$build/sentrel-admin" import servers.db "$work/mon/servers.jsonl" >/dev/null

ip netns exec "$ns_sim" "$build/notes-sim" --listen "$sim_ip:$port" --farm "$work/sim/farm.json" \
  >"$work/sim.log" 2>&1 &
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.log" && break; sleep 0.05; done
grep -q '^listening on' "$work/sim.log" || fail "notes-sim did not start: $(cat "$work/sim.log")"

# bare SLOTS [SERVERS STATISTICS]: the bare clients from the monitor's namespace.
bare() {
  ip netns exec "$ns_mon" "$build/bare_clients" "$sim_ip:$port" "${2:-$servers}" \
    "${3:-$statistics}" "$1"
}
# One probe across the link before anything else: about two round trips (connect, answer).
bare 1 1 0 >/dev/null || fail "no exchange crossed the link (see $work/filter.log)"

# A key never arrives: the monitor reads its keys from a pipe that stays empty.
mkfifo "$work/keys"
exec 3<>"$work/keys"

# cycle_seconds SLOTS COUNT: runs sentrel with parallel_checks SLOTS until COUNT cycles have
# ended and prints the duration of each, read from its metrics file.
cycle_seconds() {
  local slots=$1 count=$2 seen="" done=0 stamp pid
  printf 'parallel_checks = %s\nmetrics_file = cycle.prom\n[connections]\n* = %s:%s\n' \
    "$slots" "$sim_ip" "$port" >"$work/mon/notes.conf"
  rm -f "$work/mon/cycle.prom"
  ip netns exec "$ns_mon" env NOTES_DATA="$work/mon" "$build/sentrel" servers.db 1 \
    <"$work/keys" >/dev/null 2>"$work/sentrel.err" &
  pid=$!
  while [ "$done" -lt "$count" ]; do
    kill -0 "$pid" 2>/dev/null || fail "sentrel ended early: $(cat "$work/sentrel.err")"
    stamp=$(sed -n 's/^sentrel_cycle_last_completed_timestamp_seconds //p' \
      "$work/mon/cycle.prom" 2>/dev/null || true)
    if [ -n "$stamp" ] && [ "$stamp" != "$seen" ]; then
      seen=$stamp
      done=$((done + 1))
      sed -n 's/^sentrel_cycle_duration_seconds //p' "$work/mon/cycle.prom"
      down=$(grep -c '^sentrel_server_up{.*} 0$' "$work/mon/cycle.prom" || true)
      [ "$down" = 0 ] || echo "delayed_link: $down servers not answering in that cycle" >&2
    fi
    sleep 0.2
  done
  kill -TERM "$pid"
  wait "$pid" || true
}

# row SLOTS CYCLE_MS BARE_MS: one line of the table from the times (ms, one a line) of the
# cycles and of the bare client's runs: the median of each, the range, and their ratio.
row() {
  printf '%s\n' "$2" | awk NF | sort -g >"$work/cycle.ms"
  printf '%s\n' "$3" | awk NF | sort -g >"$work/bare.ms"
  awk -v slots="$1" '
    function median(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
    FNR == 1 { file++ }
    file == 1 { c[++nc] = $1 }
    file == 2 { b[++nb] = $1 }
    END {
      printf "| %s | %.0f (%.0f–%.0f) | %.0f (%.0f–%.0f) | %.2f |\n", slots, median(c, nc),
        c[1], c[nc], median(b, nb), b[1], b[nb], median(c, nc) / median(b, nb)
    }' "$work/cycle.ms" "$work/bare.ms"
}

report="$build/delayed_link.txt"
{
  echo "delayed link: ${delay} ms each way (jitter ${jitter} ms), $servers servers with $statistics statistics"
  echo "kernel $(uname -r), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$report"
rows=()
for slots in $slot_list; do
  count=$cycles
  [ "$slots" = 1 ] && count=1
  cycle=$(cycle_seconds "$slots" "$count")
  echo "sentrel parallel_checks=$slots cycles_s: $(echo "$cycle" | tr '\n' ' ')" | tee -a "$report"
  bare_ms=""
  for _ in $(seq "$count"); do
    line=$(bare "$slots") || fail "bare client failed: $line"
    echo "$line" | tee -a "$report"
    bare_ms+="$(echo "$line" | sed -n 's/.*wall_ms=\([0-9.]*\).*/\1/p')"$'\n'
  done
  rows+=("$(row "$slots" "$(echo "$cycle" | awk '{ print $1 * 1000 }')" "$bare_ms")")
done
{
  echo
  echo "| parallel_checks | sentrel cycle ms, median (range) | bare client ms, median (range) | ratio |"
  echo "|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} | tee -a "$report"
