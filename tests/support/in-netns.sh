#!/usr/bin/env bash
# Runs a command inside a fresh private network + mount namespace, as root:
#   - loopback up, IPv6 duplicate address detection off (addresses usable at once);
#   - sysfs remounted so that /sys/class/net lists this namespace's interfaces;
#   - empty tmpfs over /opt, /opt/etc/Veltrane and /run (/var/run), so the
#     daemon's fixed paths ("/opt/etc/Veltrane/vtrd.conf", "/var/run/vtrd.pid",
#     the state file under /opt/var/lib/vtrd) belong to the test alone and
#     nothing reaches the machine's own /opt. "ip netns add" inside works and
#     its namespaces die with this one.
# Nothing done here reaches the host's namespaces; everything ends with the command.
set -euo pipefail

if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  if [ "$(id -u)" != "0" ]; then
    echo "in-netns: kernel tests need root" >&2
    exit 1
  fi
  # --fork so that the command is pid-1-free but its namespaces die with it.
  exec env VTRD_IN_NETNS=1 unshare --net --mount --propagation private --fork -- "$0" "$@"
fi

mount -t sysfs sysfs /sys
mkdir -p /opt
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/etc/Veltrane
mount -t tmpfs -o mode=0755 tmpfs /opt/etc/Veltrane
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up
sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 2>/dev/null || true

exec "$@"
