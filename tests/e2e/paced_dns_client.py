#!/usr/bin/env python3
"""Asks the lab router's forwarder for NAME RATE times a second for SECONDS,
each query with an id of its own, and waits up to 2 s for the last answers.
Prints "sent N answered M within-1s K".

    paced_dns_client.py NAME RATE SECONDS
"""
import select
import socket
import struct
import sys
import time


def query(ident, name):
    header = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + labels + struct.pack(">HH", 1, 1)


def main():
    name, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setblocking(False)
    total = int(rate * seconds)
    sent, latency = {}, {}
    start = time.monotonic()
    ident = 0
    end = start + seconds + 2
    while time.monotonic() < end and len(latency) < total:
        now = time.monotonic()
        due = start + ident / rate
        if ident < total and now >= due:
            sent[ident] = now
            sock.sendto(query(ident, name), ("192.168.50.1", 53))
            ident += 1
            continue
        wait = (due - now) if ident < total else (end - now)
        ready, _, _ = select.select([sock], [], [], max(0.0, min(wait, 0.05)))
        while ready:
            try:
                reply = sock.recv(2048)
            except BlockingIOError:
                break
            got = struct.unpack(">H", reply[:2])[0]
            if got in sent and got not in latency:
                latency[got] = time.monotonic() - sent[got]
    within = sum(1 for v in latency.values() if v <= 1.0)
    print(f"sent {len(sent)} answered {len(latency)} within-1s {within}")


main()
