#!/usr/bin/env bash
# Interface routing after faults. Interface numbers that could take the router
# down end the start with [FATAL] before anything changes; vpn0's link going
# down drops its targets' traffic at once, without a refresh, instead of
# letting it leave by wan0; a start after a SIGKILL (with vpn0 down then, or
# with one more interface target since) routes out of the right interfaces.
source "$(dirname "$0")/lib.sh"

# Everything of the router that a start could change.
router_state() {
  kernel_rules
  router ip route show table all
  router ip -6 route show table all
  router ipset list -n
}

# refused KEY VALUE WHERE: vtrd must end with [FATAL] naming KEY=VALUE.
refused() {
  local key=$1 value=$2 where=$3 before
  set_conf "$key" "$value"
  before=$(router_state)
  lab vtrd-start "$CONF"
  expect_eq "$key=$value: vtrd exits with status" 1 "$(lab vtrd-status 30)"
  expect "$key=$value: the [FATAL] line names the key" grep -qF "[FATAL] $where: $key=$value: " "$STATE/vtrd.log"
  expect_same "$key=$value: nothing in the router changed" "$before" "$(router_state)"
}

# table_of IP-ARGS...: the routes that `ip IP-ARGS...` lists, on one line
table_of() { router ip "$@" | sed 's/ *$//' | paste -sd'|' -; }

lab_setup
# A second interface target, ppp0 (it sorts before vpn0), for later.
echo "203.0.113.60 tunnel.test" >"$CONF/extra.hosts"
lab hosts "$CONF/extra.hosts"

refused InterfaceFwMarkStart 0 "config error"
refused InterfaceFwMarkStart 2147483648 "config error"
set_conf InterfaceFwMarkStart 12289
refused InterfaceTableStart 0 "config error"
refused InterfaceTableStart 254 "config error"
# Each target's number counts: with vpn0 and ppp0, tables 252 and 253.
cp "$CONF/watchlist.txt" "$CONF/watchlist.one"
echo "tunnel.test/ppp0" >>"$CONF/watchlist.txt"
refused InterfaceTableStart 252 "initialize"
cp "$CONF/watchlist.one" "$CONF/watchlist.txt"
set_conf InterfaceTableStart 301

expect "vtrd starts" start_vtrd || exit 1
expect_eq "vpn0's table (IPv4)" "default dev vpn0 scope link|blackhole default metric 4294967295" \
  "$(table_of route show table 301)"
expect_eq "vpn0's table (IPv6)" \
  "default dev vpn0 metric 1024 pref medium|blackhole default dev lo metric 4294967295 pref medium" \
  "$(table_of -6 route show table 301)"
expect_eq "login.secure.test leaves by" vpn0 "$(road login.secure.test A | cut -d' ' -f3)"
expect_eq "v6.secure.test leaves by" vpn0 "$(road v6.secure.test AAAA | cut -d' ' -f3)"

# vpn0's link goes down and comes back; no refresh runs meanwhile.
refreshes=$(log_count "[INFO] iptables updated")
router ip link set vpn0 down
expect_eq "vpn0 down, no refresh: a vpn0 target (IPv4)" failed "$(lab connect 203.0.113.40)"
expect_eq "vpn0 down, no refresh: a vpn0 target (IPv6)" failed "$(lab connect 2001:db8:d0::50)"
expect_eq "vpn0 down, no refresh: unwatched traffic leaves by" wan0 "$(lab connect 198.51.100.20)"
router ip link set vpn0 up
expect_eq "vpn0 up again, no refresh: a vpn0 target is still dropped" failed "$(lab connect 203.0.113.40)"
expect_eq "no refresh ran meanwhile" "$refreshes" "$(log_count "[INFO] iptables updated")"
kill -USR1 "$(vtrd_pid)"
expect "the refresh runs" lab wait-log "[INFO] iptables updated" 30 $((refreshes + 1))
expect_eq "after the refresh a vpn0 target (IPv4) leaves by" vpn0 "$(lab connect 203.0.113.40)"
expect_eq "after the refresh a vpn0 target (IPv6) leaves by" vpn0 "$(lab connect 2001:db8:d0::50)"

# SIGKILL while vpn0 is down (its table drops everything), restart with vpn0 up.
sleep 5.5   # past the refresh window: the next SIGUSR1 is served at once
router ip link set vpn0 down
kill -USR1 "$(vtrd_pid)"
expect "the refresh sees vpn0 down" lab wait-log "Blackhole route activated for interface vpn0" 20
lab vtrd-stop KILL >/dev/null
router ip link set vpn0 up
expect "start after a crash while vpn0 was down" start_vtrd || exit 1
expect_eq "vpn0's table (IPv4) routes out of vpn0 again" "default dev vpn0 scope link|blackhole default metric 4294967295" \
  "$(table_of route show table 301)"
expect_eq "login.secure.test leaves by" vpn0 "$(road login.secure.test A | cut -d' ' -f3)"

# SIGKILL, restart with one more interface target: ppp0 takes table 301.
lab vtrd-stop KILL >/dev/null
echo "tunnel.test/ppp0" >>"$CONF/watchlist.txt"
expect "start after a crash with ppp0 as a second interface target" start_vtrd || exit 1
expect_eq "table 301 (IPv4) is ppp0's now" "default dev ppp0 scope link|blackhole default metric 4294967295" \
  "$(table_of route show table 301)"
expect_eq "table 301 (IPv6) is ppp0's now" \
  "default dev ppp0 metric 1024 pref medium|blackhole default dev lo metric 4294967295 pref medium" \
  "$(table_of -6 route show table 301)"
expect_eq "table 302 (IPv4) is vpn0's" "default dev vpn0 scope link|blackhole default metric 4294967295" \
  "$(table_of route show table 302)"
expect_eq "tunnel.test lands in ppp0's set and leaves by ppp0" "203.0.113.60 ppp0 ppp0" "$(road tunnel.test A)"
expect_eq "login.secure.test leaves by" vpn0 "$(road login.secure.test A | cut -d' ' -f3)"

expect_eq "stop, status" 0 "$(stop_vtrd)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"
expect_eq "table 302 is empty" "" "$(router ip route show table 302; router ip -6 route show table 302)"
