#!/usr/bin/env bash
# HoldAnswers=true with the daemon on the lab: the router's answers go
# through NFQUEUE (queue 100) and each first connection takes its target; a
# killed vtrd leaves DNS answering (the queue's bypass); every way out (stop,
# SIGINT, a start that fails) removes the rules; switching the mode across
# restarts leaves no rule of the other mode.
source "$(dirname "$0")/lib.sh"

count_rules() {  # count_rules PATTERN: capture rules of both families that hold PATTERN
  { router iptables -t mangle -S OUTPUT; router ip6tables -t mangle -S OUTPUT; } | grep -c -- "$1"
}
# One queue, 100; rules over one queue per CPU are what older runs left.
queue_opts='--queue-num 100 --queue-bypass'
stale_opts='--queue-balance 100:101 --queue-bypass --queue-cpu-fanout'
queue_rules() { count_rules "--sport 53 -j NFQUEUE $queue_opts"; }
nflog_rules() { count_rules '--nflog-group 100'; }

# Another program bound to queue 100 in the router: vtrd's own bind fails.
QUEUE_SQUATTER='import os, socket, struct, sys, time
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
s.bind((0, 0))
body = struct.pack(">BBH", 0, 0, 100) + struct.pack("=HH", 8, 1) + bytes([1, 0, 0, 0])
s.send(struct.pack("=IHHII", 16 + len(body), 3 << 8 | 2, 1 | 4, 1, 0) + body)
code = struct.unpack("=i", s.recv(4096)[16:20])[0]
open(sys.argv[1], "w").write(str(os.getpid()) if code == 0 else "")
time.sleep(300)'

lab_setup
set_conf HoldAnswers true
expect "start in hold mode" start_vtrd || exit 1
expect_eq "queue rules, UDP and TCP of both families" 4 "$(queue_rules)"
expect_eq "no NFLOG rule" 0 "$(nflog_rules)"
expect_eq "www.video.test leaves by" "Streaming ppp0" "$(road www.video.test A | cut -d' ' -f2-)"
# Like the NFLOG rules, a family's rules are restored when none of them is left.
# shellcheck disable=SC2086 # the options are words
router iptables -t mangle -D OUTPUT -p udp --sport 53 -j NFQUEUE $queue_opts
# shellcheck disable=SC2086
router iptables -t mangle -D OUTPUT -p tcp --sport 53 -j NFQUEUE $queue_opts
kill -USR1 "$(vtrd_pid)"
expect "a refresh runs" lab wait-log "[INFO] iptables updated" 20
expect_eq "the refresh restores the queue rules" 4 "$(queue_rules)"
expect_eq "stop, status" 0 "$(stop_vtrd)"
expect "the hold statistics are logged" grep -qE '\[INFO\] Stats: held=[1-9][0-9]*, verdicts=[1-9][0-9]*, accepted on deadline=0, queue-full bypasses=0' "$STATE/vtrd.log"
expect_eq "the stop leaves no vtrd rule" "" "$(vtrd_leftovers)"

# A vtrd that is stopped as a whole (SIGSTOP) holds the answers only until
# its short queue is full; from there on the kernel lets them pass.
PACED_CLIENT="$(cd "$(dirname "$0")" && pwd)/paced_dns_client.py"
expect "start in hold mode for the freeze" start_vtrd || exit 1
lab exec client python3 "$PACED_CLIENT" www.video.test 50 10 >"$STATE/frozen.out" &
client=$!
sleep 0.5
kill -STOP "$(vtrd_pid)"
wait "$client"
kill -CONT "$(vtrd_pid)"
read -r _ sent _ answered _ within <"$STATE/frozen.out"
echo "frozen vtrd: sent $sent, answered $answered, within 1 s $within"
expect "with vtrd frozen, 80% of the answers come within 1 s" test "$((within * 5))" -ge "$((sent * 4))"
# A stop in the middle of a stream of answers loses none of them.
lab exec client python3 "$PACED_CLIENT" www.video.test 200 4 >"$STATE/stopped.out" &
client=$!
sleep 2
expect_eq "stop under a stream, status" 0 "$(stop_vtrd)"
wait "$client"
read -r _ sent _ answered _ within <"$STATE/stopped.out"
echo "stop under a stream: sent $sent, answered $answered"
expect_eq "every answer of the stream arrives" "$sent" "$answered"

# kill -9: the rules stay, nobody is bound to the queue, answers bypass it.
expect "start in hold mode again" start_vtrd || exit 1
lab vtrd-stop KILL >/dev/null
expect_eq "after kill -9 the queue rules stay" 4 "$(queue_rules)"
expect_eq "the client still gets its answers" 198.51.100.10 "$(lab resolve www.video.test A | head -n1)"

# NFLOG mode over the rules of the killed hold run: they are replaced.
set_conf HoldAnswers false
expect "start in NFLOG mode after the killed hold run" start_vtrd || exit 1
expect_eq "no queue rule left" 0 "$(queue_rules)"
expect_eq "NFLOG rules" 4 "$(nflog_rules)"
expect_eq "SIGINT stop, status" 0 "$(lab vtrd-stop INT)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"

# NFLOG -> hold -> NFLOG, each with a clean stop; the hold start also
# replaces a queue rule of the other layout.
set_conf HoldAnswers true
# shellcheck disable=SC2086
router ip6tables -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE $stale_opts
expect "hold start after an NFLOG run" start_vtrd || exit 1
expect_eq "queue rules only" "4 0" "$(queue_rules) $(nflog_rules)"
expect_eq "no rule of the other queue layout" 0 "$(count_rules "$stale_opts")"
expect_eq "stop, status" 0 "$(stop_vtrd)"
set_conf HoldAnswers false
expect "NFLOG start after a hold run" start_vtrd || exit 1
expect_eq "NFLOG rules only" "0 4" "$(queue_rules) $(nflog_rules)"
expect_eq "stop, status" 0 "$(stop_vtrd)"
expect_eq "no vtrd rule or route remains" "" "$(vtrd_leftovers)"

# A start that fails after the rules went in removes them.
set_conf HoldAnswers true
squatter_pid="$STATE/squatter.pid"
router python3 -c "$QUEUE_SQUATTER" "$squatter_pid" &
for _ in $(seq 50); do [ -s "$squatter_pid" ] && break; sleep 0.1; done
expect "another program holds queue 100" test -s "$squatter_pid"
lab vtrd-start "$CONF"
expect_eq "the start fails, status" 1 "$(lab vtrd-status 30)"
expect "the failure names the queue" grep -q '\[FATAL\] monitor create: nfqueue open: bind queue: ' "$STATE/vtrd.log"
expect_eq "the failed start leaves no vtrd rule" "" "$(vtrd_leftovers)"
kill "$(cat "$squatter_pid")" 2>/dev/null
wait
