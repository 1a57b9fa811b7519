#!/usr/bin/env bash
# Refreshes: 100 SIGUSR1 leave the same rules as one; a refresh repairs a
# removed rule and follows vpn0 going down (blackhole, no leak) and up again;
# a stop that arrives while a refresh runs still leaves nothing behind.
source "$(dirname "$0")/lib.sh"

lab_setup
expect "vtrd starts" start_vtrd || exit 1
pid=$(vtrd_pid)
expect_eq "www.video.test leaves by" "ppp0" "$(road www.video.test A | cut -d' ' -f3)"
expect_eq "login.secure.test leaves by" "vpn0" "$(road login.secure.test A | cut -d' ' -f3)"
expect_eq "v6.secure.test leaves by" "vpn0" "$(road v6.secure.test AAAA | cut -d' ' -f3)"

# One refresh.
kill -USR1 "$pid"
expect "the first refresh runs at once" lab wait-log "[INFO] iptables updated" 30 1
after_one=$(kernel_rules)

# 100 more, at once: the first window folds them into one deferred refresh.
for _ in $(seq 100); do kill -USR1 "$pid"; done
expect "the deferred refresh runs when the window ends" lab wait-log "[INFO] iptables updated" 30 2
sleep 1
after_many=$(kernel_rules)
expect_same "100 SIGUSR1 leave the same rules and routes as one" "$after_one" "$after_many"
expect_eq "each set has its two mark rules" "2 2 2 2" \
  "$(for s in Streaming Streamingv6 vpn0 vpn0v6; do grep -c -- "--match-set $s " <<<"$after_many"; done | paste -sd' ' -)"
expect_eq "one NFLOG rule pair per family" "4" "$(grep -c -- '--nflog-group 100' <<<"$after_many")"
expect "vtrd still runs" kill -0 "$pid"

# A refresh puts back a rule that someone removed.
sleep 5.5   # past the window: the next SIGUSR1 is served at once
n=$(log_count "[INFO] iptables updated")
router iptables -t mangle -S PREROUTING | grep -- '--match-set Streaming ' | cut -d' ' -f3- |
  while read -r -a rule; do router iptables -t mangle -D PREROUTING "${rule[@]}"; done
expect_eq "Streaming's mark rules were removed by hand" 0 "$(router iptables -t mangle -S | grep -c -- '--match-set Streaming ')"
kill -USR1 "$pid"
expect "the refresh runs" lab wait-log "[INFO] iptables updated" 30 $((n + 1))
expect_same "the refresh restored it" "$after_one" "$(kernel_rules)"

# vpn0 down: after the refresh its targets are dropped instead of leaking.
sleep 5.5
n=$(log_count "[INFO] iptables updated")
router ip link set vpn0 down
kill -USR1 "$pid"
expect "the refresh sees vpn0 down" lab wait-log "Blackhole route activated for interface vpn0" 20
expect_eq "a vpn0 target (IPv4) then" failed "$(lab connect 203.0.113.40)"
expect_eq "a vpn0 target (IPv6) then" failed "$(lab connect 2001:db8:d0::50)"
expect "vpn0's table holds the blackhole" bash -c "$LAB exec router ip route show table 301 | grep -q '^blackhole default'"
sleep 5.5
router ip link set vpn0 up
kill -USR1 "$pid"
expect "the refresh sees vpn0 up again" lab wait-log "Normal routing restored for interface vpn0" 20
expect_eq "a vpn0 target (IPv4) again leaves by" vpn0 "$(lab connect 203.0.113.40)"
expect_eq "a vpn0 target (IPv6) again leaves by" vpn0 "$(lab connect 2001:db8:d0::50)"

# Stop while a refresh is running: the deferred refresh hangs in the policy
# query (the stand-in stalls its answer 3 s) when SIGTERM arrives.
sleep 5.5
u=$(log_count "[INFO] iptables updated")
t=$(log_count "SIGUSR1 timer expired")
kill -USR1 "$pid"
lab wait-log "[INFO] iptables updated" 30 $((u + 1)) >/dev/null
lab rci-control stall '{"count": 1, "seconds": 3, "stage": "headers"}'
kill -USR1 "$pid"
expect "the deferred refresh starts" lab wait-log "SIGUSR1 timer expired" 30 $((t + 1))
sleep 0.5
kill -TERM "$pid"
expect_eq "a stop during a refresh ends vtrd with status" 0 "$(lab vtrd-status 30)"
expect_eq "the stop came while the refresh was still waiting for the policy query" "Shutdown" \
  "$(awk '/SIGUSR1 timer expired/ { seen = 1; first = "" } seen && first == "" && /Shutdown signal received|\[INFO\] iptables updated/ { first = ($0 ~ /Shutdown/) ? "Shutdown" : "refresh" } END { print first }' "$STATE/vtrd.log")"
sleep 4   # past the stall: a late step of the refresh would show now
expect_eq "and leaves no vtrd rule or route" "" "$(vtrd_leftovers)"
