#!/usr/bin/env bash
# vtrd's CPU under a router's ordinary traffic, measured in the lab
# (scripts/lab.sh).
#
#   sudo bench/lab_new_connections.sh    (after a build; VTRD_BUILD_DIR, default build)
#
# The LAN client opens about 1,000 new flows a second to addresses no
# watched name answers (one UDP datagram each to a new address/port pair in
# the internet: bench/lab_new_connections_client.py), for VTRD_NEWCONN_SECONDS
# (default 10) per run, every flow a new conntrack entry in the router. Three
# modes, one run each in turn, VTRD_NEWCONN_ROUNDS rounds (default 5): vtrd
# with ConntrackFlush=true, vtrd with ConntrackFlush=false, and no vtrd at
# all. vtrd is started afresh before each run and stopped after it; the
# conntrack table is emptied before each run. Columns (median over the rounds,
# then the lowest and highest):
#   FLOWS/s          datagrams the client sent per second of its sending
#   VTRD ms/1k       vtrd's CPU time (the scheduler's account of all its
#                    threads, /proc/PID/task/*/schedstat) during the run, per
#                    1,000 new flows ("-" without vtrd)
#   MACHINE ms/1k    CPU time of the whole machine (busy time of /proc/stat)
#                    per 1,000 new flows, from the client's start to 0.2 s
#                    after its last datagram: the router's own kernel work is not
#                    separable from the client's and the server's, so this is
#                    the baseline to read vtrd's share against; other load on
#                    the machine lands in it too
# Runs inside private network and mount namespaces of its own; nothing is
# left behind.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"

RATE=${VTRD_NEWCONN_RATE:-1000}
SECONDS_PER_RUN=${VTRD_NEWCONN_SECONDS:-10}
ROUNDS=${VTRD_NEWCONN_ROUNDS:-5}
sed -i 's/^log=.*/log=none/' "$WORK/vtrd.conf"

machine_busy_ticks() {  # all CPUs' busy time: user nice system irq softirq steal
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}

declare -A FLOWS VTRD MACHINE
OFFSET=0
run() {  # run MODE(on|off|none)
  local mode=$1 v0=0 v1=0 m0 m1 sent took out
  [ "$mode" = none ] || { lab_conf ConntrackFlush "$([ "$mode" = on ] && echo true || echo false)"; start_vtrd; }
  "$LAB" exec router conntrack -F >/dev/null 2>&1 || true
  [ "$mode" = none ] || v0=$(vtrd_cpu_ns)
  m0=$(machine_busy_ticks)
  out=$("$LAB" exec client python3 "$REPO/bench/lab_new_connections_client.py" \
    --rate "$RATE" --seconds "$SECONDS_PER_RUN" --offset "$OFFSET")
  read -r sent took <<<"$out"
  sleep 0.2  # the last flows' work in vtrd
  m1=$(machine_busy_ticks)
  [ "$mode" = none ] || { v1=$(vtrd_cpu_ns); "$LAB" vtrd-stop TERM >/dev/null; }
  OFFSET=$((OFFSET + sent))
  FLOWS[$mode]+=" $(awk -v n="$sent" -v t="$took" 'BEGIN { printf "%.0f", n / t }')"
  MACHINE[$mode]+=" $(awk -v d="$((m1 - m0))" -v t="$TICKS" -v n="$sent" 'BEGIN { printf "%.1f", d / t * 1e6 / n }')"
  [ "$mode" = none ] ||
    VTRD[$mode]+=" $(awk -v d="$((v1 - v0))" -v n="$sent" 'BEGIN { printf "%.3f", d / 1e6 * 1e3 / n }')"
}

spread() {  # spread WORDS...: "median (lowest-highest)"
  [ "$#" -gt 0 ] || { echo -; return; }
  echo "$(median "$@") ($(printf '%s\n' "$@" | sort -g | head -n1)-$(printf '%s\n' "$@" | sort -g | tail -n1))"
}

# The run without vtrd needs the sets and rules a run of vtrd leaves behind.
start_vtrd
"$LAB" vtrd-stop TERM >/dev/null
for ((r = 0; r < ROUNDS; r++)); do
  for mode in on off none; do run "$mode"; done
done
printf '%-26s %10s %24s %24s\n' MODE "FLOWS/s" "VTRD ms/1k" "MACHINE ms/1k"
for mode in on off none; do
  case $mode in on) label="vtrd, ConntrackFlush=on" ;; off) label="vtrd, ConntrackFlush=off" ;; none) label="no vtrd" ;; esac
  # shellcheck disable=SC2086
  printf '%-26s %10s %24s %24s\n' "$label" "$(median ${FLOWS[$mode]})" "$(spread ${VTRD[$mode]:-})" \
    "$(spread ${MACHINE[$mode]})"
done
