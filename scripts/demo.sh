#!/usr/bin/env bash
# vtrd, doing its job on a router made of network namespaces (see lab/README.md).
#
#   sudo scripts/demo.sh
#
# Installs what is missing, builds vtrd and the firmware stand-in, brings the
# lab up inside private namespaces of its own, starts vtrd in the router with
# the sample files of lab/, lets the LAN client resolve and connect, and prints
# which set each address landed in and which uplink the connection took. vtrd
# runs in hold mode (HoldAnswers=true): a table of fresh names, each connected
# to the moment its answer arrives, shows every first connection taking its
# target. Then
# a refresh (SIGUSR1), vpn0 going down (its targets must fail, not leak out of
# wan0, at once and still after the next refresh), a stop (SIGTERM) that
# must leave no vtrd rule or route but keep the sets, and a warm start: the
# sets destroyed as a reboot would, vtrd started again, and connections to
# addresses answered before the "reboot", with no new DNS query, take their
# target. Exits 0 only when everything matched. Nothing reaches the host's
# network; when the demo ends, its namespaces, processes and mounts are gone.
#
# VTRD_BUILD_DIR picks the build directory (default: build).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VTRD_BUILD_DIR=${VTRD_BUILD_DIR:-$REPO/build}

if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  [ "$(id -u)" = 0 ] || { echo "demo: run as root (it makes network namespaces)" >&2; exit 1; }
  cd "$REPO"
  if [ "${VTRD_DEMO_SKIP_DEPS:-}" != "1" ]; then bash scripts/install-deps.sh; fi
  if [ "${VTRD_DEMO_SKIP_BUILD:-}" != "1" ]; then
    echo "demo: building in $VTRD_BUILD_DIR"
    cmake -S "$REPO" -B "$VTRD_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$VTRD_BUILD_DIR" -j "$(nproc)" --target vtrd rci-standin
  fi
  # Everything below runs in fresh network and mount namespaces.
  exec "$REPO/tests/support/in-netns.sh" "$REPO/scripts/demo.sh" "$@"
fi

LAB="$REPO/scripts/lab.sh"
STATE=${VTRD_LAB_STATE:-/run/vtrd-lab}
export VTRD_LAB_STATE=$STATE
trap '"$LAB" down >/dev/null 2>&1 || true' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: one line of proof
  if "${@:2}"; then
    printf '  [ok]   %s\n' "$1"
  else
    printf '  [FAIL] %s\n' "$1"
    failures=$((failures + 1))
  fi
}
router() { "$LAB" exec router "$@"; }

section() { printf '\n== %s\n' "$*"; }

section "lab"
"$LAB" up
conf=$(mktemp -d /run/vtrd-demo.XXXXXX)
cp "$REPO/lab/vtrd.conf" "$REPO/lab/watchlist.txt" "$REPO/lab/cidr.txt" "$conf/"
echo "HoldAnswers=true" >>"$conf/vtrd.conf"
# The warm start restores nothing into sets that clearIPSet empties.
echo "clearIPSet=false" >>"$conf/vtrd.conf"
echo "vtrd.conf (plus HoldAnswers=true, clearIPSet=false), watchlist.txt and cidr.txt from lab/ are /opt/etc/Veltrane/ in the router"

section "start vtrd in the router"
"$LAB" vtrd-start "$conf"
if ! "$LAB" wait-log "[INFO] NFQUEUE monitoring started" 40; then
  echo "vtrd did not come up (exit status: $("$LAB" vtrd-status 0)); its log:"
  "$LAB" vtrd-log | tail -n 40
  exit 1
fi
# The monitor subscribes right after that line.
sleep 0.5
echo "vtrd is running (PID $("$LAB" vtrd-pid))"
check "the router's DNS answers go to NFQUEUE queue 100, with its bypass (UDP, TCP; IPv4, IPv6)" \
  test "$({ router iptables -t mangle -S OUTPUT; router ip6tables -t mangle -S OUTPUT; } |
            grep -cE -- '--sport 53 -j NFQUEUE --queue-num 100 --queue-bypass')" = 4

section "the client resolves and connects"
# what | name or address | record type | expected set | expected uplink
rows=(
  "watched name|www.video.test|A|Streaming|ppp0"
  "unwatched name|plain.test|A|-|wan0"
  "CNAME chain|login.secure.test|A|vpn0|vpn0"
  "IPv6 name|v6.secure.test|AAAA|vpn0v6|vpn0"
  "IPv6 watched name|v6.video.test|AAAA|Streamingv6|ppp0"
  "IPv6 unwatched name|plain.test|AAAA|-|wan0"
  "CIDR address|203.0.113.200|-|Streaming|ppp0"
  "CIDR IPv6 address|2001:db8:d0:cafe::7|-|Streamingv6|ppp0"
)
fmt='%-20s %-20s %-20s %-12s %-7s %-22s %s\n'
# shellcheck disable=SC2059
printf "$fmt" WHAT NAME ADDRESSES SET UPLINK EXPECTED RESULT
for row in "${rows[@]}"; do
  IFS='|' read -r what name type want_set want_up <<<"$row"
  if [ "$type" = "-" ]; then
    addrs=$name
    shown="(no DNS)"
  else
    addrs=$("$LAB" resolve "$name" "$type" | paste -sd, -)
    shown=$name
  fi
  first=${addrs%%,*}
  if [ -n "$first" ]; then
    up=$("$LAB" connect "$first")
    set=$("$LAB" set-of "$first")
  else
    addrs="(no answer)" up="-" set="-"
  fi
  result=ok
  if [ "$set" != "$want_set" ] || [ "$up" != "$want_up" ]; then
    result=MISMATCH
    failures=$((failures + 1))
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "$what" "$shown" "$addrs" "$set" "$up" "$want_set -> $want_up" "$result"
done

section "first connections: fresh names, connected to the moment the answer arrives"
# first_round DELAY_MS: 100 fresh names under video.test (policy Streaming,
# out of ppp0), each resolved and connected to DELAY_MS after its answer.
first_round() {
  local delay=$1 i result hit wan broken
  : >"$conf/names"; : >"$conf/hosts"
  for i in $(seq 100); do
    echo "first$delay-$i.video.test" >>"$conf/names"
    # An address of its own for every name of every round: an address vtrd
    # confirmed in its set moments ago is not a first answer.
    echo "198.18.$delay.$i first$delay-$i.video.test" >>"$conf/hosts"
  done
  echo "203.0.113.1 probe-first$delay.test" >>"$conf/hosts"
  "$LAB" hosts "$conf/hosts"
  for _ in $(seq 100); do [ -n "$("$LAB" resolve "probe-first$delay.test" A)" ] && break; sleep 0.05; done
  router conntrack -F >/dev/null 2>&1 || true
  : >"$STATE/accepts.log"
  result=$("$LAB" exec client python3 "$REPO/bench/lab_hitrate_client.py" --names "$conf/names" --type A \
    --delay-ms "$delay" --uplinks "10.1.0.2=wan0,10.2.0.2=ppp0,10.3.0.2=vpn0" --accepts "$STATE/accepts.log" \
    --timeout 0.3)
  # The client names only the counts that are not 0.
  hit=$(grep -o 'path_ppp0=[0-9]*' <<<"$result" | cut -d= -f2 || true)
  wan=$(grep -o 'path_wan0=[0-9]*' <<<"$result" | cut -d= -f2 || true)
  broken=$(grep -o 'echo_failed=[0-9]*' <<<"$result" | cut -d= -f2 || true)
  # shellcheck disable=SC2059
  printf "$first_fmt" "$([ "$delay" = 0 ] && echo "at once" || echo "+$delay ms")" 100 "${hit:-0}" "${wan:-0}" \
    "$((100 - ${broken:-0}))" "${broken:-0}"
  [ "${hit:-0}" = 100 ] && [ "${broken:-0}" = 0 ] || failures=$((failures + 1))
}
first_fmt='%-9s %6s %10s %10s %10s %7s\n'
# shellcheck disable=SC2059
printf "$first_fmt" CONNECT NAMES "SYN->ppp0" "SYN->wan0" COMPLETED BROKEN
for delay in 0 1 5; do first_round "$delay"; done
echo "  (expected: every first connection through ppp0, none broken)"

section "refresh: SIGUSR1"
rules_now() {
  router iptables -t mangle -S
  router ip6tables -t mangle -S
  router ip rule show
  router ip -6 rule show
  router ip route show table all | grep -E 'table (30[0-9]|3[1-9][0-9])' || true
}
before=$(rules_now)
kill -USR1 "$("$LAB" vtrd-pid)"
check "vtrd logged the refresh" "$LAB" wait-log "[INFO] iptables updated" 30
after=$(rules_now)
check "rules and routes are the same after the refresh ($(grep -c -- '--match-set' <<<"$after") set rules)" \
  test "$before" = "$after"

section "vpn0 goes down"
router ip link set vpn0 down
# The kernel drops the route out of vpn0 at once; the blackhole beneath it in
# vpn0's table holds until a refresh sees the new state.
echo "  table of vpn0 before any refresh: $(router ip route show table 301 | paste -sd';' -)"
for addr in 203.0.113.40 2001:db8:d0::50; do
  taken=$("$LAB" connect "$addr")
  check "before any refresh, connection to $addr (vpn0 target) is dropped, not sent out of wan0: $taken" \
    test "$taken" = failed
done
kill -USR1 "$("$LAB" vtrd-pid)"
check "vtrd switched vpn0's table to the blackhole" \
  "$LAB" wait-log "Blackhole route activated for interface vpn0" 20
echo "  table of vpn0: $(router ip route show table all | grep -E '^blackhole default' | head -n1)"
for addr in 203.0.113.40 2001:db8:d0::50; do
  taken=$("$LAB" connect "$addr")
  check "connection to $addr (vpn0 target) fails instead of leaving by wan0: $taken" test "$taken" = failed
done
taken=$("$LAB" connect 198.51.100.20)
check "unwatched traffic still leaves by wan0: $taken" test "$taken" = wan0

section "status: S99vtrd status (the init script, under busybox sh, in vtrd's view of /var/run)"
pid=$("$LAB" vtrd-pid)
# The refresh above rewrote the status file; the init script reads it as a
# router user would.
nsenter -t "$pid" -m busybox sh "$REPO/packaging/opt/etc/init.d/S99vtrd" status | sed 's/^/  /'
check "the status file shows vpn0 blackholed" grep -qx 'target.vpn0.state=blackhole' "$STATE/run/vtrd.status"

section "stop: SIGTERM"
status=$("$LAB" vtrd-stop TERM)
check "vtrd exited with status $status" test "$status" = 0
check "no vtrd mark rule in mangle PREROUTING (IPv4, IPv6)" \
  bash -c '! { "$0" exec router iptables -t mangle -S PREROUTING; "$0" exec router ip6tables -t mangle -S PREROUTING; } | grep -q -- "--match-set"' "$LAB"
check "no capture rule (NFQUEUE or NFLOG) in mangle OUTPUT" \
  bash -c '! { "$0" exec router iptables -t mangle -S OUTPUT; "$0" exec router ip6tables -t mangle -S OUTPUT; } | grep -qE -- "--queue-num 100|--queue-balance 100:|--nflog-group 100"' "$LAB"
echo "  $("$LAB" vtrd-log | grep -o '\[INFO\] Stats: held=.*')"
check "no ip rule or route of vpn0's table 301 (IPv4, IPv6)" \
  bash -c '! { "$0" exec router ip rule; "$0" exec router ip -6 rule; } | grep -qE "lookup 301|fwmark 0x3001" &&
           ! { "$0" exec router ip route show table 301; "$0" exec router ip -6 route show table 301; } 2>/dev/null | grep -q .' "$LAB"
sets=$(router ipset list -n | sort | paste -sd' ' -)
check "the sets stay: $sets" test "$sets" = "Streaming Streamingv6 vpn0 vpn0v6"
check "and keep their members (www.video.test's 198.51.100.10 in Streaming)" \
  router ipset -q test Streaming 198.51.100.10

section "warm start: the sets destroyed as a reboot would, vtrd started again"
# The stop above saved the members vtrd had added to its state file.
echo "  $("$LAB" vtrd-log | grep -o '\[INFO\] State file .*' || echo '(no save logged)')"
check "the state file is on the router's storage: /opt/var/lib/vtrd/members" test -s /opt/var/lib/vtrd/members
router conntrack -F >/dev/null 2>&1 || true
router ipset destroy
check "no set is left in the kernel" test -z "$(router ipset list -n)"
"$LAB" vtrd-start "$conf"
if "$LAB" wait-log "[INFO] NFQUEUE monitoring started" 40; then
  sleep 0.5
  echo "  $("$LAB" vtrd-log | grep -o '\[INFO\] Warm start: .*')"
  # What was answered before the "reboot", connected to with no DNS query.
  warm_rows=(
    "www.video.test|198.51.100.10|Streaming"
    "v6.video.test|2001:db8:d0::10|Streamingv6"
    "first0-1.video.test|198.18.0.1|Streaming"
    "first5-100.video.test|198.18.5.100|Streaming"
  )
  warm_fmt='%-22s %-18s %-12s %-7s %-20s %s\n'
  # shellcheck disable=SC2059
  printf "$warm_fmt" "ANSWERED BEFORE" ADDRESS SET UPLINK EXPECTED RESULT
  for row in "${warm_rows[@]}"; do
    IFS='|' read -r name addr want_set <<<"$row"
    up=$("$LAB" connect "$addr")
    set=$("$LAB" set-of "$addr")
    result=ok
    if [ "$set" != "$want_set" ] || [ "$up" != ppp0 ]; then
      result=MISMATCH
      failures=$((failures + 1))
    fi
    # shellcheck disable=SC2059
    printf "$warm_fmt" "$name" "$addr" "$set" "$up" "$want_set -> ppp0" "$result"
  done
  check "vtrd matched no answer since the restart (no DNS query was made)" \
    test "$("$LAB" vtrd-log | grep -c '\[MATCH\]' || true)" = 0
  status=$("$LAB" vtrd-stop TERM)
  check "vtrd exited with status $status" test "$status" = 0
else
  echo "vtrd did not come up again (exit status: $("$LAB" vtrd-status 0))"
  failures=$((failures + 1))
fi

section "result"
if [ "$failures" -eq 0 ]; then
  echo "demo: every row and check matched"
  exit 0
fi
echo "demo: $failures mismatch(es); vtrd's log:"
"$LAB" vtrd-log | tail -n 60
exit 1
