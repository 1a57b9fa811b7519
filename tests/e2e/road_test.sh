#!/usr/bin/env bash
# The whole road, from the forwarder's DNS answer to the uplink a connection
# takes, for a policy target (firmware policy Streaming, out of ppp0) and an
# interface target (vpn0), IPv4 and IPv6; then a clean stop.
source "$(dirname "$0")/lib.sh"

lab_setup
expect "vtrd starts" start_vtrd || exit 1

check_road() {  # check_road NAME TYPE WANT_SET WANT_UPLINK
  local got
  got=$(road "$1" "$2")
  read -r addr sets up <<<"$got"
  expect_eq "$1 $2 ($addr) lands in set" "$3" "$sets"
  expect_eq "$1 $2 ($addr) leaves by" "$4" "$up"
}
check_road www.video.test A Streaming ppp0
check_road v6.video.test AAAA Streamingv6 ppp0
check_road login.secure.test A vpn0 vpn0          # through a CNAME chain
check_road login.secure.test AAAA vpn0v6 vpn0
check_road v6.secure.test AAAA vpn0v6 vpn0
check_road plain.test A - wan0
check_road plain.test AAAA - wan0

# Addresses of the CIDR file are in the sets from the start, without DNS.
expect_eq "CIDR address 203.0.113.200 leaves by" ppp0 "$(lab connect 203.0.113.200)"
expect_eq "CIDR address 2001:db8:d0:cafe::9 leaves by" ppp0 "$(lab connect 2001:db8:d0:cafe::9)"
# Only the address of a watched name moves: its neighbour stays on wan0.
expect_eq "unresolved neighbour 198.51.100.12 leaves by" wan0 "$(lab connect 198.51.100.12)"

# The monitor saw the answers; vtrd logs its counters at the stop.
expect_eq "vtrd stops with status" 0 "$(stop_vtrd)"
expect "the statistics line counts answers" grep -qE '\[INFO\] Stats: packets=[1-9][0-9]*, queries=[1-9]' "$STATE/vtrd.log"
# The lab's ConntrackFlush=true: new members were flushed by at least one walk.
expect "the flush's line counts walks" grep -qE \
  '\[INFO\] Stats: flush walks=[1-9][0-9]*, deleted by walks=[0-9]+, deleted on new connections=[0-9]+, event overruns=[0-9]+$' \
  "$STATE/vtrd.log"
expect "the renewals are counted" grep -qE '\[INFO\] Stats: renewed members=[0-9]+$' "$STATE/vtrd.log"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"
expect_eq "the sets stay" "Streaming Streamingv6 vpn0 vpn0v6" "$(router ipset list -n | sort | paste -sd' ' -)"
expect "the members stay" router ipset -q test vpn0 203.0.113.40
expect "the PID file is gone" test ! -e "$STATE/run/vtrd.pid"
# Without vtrd's rules the policy target goes back to wan0, the firmware's
# own routing for the policy untouched.
expect_eq "after the stop www.video.test's address leaves by" wan0 "$(lab connect 198.51.100.10)"
