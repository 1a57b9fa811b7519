#!/usr/bin/env bash
# The vtrd lab: a home router in network namespaces, with a LAN client behind
# it, three uplinks and an "internet" holding the test destinations.
#
#   scripts/lab.sh up | down | status
#   scripts/lab.sh exec NS CMD...        run CMD inside namespace NS
#   scripts/lab.sh vtrd-start DIR        start vtrd in the router; DIR holds
#                                        vtrd.conf and the files it names
#   scripts/lab.sh vtrd-stop [SIGNAL]    stop it (default TERM), wait for it
#   scripts/lab.sh vtrd-pid              print its process ID
#   scripts/lab.sh vtrd-status [S]       wait up to S seconds for vtrd to end and
#                                        print its exit status (or "running")
#   scripts/lab.sh vtrd-log              print its log (standard output and error)
#   scripts/lab.sh wait-log TEXT [S] [N] wait up to S seconds until the log holds
#                                        TEXT N times
#   scripts/lab.sh resolve NAME [A|AAAA] ask the router's forwarder from the client
#   scripts/lab.sh connect ADDR          connect from the client to ADDR:80 and
#                                        print the uplink the connection left by
#                                        (wan0, ppp0, vpn0) or "failed"
#   scripts/lab.sh set-of ADDR           the vtrd sets in the router holding ADDR
#   scripts/lab.sh rci-stop | rci-start  take the firmware stand-in away / back
#   scripts/lab.sh rci-control WHAT JSON POST JSON to the stand-in's /control/WHAT
#   scripts/lab.sh hosts FILE            let the forwarder answer the names of a
#                                        hosts file ("address name" lines) too
#   scripts/lab.sh far-server RTT_MS     put the servers RTT_MS away (round trip)
#                                        behind every uplink; 0: near again
#   scripts/lab.sh uplink-filter on|off  the internet drops what an uplink sends
#                                        from any IPv4 address but its own (as an
#                                        ISP's ingress filter or a VPN server does)
#
# Topology (see lab/README.md):
#   client --eth0~lan0--[br0] router --wan0--\
#                                    --ppp0--- internet (198.51.100.0/24,
#                                    --vpn0--/           203.0.113.0/24,
#                                                        2001:db8:d0::/48)
# The router source-NATs each uplink to its own address, so the server in the
# internet namespace sees (and echoes back) which uplink a connection took.
#
# Everything lives in private namespaces. Inside one already (the test runner
# tests/support/in-netns.sh sets VTRD_IN_NETNS=1) the lab is built right
# there. Started from the host, "up" first makes a holder: a process in fresh
# network and mount namespaces (made by in-netns.sh) that keeps the lab alive;
# the other commands enter it with nsenter and "down" ends it, after which no
# namespace, mount or process of the lab is left.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF="$REPO/scripts/lab.sh"
STATE=${VTRD_LAB_STATE:-/run/vtrd-lab}
BUILD=${VTRD_BUILD_DIR:-$REPO/build}
HOLDER_FILE=${VTRD_LAB_HOLDER_FILE:-/tmp/vtrd-lab.holder}

NS_ROUTER=router
NS_CLIENT=client
NS_NET=internet
LAB_NAMESPACES=("$NS_CLIENT" "$NS_ROUTER" "$NS_NET")

# LAN
LAN4=192.168.50.1
LAN6=2001:db8:50::1
CLIENT4=192.168.50.10
CLIENT6=2001:db8:50::10
# Uplinks: name, router address, internet-side address (IPv4 /24, IPv6 /64).
UPLINKS=(wan0 ppp0 vpn0)
declare -A UP4=([wan0]=10.1.0.2 [ppp0]=10.2.0.2 [vpn0]=10.3.0.2)
declare -A PEER4=([wan0]=10.1.0.1 [ppp0]=10.2.0.1 [vpn0]=10.3.0.1)
declare -A UP6=([wan0]=2001:db8:f1::2 [ppp0]=2001:db8:f2::2 [vpn0]=2001:db8:f3::2)
declare -A PEER6=([wan0]=2001:db8:f1::1 [ppp0]=2001:db8:f2::1 [vpn0]=2001:db8:f3::1)
# The firmware policy served by the stand-in, routed out of ppp0.
POLICY=Streaming
POLICY_UPLINK=ppp0
# Test destinations: every address of these blocks answers in the internet.
DEST_BLOCKS4=(198.51.100.0/24 203.0.113.0/24 198.18.0.0/15)
DEST_BLOCKS6=(2001:db8:d0::/48)

log() { echo "lab: $*" >&2; }
die() { log "$*"; exit 1; }
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

inside() { [ "${VTRD_IN_NETNS:-}" = "1" ]; }

find_tool() {  # find_tool NAME: an executable of the build tree
  local name=$1 hit
  for hit in "$BUILD/$name" "$BUILD/tools/$name" "$BUILD/src/$name"; do
    [ -x "$hit" ] && { echo "$hit"; return 0; }
  done
  hit=$(find "$BUILD" -maxdepth 4 -type f -name "$name" -perm -u+x 2>/dev/null | head -n1)
  [ -n "$hit" ] && { echo "$hit"; return 0; }
  return 1
}

# ---------------------------------------------------------------- inner lab --

kill_pidfile() {  # kill_pidfile FILE [SIGNAL]: end the process recorded in FILE
  local file=$1 sig=${2:-TERM} pid i
  [ -s "$file" ] || return 0
  pid=$(tr -dc '0-9' <"$file")
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

lab_down() {
  vtrd_stop TERM >/dev/null || true
  # The stand-in takes its policy routing away on SIGTERM.
  kill_pidfile "$STATE/rci-standin.pid"
  kill_pidfile "$STATE/dnsmasq.pid"
  local f ns pid
  for f in "$STATE"/server*.pid; do [ -e "$f" ] && kill_pidfile "$f"; done
  # Anything still running in a lab namespace was started there by the lab.
  for ns in "${LAB_NAMESPACES[@]}"; do
    if ip netns list 2>/dev/null | grep -qw "^$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  if [ -d "$STATE" ]; then
    umount -q "$STATE" 2>/dev/null || true
    rm -rf "$STATE"
  fi
}

sysctls() {  # sysctls NS key=value...
  local ns=$1; shift
  nsx "$ns" sysctl -qw "$@" >/dev/null
}

make_uplink() {  # make_uplink NAME
  local up=$1 peer="i-$1"
  ip -n "$NS_ROUTER" link add name "$up" type veth peer name "$peer" netns "$NS_NET"
  if [ "$up" = vpn0 ]; then
    # vpn0 stands for a tunnel: a point-to-point link without neighbour
    # discovery, so that "default dev vpn0" reaches the far end for any
    # destination. Both ends share one MAC address and answer no ARP/NDP.
    local mac=02:00:00:00:03:01
    ip -n "$NS_ROUTER" link set "$up" address "$mac" arp off
    ip -n "$NS_NET" link set "$peer" address "$mac" arp off
    nsx "$NS_ROUTER" sysctl -qw "net.ipv6.conf.$up.keep_addr_on_down=1" >/dev/null
    nsx "$NS_NET" sysctl -qw "net.ipv6.conf.$peer.keep_addr_on_down=1" >/dev/null
  fi
  ip -n "$NS_ROUTER" addr add "${UP4[$up]}/24" dev "$up"
  ip -n "$NS_ROUTER" addr add "${UP6[$up]}/64" dev "$up" nodad
  ip -n "$NS_NET" addr add "${PEER4[$up]}/24" dev "$peer"
  ip -n "$NS_NET" addr add "${PEER6[$up]}/64" dev "$peer" nodad
  ip -n "$NS_ROUTER" link set "$up" up
  ip -n "$NS_NET" link set "$peer" up
  # Each uplink hides the LAN behind its own address: the far side sees the path.
  nsx "$NS_ROUTER" iptables -w -t nat -A POSTROUTING -o "$up" -j MASQUERADE
  nsx "$NS_ROUTER" ip6tables -w -t nat -A POSTROUTING -o "$up" -j MASQUERADE
}

start_bg() {  # start_bg PIDFILE LOGFILE NS CMD...: a background process of the lab
  local pidfile=$1 logfile=$2 ns=$3; shift 3
  ip netns exec "$ns" "$@" </dev/null >>"$logfile" 2>&1 &
  echo $! >"$pidfile"
}

write_dnsmasq_conf() {
  cat >"$STATE/dnsmasq.conf" <<EOF
# generated by scripts/lab.sh
interface=br0
bind-interfaces
no-resolv
no-hosts
no-poll
keep-in-foreground
user=root
pid-file=
cache-size=0
addn-hosts=$STATE/extra.hosts
conf-file=$REPO/lab/dnsmasq.conf
EOF
  : >"$STATE/extra.hosts"
}

lab_up() {
  for t in ip iptables ip6tables dnsmasq socat sysctl; do
    command -v "$t" >/dev/null || die "$t is missing (run scripts/install-deps.sh)"
  done
  lab_down
  mkdir -p "$STATE"
  # The lab's own files live on a tmpfs of this mount namespace.
  mount -t tmpfs -o mode=0755 vtrd-lab "$STATE"
  mkdir -p "$STATE/etc" "$STATE/run"

  local ns
  for ns in "${LAB_NAMESPACES[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    sysctls "$ns" net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  sysctls "$NS_ROUTER" net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  # LAN: bridge br0 on the router, the client behind it.
  ip -n "$NS_ROUTER" link add name br0 type bridge
  ip -n "$NS_ROUTER" link add name lan0 type veth peer name eth0 netns "$NS_CLIENT"
  ip -n "$NS_ROUTER" link set lan0 master br0
  ip -n "$NS_ROUTER" addr add "$LAN4/24" dev br0
  ip -n "$NS_ROUTER" addr add "$LAN6/64" dev br0 nodad
  ip -n "$NS_ROUTER" link set lan0 up
  ip -n "$NS_ROUTER" link set br0 up
  ip -n "$NS_CLIENT" addr add "$CLIENT4/24" dev eth0
  ip -n "$NS_CLIENT" addr add "$CLIENT6/64" dev eth0 nodad
  ip -n "$NS_CLIENT" link set eth0 up
  ip -n "$NS_CLIENT" route add default via "$LAN4"
  ip -n "$NS_CLIENT" -6 route add default via "$LAN6"

  # Uplinks; the main table sends everything out of wan0.
  local up block
  for up in "${UPLINKS[@]}"; do make_uplink "$up"; done
  ip -n "$NS_ROUTER" route add default via "${PEER4[wan0]}" dev wan0
  ip -n "$NS_ROUTER" -6 route add default via "${PEER6[wan0]}" dev wan0

  # Internet: every address of the test blocks is local there.
  for block in "${DEST_BLOCKS4[@]}"; do ip -n "$NS_NET" route add local "$block" dev lo; done
  for block in "${DEST_BLOCKS6[@]}"; do ip -n "$NS_NET" -6 route add local "$block" dev lo; done
  # The server answers each connection with the address it came from, and
  # notes "destination source" of every accepted connection in accepts.log
  # (the path of a handshake, even when the connection breaks later).
  local reply='SYSTEM:echo $SOCAT_PEERADDR; echo "$SOCAT_SOCKADDR $SOCAT_PEERADDR" >>'"$STATE/accepts.log"
  start_bg "$STATE/server4.pid" "$STATE/server.log" "$NS_NET" \
    socat TCP4-LISTEN:80,fork,reuseaddr,backlog=512 "$reply"
  start_bg "$STATE/server6.pid" "$STATE/server.log" "$NS_NET" \
    socat TCP6-LISTEN:80,fork,reuseaddr,ipv6only=1,backlog=512 "$reply"

  # The router's DNS forwarder on br0, answering the lab's names.
  write_dnsmasq_conf
  start_bg "$STATE/dnsmasq.pid" "$STATE/dnsmasq.log" "$NS_ROUTER" \
    dnsmasq --conf-file="$STATE/dnsmasq.conf"

  rci_start || log "rci-standin not built (looked in $BUILD): no firmware API in the lab"
  wait_ready
  log "up (state in $STATE)"
}

# The firmware stand-in: policies, marks and their routing out of ppp0.
rci_start() {
  local rci
  rci=${VTRD_RCI_STANDIN:-}
  [ -n "$rci" ] || rci=$(find_tool rci-standin) || return 1
  start_bg "$STATE/rci-standin.pid" "$STATE/rci.log" "$NS_ROUTER" \
    "$rci" --listen 127.0.0.1:79 --log "$STATE/rci-requests.log" \
    --uplink "$POLICY=$POLICY_UPLINK,via=${PEER4[$POLICY_UPLINK]},via6=${PEER6[$POLICY_UPLINK]}"
}

# rci_stop: end the stand-in (it removes its policy routing) - the firmware's
# API is then down.
rci_stop() { kill_pidfile "$STATE/rci-standin.pid"; }

# rci_control WHAT [JSON]: POST to the stand-in's /control/WHAT (fault injection).
rci_control() {
  local what=${1:?rci-control WHAT [JSON]} body=${2:-"{}"}
  nsx "$NS_ROUTER" bash -c '
    exec 3<>/dev/tcp/127.0.0.1/79 || exit 1
    printf "POST /control/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" \
      "$1" "${#2}" "$2" >&3
    head -n1 <&3 | grep -q " 200 "' rci-control "$what" "$body"
}

wait_ready() {
  local i
  for i in $(seq 50); do
    if nsx "$NS_CLIENT" dig +short +time=1 +tries=1 "@$LAN4" lab-ready.test A 2>/dev/null | grep -q . &&
      { [ ! -e "$STATE/rci-standin.pid" ] || nsx "$NS_ROUTER" bash -c 'exec 3<>/dev/tcp/127.0.0.1/79' 2>/dev/null; } &&
      nsx "$NS_NET" bash -c 'exec 3<>/dev/tcp/198.51.100.1/80' 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  die "lab did not come up; logs in $STATE"
}

lab_status() {
  local ns
  if ! ip netns list 2>/dev/null | grep -qw "^$NS_ROUTER"; then
    echo "lab: down"
    return 0
  fi
  echo "lab: up (state in $STATE)"
  for ns in "${LAB_NAMESPACES[@]}"; do
    printf '  %-9s' "$ns"
    local pid names=""
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      names+=" $(cat /proc/"$pid"/comm 2>/dev/null)($pid)"
    done
    echo "${names:- (no processes)}"
  done
  echo "  router links:"
  ip -n "$NS_ROUTER" -br addr show | sed 's/^/    /'
  echo "  router ip rules:"
  ip -n "$NS_ROUTER" rule show | sed 's/^/    /'
  echo "  vtrd: $(vtrd_pid 2>/dev/null || echo 'not running')"
}

# ----------------------------------------------------------------- vtrd ------

vtrd_pid() {
  local pid
  [ -s "$STATE/vtrd.pid" ] || return 1
  pid=$(cat "$STATE/vtrd.pid")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# vtrd's fixed paths, "/opt/etc/Veltrane/vtrd.conf" and "/var/run/vtrd.pid",
# are served by bind mounts in a mount namespace of its own inside the router:
# $STATE/etc becomes /opt/etc/Veltrane and $STATE/run becomes /run.
vtrd_start() {
  local confdir=${1:?vtrd-start DIR}
  local vtrd=${VTRD_BINARY:-}
  [ -n "$vtrd" ] || vtrd=$(find_tool vtrd) || die "vtrd not built (looked in $BUILD)"
  [ -f "$confdir/vtrd.conf" ] || die "$confdir/vtrd.conf missing"
  vtrd_pid >/dev/null && die "vtrd already running"
  rm -rf "$STATE/etc" && mkdir -p "$STATE/etc" "$STATE/run"
  cp -a "$confdir"/. "$STATE/etc/"
  : >"$STATE/vtrd.log"
  rm -f "$STATE/vtrd.status" "$STATE/vtrd.pid"
  # The subshell keeps vtrd's exit status; vtrd itself replaces every process
  # of the exec chain, so the recorded PID is vtrd's own.
  (
    ip netns exec "$NS_ROUTER" unshare --mount --propagation private -- \
      sh -c 'mkdir -p /opt/etc/Veltrane && mount --bind "$1" /opt/etc/Veltrane &&
             mount --bind "$2" /run && exec "$3"' \
      vtrd-mounts "$STATE/etc" "$STATE/run" "$vtrd" </dev/null >>"$STATE/vtrd.log" 2>&1 &
    echo $! >"$STATE/vtrd.pid"
    wait $! && echo 0 >"$STATE/vtrd.status.tmp" || echo $? >"$STATE/vtrd.status.tmp"
    mv "$STATE/vtrd.status.tmp" "$STATE/vtrd.status"
  ) </dev/null >/dev/null 2>&1 &
  local i
  for i in $(seq 50); do [ -s "$STATE/vtrd.pid" ] && return 0; sleep 0.02; done
  die "vtrd did not start"
}

# vtrd_status [SECONDS]: wait up to SECONDS for vtrd to end; print its exit status.
vtrd_status() {
  local secs=${1:-0} i
  for ((i = 0; i <= secs * 10; i++)); do
    [ -s "$STATE/vtrd.status" ] && { cat "$STATE/vtrd.status"; return 0; }
    [ -e "$STATE/vtrd.pid" ] || { echo none; return 0; }
    [ "$i" -lt $((secs * 10)) ] && sleep 0.1
  done
  echo running
}

# vtrd_stop [SIGNAL]: send SIGNAL (TERM), wait up to 20 s, print the exit status.
vtrd_stop() {
  local sig=${1:-TERM} pid i
  pid=$(vtrd_pid) || { vtrd_status 0; return 0; }
  kill -"$sig" "$pid" 2>/dev/null || true
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "vtrd ($pid) did not stop; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  vtrd_status 5
}

# wait_log TEXT [SECONDS] [COUNT]: wait until vtrd's log holds TEXT COUNT times.
wait_log() {
  local text=$1 secs=${2:-20} count=${3:-1} i
  for ((i = 0; i < secs * 10; i++)); do
    [ "$(grep -cF -- "$text" "$STATE/vtrd.log" 2>/dev/null)" -ge "$count" ] && return 0
    sleep 0.1
  done
  log "timed out waiting for \"$text\" in vtrd's log"
  return 1
}

# ---------------------------------------------------------- client helpers --

resolve() {  # resolve NAME [TYPE]: the answered addresses, one a line
  local name=$1 type=${2:-A}
  nsx "$NS_CLIENT" dig +short +time=2 +tries=1 "@$LAN4" "$name" "$type" |
    grep -E '^([0-9]+\.){3}[0-9]+$|^[0-9a-fA-F:]*:[0-9a-fA-F:]*$' || true
}

expand6() {  # expand6 ADDR: an IPv6 address as eight groups of four hex digits
  local addr=${1,,} head tail out="" g n i
  if [[ $addr == *::* ]]; then head=${addr%%::*}; tail=${addr#*::}; else head=$addr; tail=""; fi
  local -a hs=() ts=()
  [ -n "$head" ] && IFS=: read -r -a hs <<<"$head"
  [ -n "$tail" ] && IFS=: read -r -a ts <<<"$tail"
  n=$((8 - ${#hs[@]} - ${#ts[@]}))
  for g in "${hs[@]}"; do out+=$(printf '%04x:' "0x$g"); done
  for ((i = 0; i < n; i++)); do out+="0000:"; done
  for g in "${ts[@]}"; do out+=$(printf '%04x:' "0x$g"); done
  echo "${out%:}"
}

uplink_of_peer() {  # the uplink whose router address the server saw
  local peer=$1 up
  peer=${peer#[}; peer=${peer%]}; peer=${peer#::ffff:}
  [[ $peer == *:* ]] && peer=$(expand6 "$peer")
  for up in "${UPLINKS[@]}"; do
    if [ "$peer" = "${UP4[$up]}" ] || [ "$peer" = "$(expand6 "${UP6[$up]}")" ]; then
      echo "$up"; return 0
    fi
  done
  echo "unknown($peer)"
}

connect() {  # connect ADDR: the uplink the connection took, or "failed"
  local addr=$1 target peer
  if [[ $addr == *:* ]]; then target="TCP6:[$addr]:80"; else target="TCP4:$addr:80"; fi
  peer=$(nsx "$NS_CLIENT" timeout 5 socat -T 2 -u "$target,connect-timeout=${VTRD_LAB_CONNECT_TIMEOUT:-2}" - 2>/dev/null | head -n1) || true
  if [ -z "$peer" ]; then echo failed; else uplink_of_peer "$peer"; fi
}

set_of() {  # set_of ADDR: the router's vtrd sets that hold ADDR
  local addr=$1 s found=""
  for s in $(nsx "$NS_ROUTER" ipset list -n 2>/dev/null); do
    if nsx "$NS_ROUTER" ipset -q test "$s" "$addr" 2>/dev/null; then found+="${found:+,}$s"; fi
  done
  echo "${found:--}"
}

add_hosts() {  # add_hosts FILE: replace the forwarder's extra names and reload them
  cp "${1:?hosts FILE}" "$STATE/extra.hosts"
  chmod 0644 "$STATE/extra.hosts"
  kill -HUP "$(cat "$STATE/dnsmasq.pid")"
}

# far_server RTT_MS: every TCP packet between an uplink and the servers on
# port 80 waits RTT_MS/2 in the internet namespace, each way, in an NFQUEUE
# queue that lab-delay-queue.py serves (the kernel here has no netem). No
# bypass flag: without the reader, the servers are unreachable rather than
# silently near.
FAR_QUEUE=30
far_rules() {  # far_rules -A|-D
  nsx "$NS_NET" iptables -w -t mangle "$1" PREROUTING -i i-+ -p tcp --dport 80 -j NFQUEUE --queue-num "$FAR_QUEUE"
  nsx "$NS_NET" iptables -w -t mangle "$1" OUTPUT -o i-+ -p tcp --sport 80 -j NFQUEUE --queue-num "$FAR_QUEUE"
}
far_server() {
  local rtt=${1:?far-server RTT_MS} i
  while far_rules -D 2>/dev/null; do :; done
  kill_pidfile "$STATE/server-delay.pid"
  [ "$rtt" -gt 0 ] || return 0
  start_bg "$STATE/server-delay.pid" "$STATE/server-delay.log" "$NS_NET" \
    python3 "$REPO/scripts/lab-delay-queue.py" --queue "$FAR_QUEUE" --hold-ms "$((rtt / 2)).$((rtt % 2 * 5))"
  for i in $(seq 50); do
    nsx "$NS_NET" awk -v q="$FAR_QUEUE" '$1 == q { found = 1 } END { exit !found }' \
      /proc/net/netfilter/nfnetlink_queue 2>/dev/null && { far_rules -A; return 0; }
    sleep 0.1
  done
  cat "$STATE/server-delay.log" >&2
  die "the delay queue did not start"
}

uplink_filter() {  # uplink_filter on|off
  local op up
  case ${1:?uplink-filter on|off} in on) op=-A ;; off) op=-D ;; *) die "uplink-filter on|off" ;; esac
  for up in "${UPLINKS[@]}"; do
    if [ "$op" = -D ]; then
      while nsx "$NS_NET" iptables -w -t raw -D PREROUTING -i "i-$up" ! -s "${UP4[$up]}" -j DROP 2>/dev/null; do :; done
    else
      nsx "$NS_NET" iptables -w -t raw -A PREROUTING -i "i-$up" ! -s "${UP4[$up]}" -j DROP
    fi
  done
}

# ------------------------------------------------------------- host holder --

holder_pid() {
  local pid
  [ -s "$HOLDER_FILE" ] || return 1
  pid=$(cat "$HOLDER_FILE")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # Only a process that runs this script's holder counts.
  tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | grep -q 'vtrd-lab-holder' || return 1
  echo "$pid"
}

in_holder() {  # in_holder CMD...: run CMD inside the holder's namespaces
  local pid
  pid=$(holder_pid) || die "the lab is down (no holder); run: scripts/lab.sh up"
  nsenter -t "$pid" -n -m -- env VTRD_IN_NETNS=1 "$@"
}

host_up() {
  if holder_pid >/dev/null; then
    in_holder "$SELF" up
    return
  fi
  rm -f "$HOLDER_FILE"
  [ "$(id -u)" = 0 ] || die "the lab needs root"
  setsid "$REPO/tests/support/in-netns.sh" "$SELF" hold </dev/null >/tmp/vtrd-lab.holder.log 2>&1 &
  local i
  for i in $(seq 100); do
    if grep -q ready "$HOLDER_FILE.ready" 2>/dev/null; then
      rm -f "$HOLDER_FILE.ready"
      log "up; enter with: scripts/lab.sh exec router|client|internet CMD..."
      return 0
    fi
    sleep 0.2
  done
  cat /tmp/vtrd-lab.holder.log >&2 || true
  host_down
  die "the lab did not come up"
}

host_down() {
  local pid i
  if pid=$(holder_pid); then
    in_holder "$SELF" down || true
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$HOLDER_FILE" "$HOLDER_FILE.ready" /tmp/vtrd-lab.holder.log
  log "down"
}

hold() {  # runs inside fresh namespaces (in-netns.sh): build the lab, then wait
  lab_up
  echo $$ >"$HOLDER_FILE"
  echo ready >"$HOLDER_FILE.ready"
  # A shell that waits, so that lab processes ended by a later "up" are reaped.
  exec -a vtrd-lab-holder bash -c 'trap "kill \$! 2>/dev/null; exit 0" TERM; while :; do sleep 3600 & wait $!; done'

}

# ------------------------------------------------------------------- main ----

cmd=${1:-status}
shift || true
if ! inside; then
  case $cmd in
    up) host_up ;;
    down) host_down ;;
    hold) die "hold runs only inside the lab's namespaces" ;;
    status) if holder_pid >/dev/null; then in_holder "$SELF" status; else echo "lab: down"; fi ;;
    *) in_holder "$SELF" "$cmd" "$@" ;;
  esac
  exit
fi

case $cmd in
  up) lab_up ;;
  down) lab_down ;;
  hold) hold ;;
  status) lab_status ;;
  exec) ns=${1:?exec NS CMD...}; shift; nsx "$ns" "$@" ;;
  vtrd-start) vtrd_start "$@" ;;
  vtrd-stop) vtrd_stop "$@" ;;
  vtrd-pid) vtrd_pid ;;
  vtrd-log) cat "$STATE/vtrd.log" ;;
  vtrd-status) vtrd_status "$@" ;;
  wait-log) wait_log "$@" ;;
  resolve) resolve "$@" ;;
  connect) connect "$@" ;;
  set-of) set_of "$@" ;;
  hosts) add_hosts "$@" ;;
  far-server) far_server "$@" ;;
  uplink-filter) uplink_filter "$@" ;;
  rci-start) rci_start && wait_ready ;;
  rci-stop) rci_stop ;;
  rci-control) rci_control "$@" ;;
  *) die "unknown command: $cmd (up|down|status|exec|vtrd-start|vtrd-stop|vtrd-pid|vtrd-status|vtrd-log|wait-log|resolve|connect|set-of|hosts|far-server|uplink-filter|rci-start|rci-stop|rci-control)" ;;
esac
