#!/usr/bin/env bash
# The pages of one outage: a hub with forty servers behind it goes down for CYCLES cycles
# (each a run of the real sentrel, one cycle, as after a restart), first with no
# "depends_on", then with every server depending on the hub. Counts the agent runs of
# "(Server Alert)", which is what an on-call administrator counts as pages. A third run has no
# "depends_on" but page_group_min = 10.
#
#   bench/hub_pages.sh BUILD_DIR
#
# Settings (environment): BENCH_SERVERS (40), BENCH_CYCLES (3), BENCH_PARALLEL (64).
set -euo pipefail
build=$(cd "${1:?usage: bench/hub_pages.sh BUILD_DIR}" && pwd)
servers=${BENCH_SERVERS:-40}
cycles=${BENCH_CYCLES:-3}
parallel=${BENCH_PARALLEL:-64}
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export NOTES_DATA=$work
# Every server down: a farm that names none of them.
echo '{"servers": {}}' > "$work/farm.json"
"$build/notes-sim" --listen 127.0.0.1:0 --farm "$work/farm.json" > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.05; done
address=$(sed -n 's/^listening on //p' "$work/sim.out")
settings() {  # $1: further lines of notes.conf
  printf 'parallel_checks = %s\n%s\n[connections]\n* = %s\n' "$parallel" "$1" "$address" \
    > "$work/notes.conf"
}
printf '#!/bin/sh\ncat > /dev/null\necho page >> "%s/pages.log"\n' "$work" > "$work/agent.sh"
chmod +x "$work/agent.sh"

run() {  # $1: depends (yes/no), $2: further settings
  settings "${2:-}"
  rm -f "$work/m.db" "$work/pages.log"
  "$build/sentrel-admin" init m.db
  "$build/sentrel-admin" agent m.db "(Server Alert)" -- "$work/agent.sh" > /dev/null
  "$build/sentrel-admin" add m.db server=hub status=1 agent_enabled=1 cmd_enabled=0 > /dev/null
  for i in $(seq -w 1 "$servers"); do
    extra=()
    if [ "$1" = yes ]; then extra=(depends_on=hub); fi
    "$build/sentrel-admin" add m.db "server=mail$i" status=1 agent_enabled=1 cmd_enabled=0 \
      "${extra[@]}" > /dev/null
  done
  for _ in $(seq "$cycles"); do
    (cd "$work" && echo q | "$build/sentrel" m.db 1 > /dev/null 2>&1)
  done
  touch "$work/pages.log"
  wc -l < "$work/pages.log"
}
before=$(run no)
after=$(run yes)
grouped=$(run no "page_group_min = 10")
echo "hub and $servers servers behind it, all down for $cycles cycles, parallel_checks $parallel:"
echo "  pages without depends_on: $before"
echo "  pages with depends_on=hub: $after"
echo "  pages without depends_on, page_group_min = 10: $grouped"
