#!/usr/bin/env bash
# Two builds of vtrd side by side: bench/lab_cpu_per_answer.sh's CPU table
# (one round per run), run for build A and build B in turn, the order swapped
# every round, VTRD_AB_ROUNDS rounds (default 5).
#
#   sudo bench/ab_cpu_per_answer.sh BUILD_DIR_A BUILD_DIR_B
#
# Each build directory needs vtrd and rci-standin built. The rows are those
# of lab_cpu_per_answer.sh (VTRD_CPU_MODES, VTRD_CPU_LOGS; VTRD_FRESH_NAMES
# and VTRD_REPEAT_NAMES size them); VTRD_CPU_RATE, passed on to every run,
# fixes the answer rate (empty, the default: as fast as the forwarder
# answers). Both builds at 20,000 answers/s without a log, for instance:
#
#   sudo VTRD_CPU_RATE=20000 VTRD_CPU_LOGS=none bench/ab_cpu_per_answer.sh A B
#
# Columns, per row and build: VTRD us (vtrd's CPU per answer) and V/D (that
# over dnsmasq's CPU per answer without vtrd), each as the median over the
# rounds, then the lowest and highest; B/A is the ratio of the two medians of
# VTRD us. A difference is one only where it is clearly larger than the
# spread of both builds.
set -euo pipefail

[ "$#" = 2 ] || { echo "usage: $0 BUILD_DIR_A BUILD_DIR_B" >&2; exit 2; }
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
A=$(cd "$1" && pwd)
B=$(cd "$2" && pwd)
ROUNDS=${VTRD_AB_ROUNDS:-5}
export VTRD_BENCH_TABLES=cpu VTRD_CPU_ROUNDS=1
export VTRD_CPU_RATE=${VTRD_CPU_RATE:-}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

run() {  # run LABEL DIR: one run; keeps "LABEL MODE NAMES LOG VTRD-us V/D" lines
  VTRD_BUILD_DIR=$2 "$REPO/bench/lab_cpu_per_answer.sh" |
    awk -v l="$1" '$1 == "nflog" || $1 == "hold" { print l, $1, $2, $3, $7, $9 }' >>"$OUT/rows"
}

for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then run A "$A"; run B "$B"; else run B "$B"; run A "$A"; fi
  echo "ab: round $((r + 1)) of $ROUNDS done" >&2
done

summary() {  # summary LABEL MODE NAMES LOG COLUMN: "median (lowest-highest)"
  awk -v l="$1" -v m="$2" -v n="$3" -v g="$4" -v c="$5" \
    '$1 == l && $2 == m && $3 == n && $4 == g { print $c }' "$OUT/rows" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR]; else print "-" }'
}
median_of() { summary "$@" | cut -d' ' -f1; }

printf '%-6s %-9s %-8s %22s %22s %6s %18s %18s\n' MODE NAMES LOG "A VTRD us" "B VTRD us" "B/A" "A V/D" "B V/D"
awk '{ print $2, $3, $4 }' "$OUT/rows" | awk '!seen[$0]++' | while read -r mode names log; do
  a=$(median_of A "$mode" "$names" "$log" 5)
  b=$(median_of B "$mode" "$names" "$log" 5)
  printf '%-6s %-9s %-8s %22s %22s %6s %18s %18s\n' "$mode" "$names" "$log" \
    "$(summary A "$mode" "$names" "$log" 5)" "$(summary B "$mode" "$names" "$log" 5)" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "?" }')" \
    "$(summary A "$mode" "$names" "$log" 6)" "$(summary B "$mode" "$names" "$log" 6)"
done
