#!/usr/bin/env python3
"""Traffic of bench/lab_new_connections.sh: new flows to unwatched addresses.

Runs in the lab's client namespace and sends one UDP datagram to each of
RATE x SECONDS different (address, port) pairs of 198.19.0.0/16 (local in the
lab's internet, answered by no watched name), paced in 10 ms steps: every
datagram is a new conntrack entry in the router, the ordinary traffic of a
home router that vtrd must not pay much for. --offset keeps the pairs of
successive runs apart (an entry lives 30 s). Prints the datagrams sent and
the seconds it took.

  lab_new_connections_client.py --rate 1000 --seconds 10 --offset 0
"""
import argparse
import socket
import time


def pair(i):
    return "198.19.%d.%d" % (i // 250 % 250, i % 250 + 1), 1024 + i // 62500 % 60000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--offset", type=int, default=0)
    args = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    total = int(args.rate * args.seconds)
    start = time.perf_counter()
    sent = 0
    while sent < total:
        due = min(total, int((time.perf_counter() - start) * args.rate) + 1)
        while sent < due:
            s.sendto(b"x", pair(args.offset + sent))
            sent += 1
        time.sleep(0.01)
    print(sent, f"{time.perf_counter() - start:.3f}")


if __name__ == "__main__":
    main()
