#!/usr/bin/env python3
"""Client side of the first-connection hit-rate bench (bench/lab_hitrate.sh).

Runs in the lab's client namespace. For each name of the list, one after
another: ask the router's forwarder (one UDP query), and the instant the answer
arrives connect to its first address on port 80. The lab's server echoes the
address the connection came from, which names the uplink it took. Prints one
line of counts: "path_<uplink>=N" - the uplink each first handshake took, from
the server's accept log (a connection can still break afterwards) -,
"echo_<uplink>=N" - what the client itself got back ("echo_failed": nothing) -,
and the median answer-to-connect delay in microseconds.
"""
import argparse
import random
import socket
import statistics
import struct
import sys
import time

QTYPE = {"A": 1, "AAAA": 28}


def query(name, qtype):
    qid = random.randrange(65536)
    msg = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        msg += bytes([len(label)]) + label.encode()
    return qid, msg + b"\0" + struct.pack(">HH", QTYPE[qtype], 1)


def skip_name(buf, off):
    while True:
        n = buf[off]
        if n == 0:
            return off + 1
        if n & 0xC0 == 0xC0:
            return off + 2
        off += 1 + n


def first_address(buf, qid, qtype):
    rid, _flags, qd, an, _ns, _ar = struct.unpack_from(">HHHHHH", buf, 0)
    if rid != qid:
        return None
    off = 12
    for _ in range(qd):
        off = skip_name(buf, off) + 4
    for _ in range(an):
        off = skip_name(buf, off)
        rtype, _cls, _ttl, rdlen = struct.unpack_from(">HHIH", buf, off)
        off += 10
        if rtype == QTYPE[qtype] == 1 and rdlen == 4:
            return socket.inet_ntop(socket.AF_INET, buf[off:off + 4])
        if rtype == QTYPE[qtype] == 28 and rdlen == 16:
            return socket.inet_ntop(socket.AF_INET6, buf[off:off + 16])
        off += rdlen
    return None


def packed(text):
    """An address of the server's notes or of an answer, as bytes."""
    text = text.strip("[]")
    if text.startswith("::ffff:"):
        text = text[7:]
    try:
        return socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)
    except OSError:
        return None


def first_paths(accepts, tried, uplinks):
    """Counts path_<uplink>: the uplink of the first handshake the lab server
    accepted for each tried address, from its accept log ("server peer" lines)."""
    time.sleep(0.5)  # let the server's last notes land
    first_peer = {}
    with open(accepts) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                first_peer.setdefault(packed(parts[0]), packed(parts[1]))
    counts = {}
    for addr in tried:
        key = "path_" + uplinks.get(first_peer.get(packed(addr)), "none")
        counts[key] = counts.get(key, 0) + 1
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="192.168.50.1")
    ap.add_argument("--names", required=True, help="file: one name a line")
    ap.add_argument("--type", default="A", choices=sorted(QTYPE))
    ap.add_argument("--delay-ms", type=float, default=0.0,
                    help="wait this long between answer and connect (the peer run)")
    ap.add_argument("--uplinks", required=True,
                    help="comma list addr=uplink of the router's uplink addresses")
    ap.add_argument("--accepts", required=True, help="the lab server's accept log")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--timeout", type=float, default=2.0, help="seconds per connection")
    args = ap.parse_args()
    uplinks = {}
    for item in args.uplinks.split(","):
        addr, up = item.split("=")
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        uplinks[socket.inet_pton(fam, addr)] = up

    counts = {}
    delays = []
    tried = []
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.settimeout(2.0)
    with open(args.names) as f:
        names = [line.strip() for line in f if line.strip()]
    for name in names:
        qid, msg = query(name, args.type)
        dns.sendto(msg, (args.server, 53))
        try:
            addr = None
            while addr is None:
                buf = dns.recv(4096)
                addr = first_address(buf, qid, args.type)
        except (socket.timeout, struct.error, IndexError):
            counts["no_answer"] = counts.get("no_answer", 0) + 1
            continue
        tried.append(addr)
        answered = time.perf_counter()
        if args.delay_ms:
            time.sleep(args.delay_ms / 1000)
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.settimeout(args.timeout)
        up = "failed"
        try:
            delays.append(time.perf_counter() - answered)
            s.connect((addr, 80))
            peer = s.makefile().readline().strip().strip("[]")
            if peer.startswith("::ffff:"):
                peer = peer[7:]
            pfam = socket.AF_INET6 if ":" in peer else socket.AF_INET
            up = uplinks.get(socket.inet_pton(pfam, peer), "unknown")
        except (OSError, ValueError) as e:
            if args.verbose:
                print(f"{name} {addr}: {e!r}", file=sys.stderr)
        finally:
            s.close()
        counts["echo_" + up] = counts.get("echo_" + up, 0) + 1
    for key, n in first_paths(args.accepts, tried, uplinks).items():
        counts[key] = counts.get(key, 0) + n
    med = statistics.median(delays) * 1e6 if delays else 0.0
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) + f" delay_us={med:.0f}")


if __name__ == "__main__":
    main()
