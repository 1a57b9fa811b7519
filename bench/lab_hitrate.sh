#!/usr/bin/env bash
# First-connection hit rate, measured in the lab (scripts/lab.sh).
#
#   sudo bench/lab_hitrate.sh            (after a build; VTRD_BUILD_DIR, default build)
#
# The LAN client resolves fresh watched names one after another and connects
# to each answer the instant it arrives. vtrd adds the answer to the target's
# set when the forwarder's reply reaches it over NFLOG, which races the
# client's first packet. Columns:
#   SYN->TARGET / SYN->WAN0  the uplink each first handshake took (from the
#                            lab server's accept log); HIT RATE = SYN->TARGET / NAMES
#   ANSWERED->TGT            first connections that also got their answer back
#                            through the target: with ConntrackFlush on, the
#                            flush after the set addition deletes the NAT state
#                            of a connection that is already open, whichever
#                            path it took, and that connection breaks
#   ANS->SYN us              median time from the DNS answer to connect()
#   COMPLETED / BROKEN       first connections that got an answer back at all,
#                            and those that got nothing (reset or lost)
#   MODE                     NFLOG: the answer is copied to vtrd and goes on at
#                            once; HOLD (HoldAnswers=true): the answer waits in
#                            NFQUEUE until its addresses are in their sets
# Peer rows in the same run: connecting 1, 5 and 10 ms after the answer,
# vtrd restarted with ConntrackFlush=false, and vtrd restarted in hold mode
# (connecting at once, 1 and 5 ms after the answer; IPv6; the interface target).
#
# VTRD_HITRATE_NAMES sets the number of names per row (default 1000).
# Runs inside private network and mount namespaces of its own; nothing is left
# behind when it ends.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VTRD_BUILD_DIR=${VTRD_BUILD_DIR:-$REPO/build}
if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench: run as root" >&2; exit 1; }
  exec "$REPO/tests/support/in-netns.sh" "$REPO/bench/lab_hitrate.sh" "$@"
fi

LAB="$REPO/scripts/lab.sh"
export VTRD_LAB_STATE=${VTRD_LAB_STATE:-/run/vtrd-lab}
N=${VTRD_HITRATE_NAMES:-1000}
WORK=$(mktemp -d /run/vtrd-hitrate.XXXXXX)
trap '"$LAB" down >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

"$LAB" up >/dev/null
cp "$REPO/lab/vtrd.conf" "$REPO/lab/watchlist.txt" "$REPO/lab/cidr.txt" "$WORK/"
# The bench reads no log: keep vtrd's output (one [MATCH] line per answer) small.
sed -i 's/^log=.*/log=none/' "$WORK/vtrd.conf"
start_vtrd() {
  "$LAB" vtrd-start "$WORK"
  for _ in $(seq 400); do
    "$LAB" exec router iptables -t mangle -S PREROUTING 2>/dev/null | grep -q -- '--match-set Streaming ' && break
    sleep 0.1
  done
  "$LAB" exec router iptables -t mangle -S PREROUTING | grep -q -- '--match-set Streaming ' ||
    { echo "bench: vtrd did not come up"; "$LAB" vtrd-log | tail -n 20; exit 1; }
  sleep 0.5
}

UPLINKS="10.1.0.2=wan0,10.2.0.2=ppp0,10.3.0.2=vpn0,2001:db8:f1::2=wan0,2001:db8:f2::2=ppp0,2001:db8:f3::2=vpn0"
declare -A TOTAL

# measure LABEL DOMAIN TYPE DELAY_MS: N fresh names under DOMAIN, in rounds of
# at most 250, each with an address never answered before in this run
# (198.18.0.0/15 and 2001:db8:d0::/48 are local in the lab's internet). The
# sets are emptied before each round all the same. Fresh addresses matter:
# vtrd does not ask the kernel again about an address it confirmed in its set
# within the last 10 s, so an address removed from outside and answered again
# at once would not be a first answer.
FRESH=0
measure() {
  local label=$1 domain=$2 type=$3 delay=$4
  local round=0 done_n=0 size i name addr result kv
  TOTAL=()
  while [ "$done_n" -lt "$N" ]; do
    size=$((N - done_n)); [ "$size" -gt 250 ] && size=250
    : >"$WORK/names"; : >"$WORK/hosts"
    for ((i = 0; i < size; i++)); do
      name="n$((done_n + i))-$RANDOM.$label.$domain"
      FRESH=$((FRESH + 1))
      if [ "$type" = A ]; then addr="198.18.$((FRESH / 250)).$((FRESH % 250 + 1))"; else addr="2001:db8:d0::b:$(printf %x "$FRESH")"; fi
      echo "$name" >>"$WORK/names"
      echo "$addr $name" >>"$WORK/hosts"
    done
    # An unwatched probe name tells when the forwarder has the new names.
    echo "203.0.113.1 probe-$label-$round.bench.test" >>"$WORK/hosts"
    "$LAB" hosts "$WORK/hosts"
    for _ in $(seq 100); do
      [ -n "$("$LAB" resolve "probe-$label-$round.bench.test" A)" ] && break
      sleep 0.05
    done
    for set in Streaming Streamingv6 vpn0 vpn0v6; do "$LAB" exec router ipset flush "$set"; done
    "$LAB" exec router conntrack -F >/dev/null 2>&1 || true
    : >"$VTRD_LAB_STATE/accepts.log"
    result=$("$LAB" exec client python3 "$REPO/bench/lab_hitrate_client.py" \
      --names "$WORK/names" --type "$type" --delay-ms "$delay" --uplinks "$UPLINKS" \
      --accepts "$VTRD_LAB_STATE/accepts.log" --timeout 0.3)
    [ -n "${VTRD_HITRATE_VERBOSE:-}" ] && echo "  $label round $round: $result" >&2
    for kv in $result; do
      TOTAL[${kv%%=*}]=$(( ${TOTAL[${kv%%=*}]:-0} + ${kv#*=} ))
    done
    TOTAL[rounds]=$(( ${TOTAL[rounds]:-0} + 1 ))
    done_n=$((done_n + size))
    round=$((round + 1))
  done
}

MODE=NFLOG
row() {  # row TARGET UPLINK FAMILY DELAY FLUSH
  local target=$1 up=$2 fam=$3 delay=$4 flush=$5
  local hit=${TOTAL[path_$up]:-0} wan=${TOTAL[path_wan0]:-0} ok=${TOTAL[echo_$up]:-0}
  local delay_us=$(( ${TOTAL[delay_us]:-0} / ${TOTAL[rounds]:-1} ))
  local broken=${TOTAL[echo_failed]:-0}
  printf '%-5s %-17s %-6s %-8s %-6s %6d %11d %9d %9s %14d %10d %9d %6d\n' "$MODE" "$target" "$fam" "$delay" "$flush" \
    "$N" "$hit" "$wan" "$(awk -v h="$hit" -v n="$N" 'BEGIN { printf "%.1f%%", 100 * h / n }')" "$ok" "$delay_us" "$((N - broken))" \
    "$broken"
}

restart_vtrd() {  # restart_vtrd CONNTRACKFLUSH [HOLDANSWERS]
  "$LAB" vtrd-stop TERM >/dev/null
  sed -i "s/^ConntrackFlush=.*/ConntrackFlush=$1/; /^HoldAnswers=/d" "$WORK/vtrd.conf"
  echo "HoldAnswers=${2:-false}" >>"$WORK/vtrd.conf"
  if [ "${2:-false}" = true ]; then MODE=HOLD; else MODE=NFLOG; fi
  start_vtrd
}

start_vtrd
printf '%-5s %-17s %-6s %-8s %-6s %6s %11s %9s %9s %14s %10s %9s %6s\n' MODE TARGET FAMILY CONNECT CTFLSH NAMES \
  "SYN->TARGET" "SYN->WAN0" "HIT RATE" "ANSWERED->TGT" "ANS->SYN us" COMPLETED BROKEN
measure pol video.test A 0;      row "Streaming (ppp0)" ppp0 IPv4 "at once" on
measure pol1 video.test A 1;     row "Streaming (ppp0)" ppp0 IPv4 "+1 ms" on
measure pol5 video.test A 5;     row "Streaming (ppp0)" ppp0 IPv4 "+5 ms" on
measure pol6 video.test AAAA 0;  row "Streaming (ppp0)" ppp0 IPv6 "at once" on
measure ifc secure.test A 0;     row "vpn0 (iface)" vpn0 IPv4 "at once" on
measure peer video.test A 10;    row "Streaming (ppp0)" ppp0 IPv4 "+10 ms" on
restart_vtrd false
measure nofl video.test A 0;     row "Streaming (ppp0)" ppp0 IPv4 "at once" off
measure nofl1 video.test A 1;    row "Streaming (ppp0)" ppp0 IPv4 "+1 ms" off
measure nofl5 video.test A 5;    row "Streaming (ppp0)" ppp0 IPv4 "+5 ms" off
restart_vtrd true true
measure hold video.test A 0;     row "Streaming (ppp0)" ppp0 IPv4 "at once" on
measure hold1 video.test A 1;    row "Streaming (ppp0)" ppp0 IPv4 "+1 ms" on
measure hold5 video.test A 5;    row "Streaming (ppp0)" ppp0 IPv4 "+5 ms" on
measure hold6 video.test AAAA 0; row "Streaming (ppp0)" ppp0 IPv6 "at once" on
measure holdi secure.test A 0;   row "vpn0 (iface)" vpn0 IPv4 "at once" on
"$LAB" vtrd-stop TERM >/dev/null
