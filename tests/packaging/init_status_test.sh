#!/usr/bin/env bash
# `S99vtrd status` under busybox sh (the shell and awk of a router): the
# table of a running vtrd, the word that it does not run, and the warning
# about a status file nobody rewrote for more than 30 s.
set -uo pipefail

if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  echo "run through tests/support/in-netns.sh (private namespaces only)" >&2
  exit 1
fi
: "${VTRD_SOURCE_DIR:?}" "${VTRD_BINARY:?}"
command -v busybox >/dev/null || { echo "busybox is missing (scripts/install-deps.sh)"; exit 1; }

SCRIPT=$VTRD_SOURCE_DIR/packaging/opt/etc/init.d/S99vtrd
CONF=/opt/etc/Veltrane
WORK=/run/vtrd-status-test
STATUS=/var/run/vtrd.status

PASSED=0
FAILED=0
ok() { PASSED=$((PASSED + 1)); echo "ok: $*"; }
not_ok() { FAILED=$((FAILED + 1)); echo "FAILED: $*"; }
# expect_in DESCRIPTION FRAGMENT TEXT
expect_in() {
  if grep -qF -- "$2" <<<"$3"; then ok "$1"; else not_ok "$1: '$2' not in:"; sed 's/^/    /' <<<"$3"; fi
}
expect_eq() { if [ "$2" = "$3" ]; then ok "$1 ($3)"; else not_ok "$1: want '$2', got '$3'"; fi; }

# init ACTION [BINARY]: the init script under busybox sh; output, then the
# exit status on the last line.
init() {
  local out rc
  out=$(env VTRD_INIT_TEST_BINARY="${2:-$VTRD_BINARY}" busybox sh "$SCRIPT" "$1" 2>&1)
  rc=$?
  printf '%s\n%s\n' "$out" "$rc"
}
status_of() { tail -n1 <<<"$1"; }

cleanup() {
  [ "$FAILED" -gt 0 ] && tail -n 30 "$WORK/vtrd.log" 2>/dev/null
  env VTRD_INIT_TEST_BINARY="$VTRD_BINARY" busybox sh "$SCRIPT" stop >/dev/null 2>&1
  [ -n "${standin:-}" ] && kill "$standin" 2>/dev/null
  rm -rf "$WORK" /var/run/vtrd.pid "$STATUS" "$CONF"/*
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}
trap 'cleanup; exit $?' EXIT

rm -rf "$WORK" /var/run/vtrd.pid "$STATUS" "$CONF"/*
mkdir -p "$WORK" "$CONF"
# One interface target on a veth uplink: no router API needed.
ip link add uplink7 type veth peer name uplink7p && ip link set uplink7 up && ip link set uplink7p up
echo "example.test/uplink7" >"$CONF/watchlist.txt"
sed -e 's/^autoStart=false$/autoStart=true/' -e 's/^log=$/log=file/' \
  -e "s|^logfile=\$|logfile=$WORK/vtrd.log|" "$VTRD_SOURCE_DIR/packaging/opt/etc/Veltrane/vtrd.conf" >"$CONF/vtrd.conf"

out=$(init status)
expect_eq "not started: status exits" 3 "$(status_of "$out")"
expect_in "not started: says so" "vtrd is not running" "$out"

out=$(init start)
expect_eq "start exits" 0 "$(status_of "$out")"
for _ in $(seq 100); do [ -s "$STATUS" ] && break; sleep 0.2; done
pid=$(cat /var/run/vtrd.pid)

out=$(init status)
echo "$out" | sed 's/^/    /'
expect_eq "running: status exits" 0 "$(status_of "$out")"
expect_in "running: names the PID" "vtrd is running (PID $pid)" "$out"
expect_in "running: the mode" "mode NFLOG" "$out"
expect_in "running: the table's head" "TARGET   KIND       MARK    TABLE  STATE  IPv4     IPv6     MATCHED  LAST MATCH" "$out"
expect_in "running: the interface target's row" "uplink7  interface  0x3001  301    up     0/65536  0/65536  0        -" "$out"
expect_in "running: no match yet" "No name matched yet." "$out"
expect_in "running: the counters" "kernel drops" "$out"
if grep -q "stale" <<<"$out"; then not_ok "a fresh file is not called stale"; else ok "a fresh file is not called stale"; fi

out=$(init stop)
expect_eq "stop exits" 0 "$(status_of "$out")"
expect_eq "the stop removed the status file" "absent" "$([ -e "$STATUS" ] && echo present || echo absent)"
out=$(init status)
expect_eq "stopped: status exits" 3 "$(status_of "$out")"
expect_in "stopped: says so" "vtrd is not running" "$out"

# A stale file: a process that is "vtrd" by name but writes nothing, and a
# status file last updated 100 s ago.
cp "$(command -v sleep)" "$WORK/vtrd"
"$WORK/vtrd" 300 &
standin=$!
echo "$standin" >/var/run/vtrd.pid
now=$(date +%s)
printf 'version=1\npid=%s\nmode=hold\nstarted=%s\nupdated=%s\ntargets=\nrecent.count=0\nstats.kernel_drops=3\n' \
  "$standin" "$((now - 500))" "$((now - 100))" >"$STATUS"
out=$(init status "$WORK/vtrd")
echo "$out" | sed 's/^/    /'
expect_eq "stale: status still exits" 0 "$(status_of "$out")"
expect_in "stale: warns" "WARNING: the status file is stale" "$out"
expect_in "stale: shows the counters it has" "kernel drops           3" "$out"
kill "$standin"
wait "$standin" 2>/dev/null
standin=
out=$(init status "$WORK/vtrd")
expect_eq "died, PID file left: status exits" 1 "$(status_of "$out")"
