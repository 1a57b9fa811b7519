#!/usr/bin/env python3
"""Fills the router's conntrack table with N unrelated entries (lab benches).

Run in the router's namespace: one UDP datagram each to N different
loopback address/port pairs, none answered, so each leaves an unreplied
conntrack entry that lives 30 s (the kernel's UDP timeout) - the background
of a busy router's table that every conntrack walk has to go through.

  lab_conntrack_background.py N
"""
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[1])):
    s.sendto(b"x", ("127.0.0.%d" % (2 + i // 60000), 1024 + i % 60000))
