#!/usr/bin/env bash
# A target set destroyed from outside is made again by the next refresh:
# same type and family, the CIDR file's entries loaded again (permanent in a
# set with timeouts), its mark rules back, and its target routes again.
source "$(dirname "$0")/lib.sh"

lab_setup
set_conf IpsetEnableTimeout true
set_conf IpsetTimeout 600
expect "vtrd starts" start_vtrd || exit 1
pid=$(vtrd_pid)
expect_eq "www.video.test leaves by" "ppp0" "$(road www.video.test A | cut -d' ' -f3)"
header_before=$(router ipset save Streaming | head -n1)
rules_before=$(kernel_rules)

# The set's rules must go before the kernel lets the set be destroyed.
router iptables -t mangle -S PREROUTING | grep -- '--match-set Streaming ' | cut -d' ' -f3- |
  while read -r -a rule; do router iptables -t mangle -D PREROUTING "${rule[@]}"; done
router ipset destroy Streaming
expect "the set is gone" bash -c "! $LAB exec router ipset list -n | grep -qx Streaming"

sleep 5.5   # past the start's refresh window: the SIGUSR1 is served at once
n=$(log_count "[INFO] iptables updated")
kill -USR1 "$pid"
expect "the refresh runs" lab wait-log "[INFO] iptables updated" 30 $((n + 1))
expect_eq "the log names the set made again" 1 "$(log_count "[WARN] ipset Streaming is gone, making it again")"
expect_eq "no set is left out of the rules" 0 "$(log_count "does not exist, leaving out its rules")"
expect_eq "made with the same type, family and timeout" "$header_before" "$(router ipset save Streaming | head -n1)"
expect_eq "its CIDR entry is back, permanent" 1 \
  "$(router ipset save Streaming | grep -c '^add Streaming 203.0.113.128/25 timeout 0$')"
expect_same "its mark rules are back" "$rules_before" "$(kernel_rules)"
expect_eq "www.video.test again leaves by" "ppp0" "$(road www.video.test A | cut -d' ' -f3)"
expect "vtrd still runs" kill -0 "$pid"
expect_eq "vtrd stops with status" 0 "$(stop_vtrd)"
