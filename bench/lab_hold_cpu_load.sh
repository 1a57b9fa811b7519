#!/usr/bin/env bash
# Hold mode under ordinary CPU load: a `nice -n 19` busy loop on every CPU,
# started from this script's own session (with the scheduler's autogroup on,
# a loop of another session would take its CPU's fair share whatever its
# nice value), while a client asks 500 fresh watched names a second for 10 s.
# Per answer, the time it spent in the router (traced by the kernel, see
# lab_router_trace.sh). One row per mode: no vtrd, NFLOG, hold.
#
#   ANSWERS    answers timed in the router
#   <=DL+5ms   of them, how many left within the hold deadline (50 ms) + 5 ms
#   ON DL      answers vtrd counted as accepted on the deadline (held ones,
#              plus those the watchdog let pass unprocessed)
#   p50/p99/max ms  time in the router
#
# Runs inside private network and mount namespaces of its own; nothing is
# left behind. Usage: bench/lab_hold_cpu_load.sh
set -euo pipefail

N=5000
source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/lab_router_trace.sh"

# pct_ms P: the P-th percentile of sorted seconds, in ms ("-" for none).
pct_ms() { awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } i = int(NR * p / 100 + 0.5); if (i < 1) i = 1; printf "%.2f", v[i] * 1000 }'; }

BUSY=()
busy_start() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    nice -n 19 sh -c 'while :; do :; done' &
    BUSY+=($!)
  done
}
busy_stop() {
  local p
  for p in "${BUSY[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${BUSY[@]}" 2>/dev/null || true
  # pct_ms P: the P-th percentile of sorted seconds, in ms ("-" for none).
pct_ms() { awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } i = int(NR * p / 100 + 0.5); if (i < 1) i = 1; printf "%.2f", v[i] * 1000 }'; }

BUSY=()
}

measure() {  # measure MODE(none|NFLOG|HOLD)
  local mode=$1 times ondl=-
  case $mode in
    NFLOG) lab_conf HoldAnswers false; start_vtrd ;;
    HOLD) lab_conf HoldAnswers true; start_vtrd ;;
  esac
  fresh_names "$mode"
  busy_start
  router_trace_start
  "$LAB" exec client dnsperf -s 192.168.50.1 -d "$WORK/queries" -l 10 -Q 500 -c 8 -q 500 >/dev/null 2>&1 || true
  times=$(router_trace_stop | sort -n)
  busy_stop
  if [ "$mode" != none ]; then
    "$LAB" vtrd-stop TERM >/dev/null
    ondl=$(sed -n 's/.*accepted on deadline=\([0-9]*\), queue-full bypasses=\([0-9]*\).*/\1+\2/p' \
      "$VTRD_LAB_STATE/vtrd.log" | tail -n1)
    [ -n "$ondl" ] || ondl=-
  fi
  printf '%-6s %8s %9s %8s %8s %8s %8s\n' "$mode" "$(grep -c . <<<"$times" || true)" \
    "$(awk '$1 <= 0.055' <<<"$times" | grep -c . || true)" "$ondl" \
    "$(pct_ms 50 <<<"$times")" "$(pct_ms 99 <<<"$times")" "$(pct_ms 100 <<<"$times")"
}

printf '%-6s %8s %9s %8s %8s %8s %8s\n' MODE ANSWERS "<=DL+5ms" "ON DL" "p50 ms" "p99 ms" "max ms"
for mode in none NFLOG HOLD; do measure "$mode"; done
