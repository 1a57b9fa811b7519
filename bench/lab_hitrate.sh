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
#   SERVER                   near: the lab's servers answer at once; 30ms:
#                            a round trip of 30 ms behind every uplink
#                            (scripts/lab.sh far-server 30)
#   CT-BG                    unrelated conntrack entries in the router's table
#                            during the row (bench/lab_conntrack_background.py,
#                            made 2 s before each round: a full table, not a
#                            burst of as many new connections during it)
# Peer rows in the same run: connecting 1, 5 and 10 ms after the answer,
# vtrd restarted with ConntrackFlush=false, and vtrd restarted in hold mode
# (connecting at once, 1 and 5 ms after the answer; IPv6; the interface target).
#
# Far-server rows (SERVER 30ms, NFLOG mode, connecting at once; ConntrackFlush
# on and off, with 0 and 30,000 background entries). A first SYN that lost
# the race leaves by wan0 under wan0's NAT. If the flush deletes its entry
# before the SYN-ACK is back (30 ms), the router answers the SYN-ACK with a
# reset, and the client's SYN retry (1 s) opens a fresh entry that takes the
# target. If the entry lives on, the handshake completes on wan0's NAT and
# the next packets, now in the set, get the target's mark and leave by the
# target with wan0's address, which the internet side drops (scripts/lab.sh
# uplink-filter, on for these rows; VTRD_HITRATE_UPLINK_FILTER=off leaves it
# off, and such connections then complete on wan0). Names start one every
# 50 ms without waiting for the ones before; each connection gets 5 s
# (bench/lab_hitrate_far_client.py). The near columns hold for these rows
# too; further columns ("-" on near rows, whose client gives up after 0.3 s):
#   ONCE->TGT / ONCE->OTHER  echo received, the first SYN answered, through
#                            the target / any other uplink
#   RETRY->TGT / RETRY->OTH  echo received after the client retransmitted its
#                            SYN (TCP_INFO's retransmission count)
#   RESET                    refused or reset before the echo
#   HUNG                     no echo within 5 s of connect()
#   p50 ms / p99 ms          time from connect() to the echo, completed ones
#                            (the lab's server forks a shell per connection:
#                            on a busy machine that adds its share)
# Below the table, how long the delay queue really held packets (it may be
# woken late on a busy machine: a longer hold only widens the flush's window).
#
# VTRD_HITRATE_NAMES sets the number of names per row (default 1000);
# VTRD_HITRATE_FAR_NAMES that of the far-server rows (default 500, or
# VTRD_HITRATE_NAMES when that is set). VTRD_HITRATE_PART=near or far runs
# only those rows.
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
FAR_N=${VTRD_HITRATE_FAR_NAMES:-${VTRD_HITRATE_NAMES:-500}}
PART=${VTRD_HITRATE_PART:-all}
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

# SERVER (near|far) and CTBG (background entries) of the next rows.
SERVER=near
CTBG=0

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
  : >"$WORK/times"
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
    if [ "$SERVER" = near ]; then
      result=$("$LAB" exec client python3 "$REPO/bench/lab_hitrate_client.py" \
        --names "$WORK/names" --type "$type" --delay-ms "$delay" --uplinks "$UPLINKS" \
        --accepts "$VTRD_LAB_STATE/accepts.log" --timeout 0.3)
    else
      if [ "$CTBG" -gt 0 ]; then
        "$LAB" exec router python3 "$REPO/bench/lab_conntrack_background.py" "$CTBG"
        # A table that holds them, not a burst of that many new connections
        # in the client's first second: their events are read by then.
        sleep 2
      fi
      result=$("$LAB" exec client python3 "$REPO/bench/lab_hitrate_far_client.py" \
        --names "$WORK/names" --type "$type" --uplinks "$UPLINKS" \
        --accepts "$VTRD_LAB_STATE/accepts.log" --times "$WORK/times")
    fi
    [ -n "${VTRD_HITRATE_VERBOSE:-}" ] && echo "  $label round $round: $result" >&2
    for kv in $result; do
      TOTAL[${kv%%=*}]=$(( ${TOTAL[${kv%%=*}]:-0} + ${kv#*=} ))
    done
    TOTAL[rounds]=$(( ${TOTAL[rounds]:-0} + 1 ))
    done_n=$((done_n + size))
    round=$((round + 1))
  done
}

# sum_of PREFIX: the sum of TOTAL's keys that start with PREFIX
sum_of() {
  local k sum=0
  for k in "${!TOTAL[@]}"; do [[ $k == "$1"* ]] && sum=$((sum + TOTAL[$k])); done
  echo "$sum"
}

# far_columns UPLINK: the far-server columns of the row ("-" on near rows)
far_columns() {
  local up=$1 once retry
  if [ "$SERVER" = near ]; then
    printf '%9s %11s %10s %10s %6s %6s %7s %7s' - - - - - - - -
    return
  fi
  once=$(sum_of once_); retry=$(sum_of retry_)
  printf '%9d %11d %10d %10d %6d %6d %7s %7s' "${TOTAL[once_$up]:-0}" "$((once - ${TOTAL[once_$up]:-0}))" \
    "${TOTAL[retry_$up]:-0}" "$((retry - ${TOTAL[retry_$up]:-0}))" "${TOTAL[reset]:-0}" "${TOTAL[hung]:-0}" \
    "$(sort -n "$WORK/times" | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }')" \
    "$(sort -n "$WORK/times" | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < NR * 0.99) i++; print NR ? v[i] : "-" }')"
}

MODE=NFLOG
row() {  # row TARGET UPLINK FAMILY DELAY FLUSH [NAMES]
  local target=$1 up=$2 fam=$3 delay=$4 flush=$5 n=${6:-$N}
  local hit=${TOTAL[path_$up]:-0} wan=${TOTAL[path_wan0]:-0} ok=${TOTAL[echo_$up]:-0}
  local delay_us=$(( ${TOTAL[delay_us]:-0} / ${TOTAL[rounds]:-1} ))
  local broken=${TOTAL[echo_failed]:-0}
  local server=near
  [ "$SERVER" = near ] || server=${FAR_RTT}ms
  printf '%-5s %-17s %-6s %-8s %-6s %-6s %6d %6d %11d %9d %9s %14d %10d %9d %6d %s\n' "$MODE" "$target" "$fam" "$delay" \
    "$flush" "$server" "$CTBG" "$n" "$hit" "$wan" "$(awk -v h="$hit" -v n="$n" 'BEGIN { printf "%.1f%%", 100 * h / n }')" \
    "$ok" "$delay_us" "$((n - broken))" "$broken" "$(far_columns "$up")"
}

restart_vtrd() {  # restart_vtrd CONNTRACKFLUSH [HOLDANSWERS]
  "$LAB" vtrd-stop TERM >/dev/null
  sed -i "s/^ConntrackFlush=.*/ConntrackFlush=$1/; /^HoldAnswers=/d" "$WORK/vtrd.conf"
  echo "HoldAnswers=${2:-false}" >>"$WORK/vtrd.conf"
  if [ "${2:-false}" = true ]; then MODE=HOLD; else MODE=NFLOG; fi
  start_vtrd
}

start_vtrd
printf '%-5s %-17s %-6s %-8s %-6s %-6s %6s %6s %11s %9s %9s %14s %10s %9s %6s %9s %11s %10s %10s %6s %6s %7s %7s\n' \
  MODE TARGET FAMILY CONNECT CTFLSH SERVER CT-BG NAMES "SYN->TARGET" "SYN->WAN0" "HIT RATE" "ANSWERED->TGT" \
  "ANS->SYN us" COMPLETED BROKEN "ONCE->TGT" "ONCE->OTHER" "RETRY->TGT" "RETRY->OTH" RESET HUNG "p50 ms" "p99 ms"

near_rows() {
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
}

# far_rows: the far-server rows, NFLOG mode, ConntrackFlush on then off.
FAR_RTT=30
far_rows() {
  local flush bg near_n=$N
  "$LAB" far-server "$FAR_RTT"
  [ "${VTRD_HITRATE_UPLINK_FILTER:-on}" = off ] || "$LAB" uplink-filter on
  SERVER=far
  N=$FAR_N
  for flush in true false; do
    restart_vtrd "$flush"
    for bg in 0 30000; do
      CTBG=$bg
      measure "far$flush$bg" video.test A 0
      row "Streaming (ppp0)" ppp0 IPv4 "at once" "$([ "$flush" = true ] && echo on || echo off)"
    done
  done
  N=$near_n
  SERVER=near
  CTBG=0
  "$LAB" far-server 0
  "$LAB" uplink-filter off
  sed -n 's/^lab-delay-queue: held/far server: each way, packets held/p' "$VTRD_LAB_STATE/server-delay.log"
}

[ "$PART" = far ] || near_rows
[ "$PART" = near ] || far_rows
"$LAB" vtrd-stop TERM >/dev/null
