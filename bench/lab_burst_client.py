#!/usr/bin/env python3
"""Asks the lab router's forwarder for names in bursts, as a browser opening
a page does: BURST queries sent back to back, then the answers awaited, every
PERIOD_MS milliseconds. Prints, like dnsperf -v, one line per answer:
"> NOERROR <name> <latency in seconds>".

    lab_burst_client.py QUERYFILE BURST PERIOD_MS
"""
import socket
import struct
import sys
import time


def query(ident, name):
    header = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + labels + struct.pack(">HH", 1, 1)


def main():
    names = [line.split()[0] for line in open(sys.argv[1]) if line.strip()]
    burst, period = int(sys.argv[2]), float(sys.argv[3]) / 1000
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(1)
    due = time.monotonic()
    for first in range(0, len(names) - burst + 1, burst):
        sent = {}
        for ident in range(first, first + burst):
            sent[ident & 0xFFFF] = (names[ident], time.monotonic())
            sock.sendto(query(ident & 0xFFFF, names[ident]), ("192.168.50.1", 53))
        for _ in range(burst):
            try:
                reply = sock.recv(2048)
            except socket.timeout:
                break
            ident = struct.unpack(">H", reply[:2])[0]
            if ident in sent:
                name, since = sent.pop(ident)
                print(f"> NOERROR {name} {time.monotonic() - since:.6f}")
        due += period
        time.sleep(max(0.0, due - time.monotonic()))


main()
