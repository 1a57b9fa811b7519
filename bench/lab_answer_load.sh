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
#   VS OFF     (flush on) CPU s against the row with the flush off just before
#
#
# A second table compares the capture modes in the same run: no vtrd, vtrd
# with NFLOG, vtrd holding answers (HoldAnswers=true), both with the default
# ConntrackFlush=true (VTRD_LOAD_MODES_FLUSH=false: off). dnsperf runs 5 s over the fresh names, once as fast as
# the forwarder answers and once at 1,000 queries/s, where each answer's
# latency is recorded (dnsperf -v); then a client asks in bursts, as a browser
# opening a page does: 8 queries at once every 10 ms (lab_burst_client.py).
# VTRD_LOAD_ROUNDS rounds (default 3) of the three modes, one after another,
# give the median of each. Columns:
#   ANS/s      dnsperf's answers per second
#   VS NONE    that rate against the row without vtrd (maximum rate rows)
#   p50/p99 us latency of an answer at the client (1,000/s and burst rows)
#   ROUTER p50/p99 us
#              time of an answer in the router, from the forwarder's send
#              call to the answer's leaving on the LAN port, from kernel trace
#              events (1,000/s and burst rows; "-" without tracefs): what
#              holding adds, without the client's own wake-ups in it
#   CPU us/ans vtrd's CPU time (user + system) per answer during the run
#   IN SET     fresh addresses in their set at the end of the row
#
# VTRD_LOAD_NAMES sets the names per row (default 5000); VTRD_LOAD_PART=flush
# or modes prints only that table. Runs inside private network and mount
# namespaces of its own; nothing is left behind.
set -euo pipefail

N=${VTRD_LOAD_NAMES:-5000}
source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"

start_vtrd_mode() {  # start_vtrd_mode CONNTRACKFLUSH [HOLDANSWERS]
  lab_conf ConntrackFlush "$1"
  lab_conf HoldAnswers "${2:-false}"
  start_vtrd
}

cpu_ticks() { vtrd_cpu_ticks; }


# background ENTRIES: unreplied UDP flows of the router itself (30 s each).
background() {
  [ "$1" -gt 0 ] || return 0
  "$LAB" exec router python3 "$REPO/bench/lab_conntrack_background.py" "$1"
}

OFF_CPU=0
row() {  # row RATE(0: max) BACKGROUND FLUSH ROWID
  local rate=$1 bg=$2 flush=$3 id=$4 qps=() out answered qs inset cpu0 cpu1 t0 t1 drops
  [ "$rate" -gt 0 ] && qps=(-Q "$rate")
  start_vtrd_mode "$flush"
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
  local vs=-
  if [ "$flush" = false ]; then
    OFF_CPU=$((cpu1 - cpu0))
  else
    vs=$(awk -v a="$((cpu1 - cpu0))" -v b="$OFF_CPU" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "?" }')
  fi
  printf '%-8s %7s %-6s %6d %9s %9s %6s %7s %9s %7s %7s\n' \
    "$([ "$rate" -gt 0 ] && echo "$rate/s" || echo max)" "$bg" "$flush" "$N" "${answered:-?}" "$inset" "${drops:-?}" \
    "$(awk -v a="$cpu0" -v b="$cpu1" -v t="$TICKS" 'BEGIN { printf "%.2f", (b - a) / t }')" "${qs:-?}" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')" "$vs"
}

rate_label() { case $1 in 0) echo max ;; burst) echo "8/10ms" ;; *) echo "$1/s" ;; esac; }

# percentile P: the P-th percentile of the sorted numbers on stdin, in µs
percentile() { awk -v p="$1" '{ v[NR] = $1 } END { i = int(NR * p / 100 + 0.5); if (i < 1) i = 1; printf "%d", v[i] * 1e6 }'; }

source "$(dirname "${BASH_SOURCE[0]}")/lab_router_trace.sh"

MODES_FLUSH=${VTRD_LOAD_MODES_FLUSH:-true}
# VTRD_LOAD_LOG=none: vtrd logs nothing (the lab's configuration logs two
# lines per watched answer).
[ -n "${VTRD_LOAD_LOG:-}" ] && sed -i "s/^log=.*/log=$VTRD_LOAD_LOG/" "$WORK/vtrd.conf"
ROUNDS=${VTRD_LOAD_ROUNDS:-3}
declare -A QS P50 P99 R50 R99 INSET CPU
# measure_mode MODE(none|NFLOG|HOLD) RATE(0: max, or burst) ROWID: one client
# run; appends its figures to QS, P50, P99, R50, R99, CPU and INSET of MODE.
measure_mode() {
  local mode=$1 rate=$2 id=$3 client out lat routed answers cpu0=0 cpu1=0 qs
  client=(dnsperf -s 192.168.50.1 -d "$WORK/queries" -l 5 -c 8 -q 500)
  case $rate in
    0) ;;
    burst) client=(python3 "$REPO/bench/lab_burst_client.py" "$WORK/queries" 8 10) ;;
    *) client+=(-Q "$rate" -v) ;;
  esac
  case $mode in
    NFLOG) start_vtrd_mode "$MODES_FLUSH" false ;;
    HOLD) start_vtrd_mode "$MODES_FLUSH" true ;;
  esac
  fresh_names "m$id"
  "$LAB" exec router ipset flush Streaming
  "$LAB" exec router conntrack -F >/dev/null 2>&1 || true
  [ "$mode" = none ] || cpu0=$(cpu_ticks)
  [ "$rate" = 0 ] || router_trace_start
  out=$("$LAB" exec client "${client[@]}" 2>&1)
  router_trace_stop >"$WORK/routed"
  routed=$(sort -n "$WORK/routed")
  [ "$mode" = none ] || cpu1=$(cpu_ticks)
  qs=$(sed -n 's/^ *Queries per second: *\([0-9]*\).*/\1/p' <<<"$out")
  QS[$mode]+=" $qs"
  if [ "$rate" = 0 ]; then
    answers=$(awk -v q="$qs" 'BEGIN { print q * 5 }')
  else
    lat=$(sed -n 's/^> NOERROR .* \([0-9.]*\)$/\1/p' <<<"$out" | sort -n)
    answers=$(grep -c . <<<"$lat" || true)
    P50[$mode]+=" $(percentile 50 <<<"$lat")"
    P99[$mode]+=" $(percentile 99 <<<"$lat")"
    if [ -n "$routed" ]; then
      R50[$mode]+=" $(percentile 50 <<<"$routed")"
      R99[$mode]+=" $(percentile 99 <<<"$routed")"
    fi
  fi
  [ "$mode" = none ] ||
    CPU[$mode]+=" $(awk -v a="$cpu0" -v b="$cpu1" -v t="$TICKS" -v n="$answers" 'BEGIN { if (n > 0) printf "%.1f", (b - a) / t * 1e6 / n; else print "?" }')"
  INSET[$mode]+=" $("$LAB" exec router ipset list Streaming | grep -c '^198\.18\.' || true)"
  [ "$mode" = none ] || "$LAB" vtrd-stop TERM >/dev/null
}

# modes_rows RATE: ROUNDS rounds of none, NFLOG, HOLD one after another (the
# machine's load falls on all three alike); one row per mode, medians.
modes_rows() {
  local rate=$1 mode qs none_qs vs
  QS=(); P50=(); P99=(); R50=(); R99=(); INSET=(); CPU=()
  for ((r = 0; r < ROUNDS; r++)); do
    for mode in none NFLOG HOLD; do measure_mode "$mode" "$rate" "$rate-$r-$mode"; done
  done
  # shellcheck disable=SC2086
  none_qs=$(median ${QS[none]})
  for mode in none NFLOG HOLD; do
    # shellcheck disable=SC2086
    qs=$(median ${QS[$mode]})
    vs=$(awk -v a="$qs" -v b="$none_qs" -v r="$rate" 'BEGIN { if (r == "0" && b > 0) printf "%.1f%%", 100 * a / b; else print "-" }')
    # shellcheck disable=SC2086
    printf '%-6s %-8s %9s %8s %8s %8s %10s %10s %10s %7s   %s\n' "$mode" "$(rate_label "$rate")" \
      "$qs" "$vs" "$(median ${P50[$mode]:-})" "$(median ${P99[$mode]:-})" "$(median ${R50[$mode]:-})" \
      "$(median ${R99[$mode]:-})" "$(median ${CPU[$mode]:-})" "$(median ${INSET[$mode]})" "${QS[$mode]# }"
  done
}

if [ "${VTRD_LOAD_PART:-all}" != modes ]; then
  printf '%-8s %7s %-6s %6s %9s %9s %6s %7s %9s %7s %7s\n' RATE CT-BG CTFLSH NAMES ANSWERED "IN SET 1s" DROPS "CPU s" \
    "ANS/s" "STOP s" "VS OFF"
  id=0
  for rate in 1000 0; do
    for bg in 0 30000; do
      for flush in false true; do
        row "$rate" "$bg" "$flush" "$id"
        id=$((id + 1))
      done
    done
  done
fi
if [ "${VTRD_LOAD_PART:-all}" != flush ]; then
  [ "${VTRD_LOAD_PART:-all}" = all ] && echo
  # The rows without vtrd need the sets that a run of vtrd leaves behind.
  if ! "$LAB" exec router ipset -q list -n Streaming >/dev/null; then
    start_vtrd_mode true false
    "$LAB" vtrd-stop TERM >/dev/null
  fi
  echo "capture modes, ConntrackFlush=$MODES_FLUSH"
  printf '%-6s %-8s %9s %8s %8s %8s %10s %10s %10s %7s   %s\n' MODE RATE "ANS/s" "VS NONE" "p50 us" "p99 us" \
    "ROUTER p50" "ROUTER p99" "CPU us/ans" "IN SET" "ANS/s OF EACH ROUND"
  modes_rows 0
  modes_rows 1000
  modes_rows burst
fi
