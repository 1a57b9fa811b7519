#!/usr/bin/env bash
# The firmware's management API down: at start vtrd asks five times, three
# seconds apart, then ends with the fatal line; during a refresh it logs the
# error and keeps serving with the rules it has.
source "$(dirname "$0")/lib.sh"

lab_setup

# --- API down at start
lab rci-stop
lab vtrd-start "$CONF"
status=$(lab vtrd-status 90)
expect_eq "with the API down vtrd ends with status" 1 "$status"
expect_eq "it asked five times: four retry warnings" 4 "$(log_count "[WARN] Policy API attempt ")"
for n in 1 2 3 4; do
  expect "retry warning $n/5" grep -qF "[WARN] Policy API attempt $n/5 failed: " "$STATE/vtrd.log"
done
expect "the fatal line names the policy query" \
  grep -qE '\[FATAL\] setup iptables: apply policy iptables rules: get policy data: rci get /show/ip/policy/: ' "$STATE/vtrd.log"
expect "no policy mark rule was installed" \
  bash -c "! $LAB exec router iptables -t mangle -S PREROUTING | grep -q -- '--match-set Streaming '"

# --- API down during a refresh
lab rci-start >/dev/null
expect "vtrd starts with the API up" start_vtrd || exit 1
pid=$(vtrd_pid)
rules=$(kernel_rules | grep -- '--match-set')
# The next five policy queries answer 500: the refresh gives up after them.
lab rci-control fail-reads '{"count": 5}'
kill -USR1 "$pid"
expect "the refresh logs the error" lab wait-log \
  "[ERROR] iptables update: apply policy iptables rules: get policy data: rci get /show/ip/policy/: status 500" 60
expect_eq "no 'iptables updated' line for it" 0 "$(log_count "[INFO] iptables updated")"
expect "vtrd keeps running" kill -0 "$pid"
expect_same "the mark rules stay as they were" "$rules" "$(kernel_rules | grep -- '--match-set')"
addr=$(lab resolve tv.video.test A | head -n1)
expect_eq "DNS answers still fill the sets (tv.video.test $addr)" Streaming "$(lab set-of "$addr")"
expect_eq "and the policy still routes them" ppp0 "$(lab connect "$addr")"
# The API is back: the next refresh goes through.
sleep 1
kill -USR1 "$pid"
expect "the refresh after that succeeds" lab wait-log "[INFO] iptables updated" 30
expect_eq "stop, status" 0 "$(stop_vtrd)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"
