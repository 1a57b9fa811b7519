# shellcheck shell=bash
# Sourced by the lab benches after lab_common.sh.
# Time in the router, traced by the kernel: the forwarder's sendmsg calls
# (entry: the answer's start; exit: its length) and the LAN port's transmit
# queue. Both keep the answers' order (hold mode gives its verdicts in queue
# order), so the n-th send pairs with the n-th packet of its length.
TRACEFS=/run/vtrd-bench-tracefs
TRACE=
LAB_EXIT_HOOK='[ -z "$TRACE" ] || rmdir "$TRACE" 2>/dev/null || true'
router_trace_start() {
  TRACE=
  mkdir -p "$TRACEFS"
  mountpoint -q "$TRACEFS" || mount -t tracefs nodev "$TRACEFS" 2>/dev/null || return 0
  mkdir "$TRACEFS/instances/vtrd-bench-$$" 2>/dev/null || return 0
  TRACE=$TRACEFS/instances/vtrd-bench-$$
  local forwarder e
  forwarder=$(cat "$VTRD_LAB_STATE/dnsmasq.pid")
  echo mono >"$TRACE/trace_clock"
  echo 16384 >"$TRACE/buffer_size_kb"
  for e in sys_enter_sendmsg sys_exit_sendmsg; do
    echo "common_pid == $forwarder" >"$TRACE/events/syscalls/$e/filter"
    echo 1 >"$TRACE/events/syscalls/$e/enable"
  done
  echo 'name == "lan0"' >"$TRACE/events/net/net_dev_queue/filter"
  echo 1 >"$TRACE/events/net/net_dev_queue/enable"
}
# router_trace_stop: the seconds each answer spent in the router, one a line.
router_trace_stop() {
  [ -n "$TRACE" ] || return 0
  echo 0 >"$TRACE/tracing_on"
  awk '
    function hex(s,  v, i) {
      sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    BEGIN { head = tail = 0 }
    {
      ts = ""
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+:$/) { ts = substr($i, 1, length($i) - 1); ev = $(i + 1); break }
      if (ts == "") next
      if (ev == "sys_sendmsg(fd:") { start[tail] = ts; len[tail] = -1; tail++; next }
      if ($0 ~ /sys_sendmsg -> /) { v = $0; sub(/.*-> /, "", v); if (tail > head) len[tail - 1] = hex(v); next }
      if (ev != "net_dev_queue:") next
      v = $0; sub(/.* len=/, "", v)
      # DNS payload + UDP + IPv4 or IPv6 + Ethernet; -1: sent within the call
      while (head < tail) {
        if (len[head] == -1 || v + 0 == len[head] + 42 || v + 0 == len[head] + 62) { printf "%.6f\n", ts - start[head++]; next }
        if (ts - start[head] < 1) next
        head++
      }
    }' "$TRACE/trace"
  rmdir "$TRACE"
  TRACE=
}
