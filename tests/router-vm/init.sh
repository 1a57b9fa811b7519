#!/bin/sh
# PID 1 of the router VM (scripts/router-vm.sh), under busybox sh: mounts the
# kernel's file systems, loads the netfilter, bridge and veth modules as a
# router's firmware does, runs the smoke (router-smoke) and powers off. The
# last line on the console is "router-vm: PASS" or "router-vm: FAIL ...".
export PATH=/opt/sbin:/usr/sbin:/usr/bin:/sbin:/bin
umask 022

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
hostname router
echo 3 >/proc/sys/kernel/printk

loaded=0
failed=""
while read -r ko; do
  if insmod "$ko" 2>/tmp/insmod.err; then
    loaded=$((loaded + 1))
  else
    failed="$failed $(basename "$ko" .ko)($(cat /tmp/insmod.err))"
  fi
done </etc/modules-load
echo "router-vm: $(uname -sr) on $(grep -c ^processor /proc/cpuinfo) CPUs, $(awk '/MemTotal/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo); $loaded modules loaded"

if [ -n "$failed" ]; then
  echo "router-vm: FAIL: modules not loaded:$failed"
else
  router-smoke
  status=$?
  if [ "$status" = 0 ]; then
    echo "router-vm: PASS"
  else
    echo "router-vm: FAIL ($status failed checks)"
  fi
fi
sync
poweroff -f
# poweroff returned: halt the kernel anyway (panic=-1 with -no-reboot stops qemu).
exit 1
