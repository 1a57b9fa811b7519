#!/usr/bin/env bash
# The answer path under load, measured in the lab (scripts/lab.sh).
#
#   sudo bench/lab_answer_load.sh        (after a build; VTRD_BUILD_DIR, default build)
#
# dnsperf on the LAN client asks the router's forwarder for fresh watched
# names, each answered with an address of its own, once at 1,000 queries/s and
# once as fast as the forwarder answers; with an empty conntrack table and
# with 30,000 other entries in it; with ConntrackFlush on and off. vtrd is
# started afresh for every row and stopped with SIGTERM at its end. Columns:
#   ANSWERED   names dnsperf got an answer for
#   IN SET 1s  of those, addresses in their set 1 s after the last answer
#   DROPS      answers the kernel dropped before vtrd read them (vtrd's stop
#              statistics)
#   CPU s      vtrd's CPU time (user + system) over the whole row
#   ANS/s      dnsperf's answers per second
#   STOP s     from SIGTERM to the end of vtrd, clean-up included
#
# VTRD_LOAD_NAMES sets the names per row (default 5000). Runs inside private
# network and mount namespaces of its own; nothing is left behind.
set -euo pipefail

N=${VTRD_LOAD_NAMES:-5000}
source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"

start_vtrd_flush() {  # start_vtrd_flush CONNTRACKFLUSH
  lab_conf ConntrackFlush "$1"
  start_vtrd
}

cpu_ticks() { vtrd_cpu_ticks; }

# fresh_names ROW: N names under video.test (policy Streaming), addresses
# 198.18.0.0/17 given out in order; the query file for dnsperf.
fresh_names() {
  local row=$1 i
  : >"$WORK/hosts"; : >"$WORK/queries"
  for ((i = 0; i < N; i++)); do
    echo "198.18.$((i / 250)).$((i % 250 + 1)) r$row-n$i.load.video.test" >>"$WORK/hosts"
    echo "r$row-n$i.load.video.test A" >>"$WORK/queries"
  done
  echo "203.0.113.1 probe-$row.bench.test" >>"$WORK/hosts"
  "$LAB" hosts "$WORK/hosts"
  for _ in $(seq 100); do
    [ -n "$("$LAB" resolve "probe-$row.bench.test" A)" ] && return 0
    sleep 0.05
  done
}

# background ENTRIES: unreplied UDP flows of the router itself (30 s each).
background() {
  [ "$1" -gt 0 ] || return 0
  "$LAB" exec router python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[1])):
    s.sendto(b"x", ("127.0.0.%d" % (2 + i // 60000), 1024 + i % 60000))
' "$1"
}

row() {  # row RATE(0: max) BACKGROUND FLUSH ROWID
  local rate=$1 bg=$2 flush=$3 id=$4 qps=() out answered qs inset cpu0 cpu1 t0 t1 drops
  [ "$rate" -gt 0 ] && qps=(-Q "$rate")
  start_vtrd_flush "$flush"
  fresh_names "$id"
  "$LAB" exec router ipset flush Streaming
  "$LAB" exec router conntrack -F >/dev/null 2>&1 || true
  background "$bg"
  cpu0=$(cpu_ticks)
  out=$("$LAB" exec client dnsperf -s 192.168.50.1 -d "$WORK/queries" -n 1 -c 8 -q 500 -t 2 "${qps[@]}" 2>&1)
  sleep 1
  answered=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  qs=$(sed -n 's/^ *Queries per second: *\([0-9]*\).*/\1/p' <<<"$out")
  inset=$("$LAB" exec router ipset list Streaming | grep -c '^198\.18\.' || true)
  cpu1=$(cpu_ticks)
  t0=$(date +%s.%N)
  "$LAB" vtrd-stop TERM >/dev/null
  t1=$(date +%s.%N)
  drops=$("$LAB" vtrd-log | sed -n 's/.*answers dropped by the kernel=\([0-9]*\).*/\1/p' | tail -n1)
  printf '%-8s %7s %-6s %6d %9s %9s %6s %7s %9s %7s\n' \
    "$([ "$rate" -gt 0 ] && echo "$rate/s" || echo max)" "$bg" "$flush" "$N" "${answered:-?}" "$inset" "${drops:-?}" \
    "$(awk -v a="$cpu0" -v b="$cpu1" -v t="$TICKS" 'BEGIN { printf "%.2f", (b - a) / t }')" "${qs:-?}" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}

printf '%-8s %7s %-6s %6s %9s %9s %6s %7s %9s %7s\n' RATE CT-BG CTFLSH NAMES ANSWERED "IN SET 1s" DROPS "CPU s" "ANS/s" "STOP s"
id=0
for rate in 1000 0; do
  for bg in 0 30000; do
    for flush in true false; do
      row "$rate" "$bg" "$flush" "$id"
      id=$((id + 1))
    done
  done
done
