#!/bin/sh
# vtrd's main job on the router VM (scripts/router-vm.sh), under busybox sh:
# the lab of scripts/lab.sh scaled down. The VM itself is the router: vtrd
# (/opt/sbin/vtrd, as packed), dnsmasq on the LAN bridge br0 and the firmware
# stand-in (policy Streaming routed out of ppp0) run in its own namespace; a
# client namespace sits behind br0, and an "internet" namespace behind the
# uplinks wan0 (the main table's default), ppp0 (the policy's) and vpn0 (an
# interface target) holds the test destinations and a web server that answers
# with the address each connection came from, which names its uplink.
# The watchlist holds video.test/Streaming, secure.test/vpn0 and 1,000 more
# domains. Prints a table of checks and vtrd's resident memory; exits with
# the number of failed checks.
# shellcheck disable=SC2317 # the checks' functions run through check and wait_for
export PATH=/opt/sbin:/usr/sbin:/usr/bin:/sbin:/bin
# busybox sh runs its own applets before PATH: the router's ip is iproute2's.
ip() { /bin/ip "$@"; }

LAN4=192.168.50.1
LAN6=2001:db8:50::1
CONF=/opt/etc/Veltrane
WWW=/srv/www
failures=0
checks=0

check() { # check DESCRIPTION COMMAND...: one row of the table
  desc=$1
  shift
  checks=$((checks + 1))
  if "$@" >/dev/null 2>&1; then
    printf '  [ok]   %s\n' "$desc"
  else
    printf '  [FAIL] %s\n' "$desc"
    failures=$((failures + 1))
  fi
}
section() { printf '\n== %s\n' "$*"; }
nsx() { ns=$1; shift; ip netns exec "$ns" "$@"; }

wait_for() { # wait_for SECONDS COMMAND...: until COMMAND succeeds
  n=$(($1 * 5))
  shift
  while [ "$n" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
    n=$((n - 1))
  done
  return 1
}
in_log() { grep -qF -- "$1" "$VTRD_LOG"; }

# ------------------------------------------------------------------- lab --
lab_up() {
  sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
    net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip link set lo up
  for ns in client internet; do
    ip netns add "$ns"
    nsx "$ns" ip link set lo up
    nsx "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done

  # LAN: the client behind br0.
  ip link add br0 type bridge
  ip link add lan0 type veth peer name eth0 netns client
  ip link set lan0 master br0
  ip addr add "$LAN4/24" dev br0
  ip addr add "$LAN6/64" dev br0 nodad
  ip link set lan0 up
  ip link set br0 up
  nsx client ip addr add 192.168.50.10/24 dev eth0
  nsx client ip addr add 2001:db8:50::10/64 dev eth0 nodad
  nsx client ip link set eth0 up
  nsx client ip route add default via "$LAN4"
  nsx client ip -6 route add default via "$LAN6"

  # Uplinks N = 1 (wan0), 2 (ppp0), 3 (vpn0): router 10.N.0.2, far end 10.N.0.1.
  for up in wan0:1 ppp0:2 vpn0:3; do
    name=${up%:*} n=${up#*:}
    ip link add "$name" type veth peer name "i-$name" netns internet
    if [ "$name" = vpn0 ]; then
      # A tunnel: point to point, no neighbour discovery, addresses kept while down.
      ip link set vpn0 address 02:00:00:00:03:01 arp off
      nsx internet ip link set i-vpn0 address 02:00:00:00:03:01 arp off
      sysctl -qw net.ipv6.conf.vpn0.keep_addr_on_down=1
    fi
    ip addr add "10.$n.0.2/24" dev "$name"
    ip addr add "2001:db8:f$n::2/64" dev "$name" nodad
    nsx internet ip addr add "10.$n.0.1/24" dev "i-$name"
    nsx internet ip addr add "2001:db8:f$n::1/64" dev "i-$name" nodad
    ip link set "$name" up
    nsx internet ip link set "i-$name" up
    # Each uplink hides the LAN behind its own address: the server sees the path.
    iptables -w -t nat -A POSTROUTING -o "$name" -j MASQUERADE
    ip6tables -w -t nat -A POSTROUTING -o "$name" -j MASQUERADE
  done
  ip route add default via 10.1.0.1 dev wan0
  ip -6 route add default via 2001:db8:f1::1 dev wan0

  # Internet: every address of the test blocks is local there, and a web
  # server answers each connection with the address it came from.
  nsx internet ip route add local 198.51.100.0/24 dev lo
  nsx internet ip route add local 203.0.113.0/24 dev lo
  nsx internet ip -6 route add local 2001:db8:d0::/48 dev lo
  mkdir -p "$WWW/cgi-bin"
  printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%%s\\n" "$REMOTE_ADDR"\n' >"$WWW/cgi-bin/peer"
  chmod 0755 "$WWW/cgi-bin/peer"
  nsx internet httpd -f -p 80 -h "$WWW" </dev/null >/tmp/httpd.log 2>&1 &

  # The router's DNS forwarder on br0.
  cat >/etc/dnsmasq-lab.conf <<EOF
interface=br0
bind-interfaces
no-resolv
no-hosts
no-poll
keep-in-foreground
user=root
pid-file=
cache-size=0
host-record=ready.test,198.51.100.1
host-record=www.video.test,198.51.100.10
host-record=v6.video.test,2001:db8:d0::10
cname=login.secure.test,edge.cdnhost.test
host-record=edge.cdnhost.test,203.0.113.40
host-record=plain.test,198.51.100.20
host-record=late.video.test,198.51.100.12
host-record=older.video.test,198.51.100.13
host-record=held.video.test,198.51.100.11
host-record=held.secure.test,203.0.113.41
EOF
  dnsmasq --conf-file=/etc/dnsmasq-lab.conf </dev/null >/tmp/dnsmasq.log 2>&1 &

  # The firmware's API: policy Streaming, routed out of ppp0.
  rci-standin --listen 127.0.0.1:79 --log /tmp/rci-requests.log \
    --uplink Streaming=ppp0,via=10.2.0.1,via6=2001:db8:f2::1 </dev/null >/tmp/rci.log 2>&1 &

  wait_for 60 dns_ready &&
    wait_for 60 timeout 5 wget -q -O /dev/null http://127.0.0.1:79/rci/show/ip/policy/ &&
    wait_for 60 nsx internet timeout 5 wget -q -O /dev/null http://198.51.100.1/cgi-bin/peer
}

# ---------------------------------------------------------- client helpers --
resolve() { # resolve NAME a|aaaa: the answered addresses, one a line
  nsx client nslookup -type="$2" "$1" "$LAN4" 2>/dev/null | awk '/^Name:/ { n = 1 } n && /^Address/ { print $2 }'
}
dns_ready() { [ -n "$(resolve ready.test a)" ]; }

# Debian's busybox 1.35 wget crashes (SIGSEGV) with -T: timeout bounds it instead.
connect() { # connect ADDR: the uplink the connection left by, or "failed"
  peer=$(nsx client timeout 5 wget -q -O - "http://$1/cgi-bin/peer" 2>/dev/null | head -n1)
  case $peer in
  *10.1.0.2*) echo wan0 ;;
  *10.2.0.2*) echo ppp0 ;;
  *10.3.0.2*) echo vpn0 ;;
  "") echo failed ;;
  *) echo "unknown($peer)" ;;
  esac
}

ct_mark() { # ct_mark ADDR: the mark of the newest TCP conntrack entry towards ADDR (hex)
  m=$(conntrack -L -p tcp -d "$1" 2>/dev/null | sed -n 's/.* mark=\([0-9]*\).*/\1/p' | tail -n1)
  [ -n "$m" ] && printf '0x%x\n' "$m" || echo none
}

in_set() { ipset -q test "$1" "$2"; }
in_no_set() { # in_no_set ADDR: no set holds ADDR
  for s in $(ipset list -n); do ipset -q test "$s" "$1" && return 1; done
  return 0
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
show_rss() { # show_rss WHEN KIB: the figure beside the goal
  printf '  vtrd VmRSS %-34s %6d KiB (%s MiB; goal: under 4 MiB after start-up)\n' "$1:" "$2" \
    "$(awk -v k="$2" 'BEGIN { printf "%.2f", k / 1024 }')"
}

# ------------------------------------------------------------------ vtrd --
start_vtrd() { # start_vtrd true|false: HoldAnswers
  cat >"$CONF/vtrd.conf" <<EOF
autoStart=true
watchlistPath=$CONF/watchlist.txt
clearIPSet=false
log=console
DirectRouteEnabled=true
ConntrackFlush=true
HoldAnswers=$1
EOF
  cp /etc/smoke-watchlist.txt "$CONF/watchlist.txt"
  VTRD_LOG=/tmp/vtrd-hold-$1.log
  /opt/sbin/vtrd </dev/null >"$VTRD_LOG" 2>&1 &
  VTRD_PID=$!
}

running() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
stop_vtrd() { # stop_vtrd: SIGTERM, then the exit status (137 if it had to be killed after 60 s)
  kill -TERM "$VTRD_PID"
  wait_for 60 eval '! running "$VTRD_PID"' || kill -KILL "$VTRD_PID"
  wait "$VTRD_PID"
}

rules_now() {
  iptables -t mangle -S
  ip6tables -t mangle -S
  ip rule show
  ip -6 rule show
  ip route show table 301
  ip -6 route show table 301
}
no_vtrd_rule_left() {
  ! rules_now | grep -qE -- '--match-set|--nflog-group 100|--queue-num 100|--queue-balance 100|fwmark 0x3001|lookup 301|dev vpn0|blackhole'
}
capture_rules() { # capture_rules PATTERN: how many mangle OUTPUT rules match
  { iptables -t mangle -S OUTPUT; ip6tables -t mangle -S OUTPUT; } | grep -cE -- "$1"
}
mark_rules_for() { # mark_rules_for SET...: each set has its mark rule in mangle PREROUTING
  for s in "$@"; do
    { iptables -t mangle -S PREROUTING; ip6tables -t mangle -S PREROUTING; } |
      grep -q -- "--match-set $s dst -j CONNMARK --set-xmark" || return 1
  done
}
table_301() { ip route show table 301 | tr -s ' ' | sed 's/ $//' | paste -sd';'; }
policy_rule() { ip rule show | grep -v 0x3001 | grep -q "fwmark 0xffff"; }
interface_rules() {
  ip rule show | grep -q "fwmark 0x3001 lookup 301" && ip -6 rule show | grep -q "fwmark 0x3001 lookup 301"
}
table_301_routes() {
  ip route show table 301 | grep -q "^default dev vpn0" &&
    ip route show table 301 | grep -q "^blackhole default.* metric 4294967295"
}
table_301_blackhole_only() {
  [ "$(ip route show table 301 | grep -c .)" = 1 ] && ip route show table 301 | grep -q "^blackhole default"
}
# vtrd's "[PROCESSED] ... added to ipset PAIR" lines so far (one line per
# answered name and set pair: the IPv4 set's name, for both families).
processed_lines() { grep -c "\[PROCESSED\] .* added to ipset $1\$" "$VTRD_LOG"; }
more_processed() { [ "$(processed_lines "$1")" -gt "$2" ]; }

answer_row() { # answer_row WHAT NAME TYPE ADDR SET: the client's answer, vtrd's line, the set
  pair=${5%v6}
  lines_before=$(processed_lines "$pair")
  got=$(resolve "$2" "$3" | paste -sd,)
  logged=no
  wait_for 30 more_processed "$pair" "$lines_before" && logged=yes
  member=no
  in_set "$5" "$4" && member=yes
  check "$1 $2 $(echo "$3" | tr a-z A-Z) ${got:-(no answer)} -> set $5: $member (logged: $logged)" \
    test "$got $member $logged" = "$4 yes yes"
}

no_error_lines() { ! grep -qE '\[(ERROR|FATAL)\]' "$VTRD_LOG"; }
log_summary() { # after a stop: no error, then vtrd's warnings and statistics
  check "no [ERROR] or [FATAL] line in vtrd's log" no_error_lines
  grep -E '\[(WARN|ERROR|FATAL)\]|\[INFO\] Stats:' "$VTRD_LOG" | sed 's/^[0-9/]* [0-9:]* /  /'
}

# ------------------------------------------------------------------- run --
size=$(cat /etc/vtrd-size)
section "router: $(uname -m), $(iptables -V), $(ipset -v | head -n1 | cut -d, -f1)"
printf '  /opt/sbin/vtrd: %d bytes (%s MiB; goal: under 2 MiB), %s\n' "$size" \
  "$(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }')" \
  "$(grep -c . /etc/smoke-watchlist.txt) watchlist lines"
lab_up || echo "  (the lab did not come up completely; the checks below show what is missing)"

section "NFLOG mode: start-up"
start_vtrd false
check "vtrd started (PID $VTRD_PID) and monitors DNS answers over NFLOG" \
  wait_for 120 in_log "[INFO] NFLOG monitoring started"
sleep 1
rss_start=$(rss_kib "$VTRD_PID")
legacy_backend() { iptables -V | grep -q legacy && ip6tables -V | grep -q legacy; }
check "the iptables in use is the legacy backend" legacy_backend
check "mangle OUTPUT copies DNS answers to NFLOG group 100 (UDP, TCP; IPv4, IPv6)" \
  test "$(capture_rules '--sport 53 -j NFLOG --nflog-group 100')" = 4
check "mark rules in mangle PREROUTING for Streaming, Streamingv6, vpn0, vpn0v6" \
  mark_rules_for Streaming Streamingv6 vpn0 vpn0v6
check "sets: $(ipset list -n | sort | paste -sd' ')" \
  test "$(ipset list -n | sort | paste -sd' ')" = "Streaming Streamingv6 vpn0 vpn0v6"
policy_made() { grep -q 'ip policy Streaming' /tmp/rci-requests.log && policy_rule; }
check "vtrd had the firmware's API (127.0.0.1:79) make policy Streaming: ip rule $(ip rule show | grep -o 'fwmark 0x[0-9a-f]* lookup [0-9]*' | grep -v 0x3001 | head -n1)" \
  policy_made
check "ip rules: fwmark 0x3001 lookup 301 (IPv4, IPv6)" \
  interface_rules
check "table 301: $(table_301)" \
  table_301_routes
show_rss "after start-up (1,002 domains)" "${rss_start:-0}"

section "NFLOG mode: answers fill the sets"
# An unwatched name first: once the watched ones after it are in, it was seen.
plain=$(resolve plain.test a)
answer_row "watched:" www.video.test a 198.51.100.10 Streaming
answer_row "CNAME chain:" login.secure.test a 203.0.113.40 vpn0
answer_row "IPv6:" v6.video.test aaaa 2001:db8:d0::10 Streamingv6
plain_in_no_set() { [ "$plain" = 198.51.100.20 ] && in_no_set 198.51.100.20; }
check "not watched: plain.test A $plain -> no set" plain_in_no_set

section "NFLOG mode: connections from the client"
policy_mark=0x$(wget -q -O - http://127.0.0.1:79/rci/show/ip/policy/ | sed -n 's/.*"Streaming"[^}]*"mark": *"\([0-9a-f]*\)".*/\1/p')
for row in "198.51.100.10 ppp0 $policy_mark Streaming" "203.0.113.40 vpn0 0x3001 vpn0" "198.51.100.20 wan0 0x0 -"; do
  set -- $row
  up=$(connect "$1")
  mark=$(ct_mark "$1")
  check "client -> $1 ($4): left by $up (want $2), conntrack mark $mark (want $3)" \
    test "$up $mark" = "$2 $3"
done

section "NFLOG mode: the conntrack flush"
# Connections opened before their names were answered left by wan0; once an
# answer puts the address in its set, vtrd deletes their conntrack entries
# (older than a second: by its walk of the table; younger: from the kernel's
# new-connection events), and the next connection takes the target's uplink.
entries_to() { conntrack -L -p tcp -d "$1" 2>/dev/null | grep -c .; }
no_entry_to() { [ "$(entries_to "$1")" = 0 ]; }
flush_row() { # flush_row NAME ADDR UPLINK-BEFORE ENTRIES-BEFORE
  answer_row "answered after a connection:" "$1" a "$2" Streaming
  flushed=no
  wait_for 10 no_entry_to "$2" && flushed=yes
  check "  the entry of the earlier connection to $2 (by $3, $4 entry) is deleted: $flushed" \
    test "$3 $4 $flushed" = "wan0 1 yes"
  up=$(connect "$2")
  mark=$(ct_mark "$2")
  check "  client -> $2 again: left by $up (want ppp0), conntrack mark $mark (want $policy_mark)" \
    test "$up $mark" = "ppp0 $policy_mark"
}
old_up=$(connect 198.51.100.13)
old_entries=$(entries_to 198.51.100.13)
sleep 2
flush_row older.video.test 198.51.100.13 "$old_up" "$old_entries"
young_up=$(connect 198.51.100.12)
young_entries=$(entries_to 198.51.100.12)
flush_row late.video.test 198.51.100.12 "$young_up" "$young_entries"
rss_answers=$(rss_kib "$VTRD_PID")
show_rss "after the answers" "${rss_answers:-0}"

section "NFLOG mode: SIGUSR1 with vpn0 down"
ip link set vpn0 down
kill -USR1 "$VTRD_PID"
# The refresh logs its blackhole line before "[INFO] iptables updated", its last.
refreshed_to_blackhole() {
  wait_for 60 in_log "[INFO] iptables updated" && in_log "Blackhole route activated for interface vpn0"
}
check "vtrd logged \"Blackhole route activated for interface vpn0\" and \"[INFO] iptables updated\"" \
  refreshed_to_blackhole
check "table 301: $(table_301) (only the blackhole)" \
  table_301_blackhole_only
up=$(connect 203.0.113.40)
check "client -> 203.0.113.40 (vpn0 target): $up, not out of wan0" test "$up" = failed
up=$(connect 198.51.100.20)
check "client -> 198.51.100.20 (not watched): $up" test "$up" = wan0

section "NFLOG mode: SIGTERM"
stop_vtrd
status=$?
check "vtrd exited with status $status" test "$status" = 0
check "no vtrd rule, ip rule or route is left" no_vtrd_rule_left
sets_stay() { ipset -q test Streaming 198.51.100.10 && ipset -q test vpn0 203.0.113.40; }
check "the sets stay, with their members" sets_stay
log_summary

section "hold mode: start-up"
ip link set vpn0 up
start_vtrd true
check "vtrd started (PID $VTRD_PID) and holds DNS answers in NFQUEUE" \
  wait_for 120 in_log "[INFO] NFQUEUE monitoring started"
sleep 1
rss_hold=$(rss_kib "$VTRD_PID")
check "mangle OUTPUT sends DNS answers to NFQUEUE 100 with its bypass (UDP, TCP; IPv4, IPv6)" \
  test "$(capture_rules '--sport 53 -j NFQUEUE --queue-(num 100|balance 100:[0-9]+) --queue-bypass')" = 4
check "no NFLOG capture rule is left from the NFLOG run" test "$(capture_rules '--nflog-group 100')" = 0
table_301_up() { ip route show table 301 | grep -q "^default dev vpn0"; }
check "table 301: $(table_301)" table_301_up
show_rss "after start-up in hold mode" "${rss_hold:-0}"

section "hold mode: the answer reaches the client after its address is in the set"
for row in "held.video.test 198.51.100.11 Streaming ppp0 $policy_mark" "held.secure.test 203.0.113.41 vpn0 vpn0 0x3001"; do
  set -- $row
  got=$(resolve "$1" a | paste -sd,)
  # No wait: the client holds the answer, so its address must be in the set now.
  member=no
  in_set "$3" "$2" && member=yes
  up=$(connect "$2")
  mark=$(ct_mark "$2")
  check "$1 A $got: in set $3 when the answer arrived: $member" test "$got $member" = "$2 yes"
  check "  first connection -> $2: left by $up (want $4), conntrack mark $mark (want $5)" test "$up $mark" = "$4 $5"
done
rss_hold_answers=$(rss_kib "$VTRD_PID")
show_rss "after the answers in hold mode" "${rss_hold_answers:-0}"

section "hold mode: the packed init script's status (busybox sh and awk)"
/opt/etc/init.d/S99vtrd status >/tmp/s99-status.txt 2>&1
init_status=$?
sed 's/^/  | /' /tmp/s99-status.txt
status_shows_targets() { grep -q Streaming /tmp/s99-status.txt && grep -q vpn0 /tmp/s99-status.txt; }
check "S99vtrd status: exit status $init_status (running), both targets listed" \
  eval '[ "$init_status" = 0 ] && status_shows_targets'

section "hold mode: SIGTERM"
stop_vtrd
status=$?
check "vtrd exited with status $status" test "$status" = 0
check "no vtrd rule, ip rule or route is left" no_vtrd_rule_left
log_summary

section "result: $((checks - failures)) of $checks checks passed"
printf '  vtrd-rss start=%s answers=%s hold-start=%s hold-answers=%s KiB; size=%s bytes\n' \
  "$rss_start" "$rss_answers" "$rss_hold" "$rss_hold_answers" "$size"
if [ "${VTRD_VM_VERBOSE:-0}" = 1 ]; then
  for f in /tmp/vtrd-hold-false.log /tmp/vtrd-hold-true.log; do
    echo "--- $f"
    cat "$f"
  done
elif [ "$failures" != 0 ]; then
  for f in /tmp/vtrd-hold-false.log /tmp/vtrd-hold-true.log; do
    [ -f "$f" ] || continue
    echo "--- $f (answers, warnings, errors; then the last 30 lines)"
    grep -E '\[(MATCH|PROCESSED|WARN|ERROR|FATAL)\]' "$f" | head -n 40
    tail -n 30 "$f"
  done
  for f in /tmp/dnsmasq.log /tmp/rci.log /tmp/httpd.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 10 "$f"; }
  done
fi
exit "$failures"
