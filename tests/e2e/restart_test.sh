#!/usr/bin/env bash
# Start, stop, start again over the sets of the last run: with clearIPSet off
# their members stay in use, with it on they are emptied (and the CIDR blocks
# loaded again); a start after a crash takes over the rules left behind
# without doubling them.
source "$(dirname "$0")/lib.sh"

lab_setup
set_conf clearIPSet false
expect "first start" start_vtrd || exit 1
expect_eq "www.video.test leaves by" "Streaming ppp0" "$(road www.video.test A | cut -d' ' -f2-)"
rules_first=$(kernel_rules)
expect_eq "first stop, status" 0 "$(stop_vtrd)"
expect "198.51.100.10 stays in Streaming" router ipset -q test Streaming 198.51.100.10

# clearIPSet=false: the existing sets and their members are used as they are.
expect "second start over existing sets (clearIPSet=false)" start_vtrd || exit 1
expect "198.51.100.10 is still in Streaming" router ipset -q test Streaming 198.51.100.10
expect_eq "without a new DNS answer 198.51.100.10 leaves by" ppp0 "$(lab connect 198.51.100.10)"
expect_same "the rules are the same as after the first start" "$rules_first" "$(kernel_rules)"

# A crash leaves rules, routes and a stale PID file behind.
lab vtrd-stop KILL >/dev/null
expect "after a crash the rules stay" test -n "$(vtrd_leftovers)"
expect "second start after a crash" start_vtrd || exit 1
expect "the stale PID file is noticed" grep -q '\[WARN\] Removing stale PID file' "$STATE/vtrd.log"
expect_same "the rules are taken over, not doubled" "$rules_first" "$(kernel_rules)"
expect_eq "stop, status" 0 "$(stop_vtrd)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"

# clearIPSet=true: the sets are emptied, the CIDR blocks loaded again.
set_conf clearIPSet true
expect "third start (clearIPSet=true)" start_vtrd || exit 1
expect "198.51.100.10 is gone from Streaming" bash -c "! $LAB exec router ipset -q test Streaming 198.51.100.10"
expect "the CIDR block is loaded again" router ipset -q test Streaming 203.0.113.200
expect_eq "without a new DNS answer 198.51.100.10 leaves by" wan0 "$(lab connect 198.51.100.10)"
expect_eq "with it www.video.test leaves by" "Streaming ppp0" "$(road www.video.test A | cut -d' ' -f2-)"
expect_same "the rules are the same as after the first start" "$rules_first" "$(kernel_rules)"
expect_eq "third stop, status" 0 "$(stop_vtrd)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"
