#!/usr/bin/env python3
"""Holds every packet of one NFQUEUE queue for a fixed time, then accepts it.

The lab has no netem qdisc, so a far server is made this way: scripts/lab.sh
far-server puts the internet side's packets of the test servers into a queue
and this reader, in the internet namespace, gives each one its accept verdict
HOLD ms after it arrived. Every packet is held equally long, so the order is
kept and one batch verdict (all ids up to N) releases every packet that is
due. Plain netlink, no library: bind the queue, ask for metadata only, read
the packet ids, answer with NFQNL_MSG_VERDICT_BATCH.

  lab-delay-queue.py --queue 30 --hold-ms 15
"""
import argparse
import collections
import errno
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
MSG_PACKET, MSG_CONFIG, MSG_VERDICT_BATCH = 0, 2, 3
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
CFG_CMD, CFG_PARAMS, CFG_QUEUE_MAXLEN = 1, 2, 3
CMD_BIND = 1
COPY_META = 1
ATTR_PACKET_HDR = 1
ATTR_VERDICT_HDR = 2
NF_ACCEPT = 1
SO_RCVBUFFORCE = 33


def attr(kind, payload):
    size = 4 + len(payload)
    return struct.pack("=HH", size, kind) + payload + b"\0" * (-size % 4)


def send(sock, mtype, queue, attrs, flags=NLM_F_REQUEST):
    body = struct.pack(">BBH", socket.AF_UNSPEC, 0, queue) + b"".join(attrs)
    sock.send(struct.pack("=IHHII", 16 + len(body), NFNL_SUBSYS_QUEUE << 8 | mtype, flags, 0, 0) + body)


def messages(buf):
    """(type, payload after the netlink header) of each message of a datagram."""
    off = 0
    while off + 16 <= len(buf):
        size, mtype = struct.unpack_from("=IH", buf, off)
        if size < 16 or off + size > len(buf):
            return
        yield mtype, buf[off + 16:off + size]
        off += (size + 3) & ~3


def attrs(payload):
    """(type, value) of the attributes after the nfgenmsg header."""
    off = 4  # nfgenmsg
    while off + 4 <= len(payload):
        size, kind = struct.unpack_from("=HH", payload, off)
        if size < 4:
            return
        yield kind & 0x7FFF, payload[off + 4:off + size]
        off += (size + 3) & ~3


def configure(sock, queue, maxlen):
    for a in (attr(CFG_CMD, struct.pack(">BBH", CMD_BIND, 0, socket.AF_INET)),
              attr(CFG_PARAMS, struct.pack(">IB", 0, COPY_META)),
              attr(CFG_QUEUE_MAXLEN, struct.pack(">I", maxlen))):
        send(sock, MSG_CONFIG, queue, [a], NLM_F_REQUEST | NLM_F_ACK)
        for mtype, payload in messages(sock.recv(65536)):
            code = struct.unpack_from("=i", payload)[0] if mtype == NLMSG_ERROR else 0
            if code:
                sys.exit(f"lab-delay-queue: queue {queue} config: {-code}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queue", type=int, required=True)
    ap.add_argument("--hold-ms", type=float, required=True)
    ap.add_argument("--maxlen", type=int, default=8192)
    args = ap.parse_args()
    hold = args.hold_ms / 1000
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    sock.bind((0, 0))
    configure(sock, args.queue, args.maxlen)
    sock.setblocking(False)
    held = collections.deque()  # (arrival, packet id), oldest first
    lost = 0
    # How long packets were really held (the machine may wake the reader
    # late): printed when the reader is ended, for the bench to report.
    realized = []

    def report(*_):
        realized.sort()
        n = len(realized)
        if n:
            print(f"lab-delay-queue: held {n} packets for {realized[n // 2]:.1f} ms (median), "
                  f"{realized[min(n - 1, n * 99 // 100)]:.1f} ms (p99), {realized[-1]:.1f} ms (max)", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    while True:
        now = time.monotonic()
        due = None
        while held and held[0][0] + hold <= now:
            arrived, due = held.popleft()
            realized.append((now - arrived) * 1000)
        if due is not None:
            send(sock, MSG_VERDICT_BATCH, args.queue,
                 [attr(ATTR_VERDICT_HDR, struct.pack(">II", NF_ACCEPT, due))])
        wait = max(0.0, held[0][0] + hold - now) if held else None
        if not select.select([sock], [], [], wait)[0]:
            continue
        while True:
            try:
                buf = sock.recv(65536)
            except BlockingIOError:
                break
            except OSError as e:
                if e.errno != errno.ENOBUFS:
                    raise
                lost += 1  # the kernel dropped packets it could not hand over
                print(f"lab-delay-queue: receive overrun {lost}", file=sys.stderr, flush=True)
                continue
            arrived = time.monotonic()
            for mtype, payload in messages(buf):
                if mtype != NFNL_SUBSYS_QUEUE << 8 | MSG_PACKET:
                    continue
                for kind, value in attrs(payload):
                    if kind == ATTR_PACKET_HDR and len(value) >= 4:
                        held.append((arrived, struct.unpack_from(">I", value)[0]))


if __name__ == "__main__":
    main()
