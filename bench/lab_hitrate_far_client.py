#!/usr/bin/env python3
"""Client of the far-server rows of the first-connection bench (bench/lab_hitrate.sh).

Runs in the lab's client namespace. A far server takes tens of ms to answer,
and a first connection that lost the race may need the client's SYN retry
(after 1 s) to complete, so each connection is given up to --wait seconds and
the names are started one every --interval-ms, without waiting for the ones
before (as a browser opening a page would). Each name: one UDP query to the
router's forwarder; the instant the answer arrives, a non-blocking connect()
to its first address on port 80; completion is the server's echo line (the
address the connection came from, which names the uplink), so a handshake
that completes but whose next packets are lost counts as hung, not as done.

Prints one line of counts, summed by bench/lab_hitrate.sh over rounds:
  once_<uplink>   completed, the first SYN answered
  retry_<uplink>  completed after the client retransmitted its SYN (the
                  kernel's count in TCP_INFO: the client sends nothing but
                  its SYN and ACKs, so every retransmission is a SYN)
  reset           refused or reset before the echo
  hung            no echo within --wait seconds
  no_answer       the forwarder did not answer within 2 s
plus path_<uplink> (the uplink of the first handshake the server accepted for
the address, from its accept log), echo_<uplink>/echo_failed (as the near
client) and delay_us (median answer-to-connect). With --times FILE, the
milliseconds from connect() to the echo of each completed connection are
appended to FILE, one a line.
"""
import argparse
import errno
import os
import selectors
import socket
import statistics
import struct
import sys
import time

from lab_hitrate_client import first_address, first_paths, packed, query

DNS_WAIT = 2.0
TCPI_TOTAL_RETRANS = 100  # offset of tcpi_total_retrans in struct tcp_info


def retransmissions(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("=I", info, TCPI_TOTAL_RETRANS)[0] if len(info) >= 104 else 0


class Attempt:
    def __init__(self, name):
        self.name = name
        self.qid = None
        self.sent = None
        self.answered = None
        self.addr = None
        self.sock = None
        self.data = b""
        self.deadline = None
        self.started = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="192.168.50.1")
    ap.add_argument("--names", required=True, help="file: one name a line")
    ap.add_argument("--type", default="A", choices=["A", "AAAA"])
    ap.add_argument("--uplinks", required=True,
                    help="comma list addr=uplink of the router's uplink addresses")
    ap.add_argument("--accepts", required=True, help="the lab server's accept log")
    ap.add_argument("--interval-ms", type=float, default=50.0, help="one new name every this long")
    ap.add_argument("--wait", type=float, default=5.0, help="seconds a connection may take")
    ap.add_argument("--times", help="append each completion time (ms) to this file")
    args = ap.parse_args()
    uplinks = {}
    for item in args.uplinks.split(","):
        addr, up = item.split("=")
        uplinks[packed(addr)] = up
    with open(args.names) as f:
        names = [line.strip() for line in f if line.strip()]

    sel = selectors.DefaultSelector()
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.setblocking(False)
    sel.register(dns, selectors.EVENT_READ, None)
    counts, delays, times, tried = {}, [], [], []
    by_qid, open_ = {}, set()

    def count(key):
        counts[key] = counts.get(key, 0) + 1

    def finish(a, outcome, up="failed"):
        sel.unregister(a.sock)
        a.sock.close()
        open_.discard(a)
        count(outcome)
        count("echo_" + up)

    def on_answer(buf, now):
        try:
            qid = int.from_bytes(buf[:2], "big")
            a = by_qid.get(qid)
            if a is None:
                return
            addr = first_address(buf, qid, args.type)
        except (IndexError, ValueError):
            return
        del by_qid[qid]
        if addr is None:
            count("no_answer")
            return
        a.answered, a.addr = now, addr
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        a.sock = socket.socket(fam, socket.SOCK_STREAM)
        a.sock.setblocking(False)
        delays.append(time.perf_counter() - now)
        a.sock.connect_ex((addr, 80))
        a.deadline = time.perf_counter() + args.wait
        a.started = time.perf_counter()
        tried.append(addr)
        open_.add(a)
        sel.register(a.sock, selectors.EVENT_READ, a)

    def on_data(a):
        try:
            chunk = a.sock.recv(256)
        except OSError as e:
            if e.errno in (errno.ECONNREFUSED, errno.ECONNRESET):
                finish(a, "reset")
            else:
                finish(a, "error_" + errno.errorcode.get(e.errno, str(e.errno)))
            return
        a.data += chunk
        if b"\n" in a.data or not chunk:
            line = a.data.split(b"\n")[0].decode(errors="replace").strip()
            if not line:
                finish(a, "reset")
                return
            took = time.perf_counter() - a.started
            up = uplinks.get(packed(line), "unknown")
            times.append(took * 1000)
            finish(a, ("retry_" if retransmissions(a.sock) else "once_") + up, up)

    attempts = [Attempt(n) for n in names]
    start = time.perf_counter()
    nxt = 0
    while nxt < len(attempts) or by_qid or open_:
        now = time.perf_counter()
        while nxt < len(attempts) and start + nxt * args.interval_ms / 1000 <= now:
            a = attempts[nxt]
            nxt += 1
            a.qid, msg = query(a.name, args.type)
            while a.qid in by_qid:
                a.qid, msg = query(a.name, args.type)
            a.sent = now
            by_qid[a.qid] = a
            dns.sendto(msg, (args.server, 53))
        for qid, a in list(by_qid.items()):
            if now - a.sent > DNS_WAIT:
                del by_qid[qid]
                count("no_answer")
        for a in list(open_):
            if now > a.deadline:
                if os.environ.get("VTRD_HITRATE_VERBOSE"):
                    print(f"hung: name {attempts.index(a)} {a.name} {a.addr} "
                          f"retransmissions={retransmissions(a.sock)}", file=sys.stderr)
                finish(a, "hung")
        wake = [start + nxt * args.interval_ms / 1000] if nxt < len(attempts) else []
        wake += [a.deadline for a in open_] + [a.sent + DNS_WAIT for a in by_qid.values()]
        timeout = max(0.0, min(wake) - now) if wake else 0.1
        for key, _ in sel.select(min(timeout, 0.1)):
            if key.data is None:
                while True:
                    try:
                        buf = dns.recv(4096)
                    except BlockingIOError:
                        break
                    on_answer(buf, time.perf_counter())
            else:
                on_data(key.data)

    counts.update(first_paths(args.accepts, tried, uplinks))
    if args.times:
        with open(args.times, "a") as f:
            f.writelines(f"{t:.1f}\n" for t in times)
    med = statistics.median(delays) * 1e6 if delays else 0.0
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) + f" delay_us={med:.0f}")


if __name__ == "__main__":
    main()
