#!/usr/bin/env bash
# The status file /var/run/vtrd.status: after answers for a policy and an
# interface target it names both with their set members (as the kernel
# counts them), matches and last matched names; a refresh after vpn0 went
# down shows vpn0 blackholed; a stop removes the file.
source "$(dirname "$0")/lib.sh"

STATUS=$STATE/run/vtrd.status   # the router's /run is $STATE/run for vtrd

# status_value KEY: the value of KEY in the status file.
status_value() { awk -v k="$1" 'index($0, k "=") == 1 { print substr($0, length(k) + 2) }' "$STATUS" 2>/dev/null; }

# wait_status KEY WANT: until the file says WANT for KEY (the writer looks
# every 5 s).
wait_status() {
  local i
  for i in $(seq 100); do
    [ "$(status_value "$1")" = "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

# The member count that `ipset list -t` gives for SET.
kernel_members() { router ipset list -t "$1" | awk -F': ' '/^Number of entries/ { print $2 }'; }

lab_setup
expect "vtrd starts" start_vtrd || exit 1
pid=$(vtrd_pid)
expect "the status file is written at start" test -s "$STATUS"
expect_eq "its first line is the version" "version=1" "$(head -n1 "$STATUS")"
expect_eq "it names the daemon's PID" "$pid" "$(status_value pid)"
expect_eq "and its mode" "NFLOG" "$(status_value mode)"
expect_eq "before any answer no name matched" "0" "$(status_value recent.count)"

expect_eq "www.video.test leaves by" "ppp0" "$(road www.video.test A | cut -d' ' -f3)"
expect_eq "login.secure.test leaves by" "vpn0" "$(road login.secure.test A | cut -d' ' -f3)"
expect "the file shows both matches" wait_status recent.count 2
cat "$STATUS" | sed 's/^/    /'

expect_eq "targets" "Streaming vpn0" "$(status_value targets)"
expect_eq "Streaming is a policy" "policy" "$(status_value target.Streaming.kind)"
expect_eq "vpn0 is an interface" "interface" "$(status_value target.vpn0.kind)"
expect_eq "vpn0's table" "301" "$(status_value target.vpn0.table)"
expect_eq "vpn0's mark" "0x3001" "$(status_value target.vpn0.mark)"
expect_eq "vpn0 is up" "up" "$(status_value target.vpn0.state)"
for set in Streaming Streamingv6 vpn0 vpn0v6; do
  target=${set%v6}
  family=v4
  [ "$set" != "$target" ] && family=v6
  expect_eq "$set's member count is the kernel's" "$(kernel_members "$set")" \
    "$(status_value "target.$target.$family.members")"
  expect_eq "$set's maxelem" "65536" "$(status_value "target.$target.$family.maxelem")"
done
expect_eq "Streaming matched once" "1" "$(status_value target.Streaming.matched)"
expect_eq "vpn0 matched once" "1" "$(status_value target.vpn0.matched)"
expect_eq "Streaming's last name" "www.video.test" "$(status_value target.Streaming.last_name)"
expect_eq "vpn0's last name" "login.secure.test" "$(status_value target.vpn0.last_name)"
now=$(date +%s)
t=$(status_value target.vpn0.last_time)
expect "vpn0's last match time is now" test "$((now - t))" -le 30 -a "$((now - t))" -ge 0
expect_eq "newest match first" "vpn0 login.secure.test" \
  "$(status_value recent.1.target) $(status_value recent.1.name)"
expect_eq "then the one before" "Streaming www.video.test" \
  "$(status_value recent.2.target) $(status_value recent.2.name)"
expect_eq "answers matched" "2" "$(status_value stats.answers_matched)"
expect_eq "no kernel drops" "0" "$(status_value stats.kernel_drops)"
# The lab flushes conntrack: its counters are there, as are the renewals.
expect "the flush's walks are counted" test -n "$(status_value stats.flush_walks)"
expect "the renewals are counted" test -n "$(status_value stats.renewals)"

# vpn0 down and a refresh: the file is written after it, vpn0 blackholed.
router ip link set vpn0 down
kill -USR1 "$pid"
expect "the refresh sees vpn0 down" lab wait-log "Blackhole route activated for interface vpn0" 20
expect "the file shows vpn0 blackholed" wait_status target.vpn0.state blackhole
expect_eq "with its link down" "down" "$(status_value target.vpn0.link)"
expect_eq "Streaming has no uplink state of vtrd's" "" "$(status_value target.Streaming.state)"

expect_eq "vtrd stops with status" 0 "$(stop_vtrd)"
expect "the status file is gone after the stop" test ! -e "$STATUS"
expect "and no temporary file is left" test ! -e "$STATUS.tmp"
