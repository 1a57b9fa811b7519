#!/usr/bin/env bash
# The shipped binary on an aarch64 kernel: boots a small aarch64 router under
# qemu-system-aarch64 and lets dist/vtrd-aarch64, exactly as packed in
# dist/vtrd-aarch64.tar.gz, do its main job there (tests/router-vm/smoke.sh).
#
#   scripts/router-vm.sh        (after scripts/build-router.sh)
#
# The machine: -M virt, a Cortex-A53, 2 vCPUs, 256 MiB, no disk and no
# network card. Its kernel is Debian's arm64 kernel package; its initramfs is
# made of Debian's arm64 packages (busybox-static, iptables with the legacy
# backend, ipset, iproute2, conntrack, dnsmasq-base and the libraries they
# need), fetched with apt as foreign-architecture packages through a private
# apt state and unpacked with dpkg-deb, never installed on this host. The
# netfilter, bridge and veth modules come from the kernel package and are
# loaded by the guest's init, as a router's firmware loads them. The firmware
# stand-in (tools/rci-standin) is built for aarch64 in the router build's
# directory.
#
# The guest prints its table of checks on the serial console and powers off;
# this script shows the console, and exits 0 only when the guest's last word
# is "router-vm: PASS".
#
#   VTRD_ROUTER_BUILD_DIR  the router build (default build-aarch64); the VM's
#                          files live in DIR/router-vm
#   VTRD_VM_CACHE          where the arm64 packages are kept (default
#                          DIR/router-vm/apt): a rerun fetches nothing
#   VTRD_VM_TIMEOUT        hard limit on the VM's run, seconds (default 900)
#   VTRD_JOBS              build jobs (default: the number of cores)
#   VTRD_VM_VERBOSE=1      the guest also prints vtrd's whole logs
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

build=${VTRD_ROUTER_BUILD_DIR:-build-aarch64}
case $build in
/*) ;;
*) build=$REPO/$build ;;
esac
jobs=${VTRD_JOBS:-$(nproc)}
vm=$build/router-vm
cache=${VTRD_VM_CACHE:-$vm/apt}
timeout_s=${VTRD_VM_TIMEOUT:-900}
started=$(date +%s)

log() { echo "router-vm: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in qemu-system-aarch64 qemu-aarch64-static cpio gzip readelf apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps.sh)"
done
[ -s dist/vtrd-aarch64.tar.gz ] || die "dist/vtrd-aarch64.tar.gz is missing (run scripts/build-router.sh)"
[ -f "$build/CMakeCache.txt" ] || die "$build is not configured (run scripts/build-router.sh)"

# ------------------------------------------------------------ the stand-in --
cmake --build "$build" -j "$jobs" --target rci-standin >/dev/null
standin=$build/tools/rci-standin
case $(file -b "$standin") in
*"ARM aarch64"*"statically linked"*) ;;
*) die "$standin is not a static aarch64 executable" ;;
esac

# ----------------------------------------------------- Debian arm64 packages --
# A private apt state: arm64 as the only architecture, the host's sources,
# nothing of the host's dpkg database touched.
apt_opts=(
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State="$cache/state" -o Dir::State::status="$cache/status"
  -o Dir::Cache="$cache/cache"
)
# What the router runs; their library dependencies are added below.
root_packages=(linux-image-arm64 busybox-static iptables ipset iproute2 conntrack dnsmasq-base)
# libelogind0 is an alternative to libsystemd0 that also ships a
# libsystemd.so.0: unpacked beside it, the link would depend on the order.
excluded_packages=(libelogind0)
# The cache holds what this selection fetched.
selection="${root_packages[*]} -${excluded_packages[*]}"

fetch_packages() {
  mkdir -p "$cache/state/lists/partial" "$cache/cache/archives/partial" "$cache/debs"
  touch "$cache/status"
  log "fetching Debian's arm64 packages into $cache"
  apt-get -q "${apt_opts[@]}" update >/dev/null || die "apt-get update (arm64) failed"
  # The kernel meta-package names the versioned image package.
  local image
  image=$(apt-cache "${apt_opts[@]}" depends linux-image-arm64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-arm64\)$/\1/p' | head -n1)
  [ -n "$image" ] || die "no kernel image behind linux-image-arm64"
  # The tools (every root package but the kernel) and every library package
  # they depend on (directly or not).
  # Maintainer-script and configuration packages (debconf, dpkg, passwd, ...)
  # are not needed for unpacking; only shared libraries are taken along.
  local wanted
  wanted=$(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances --no-pre-depends "${root_packages[@]:1}" |
    grep -v '^[ <]' | sort -u | grep -E '^(lib|zlib1g$|busybox-static$|iptables$|ipset$|iproute2$|conntrack$|dnsmasq-base$)' |
    grep -vxF "$(printf '%s\n' "${excluded_packages[@]}")")
  rm -f "$cache/debs"/*.deb
  local out
  # shellcheck disable=SC2086 # one package a word
  out=$(cd "$cache/debs" && apt-get -q "${apt_opts[@]}" download $wanted "$image" 2>&1) || {
    echo "$out" >&2
    die "apt-get download failed"
  }
  rm -rf "$cache/root.tmp"
  mkdir -p "$cache/root.tmp"
  local deb
  for deb in "$cache/debs"/*.deb; do dpkg-deb -x "$deb" "$cache/root.tmp"; done
  rm -rf "$cache/root"
  mv "$cache/root.tmp" "$cache/root"
  echo "$selection" >"$cache/fetched"
}
if [ "$(cat "$cache/fetched" 2>/dev/null)" != "$selection" ] || [ ! -d "$cache/root" ]; then
  fetch_packages
else
  log "Debian's arm64 packages: cached in $cache"
fi
deb=$cache/root
kver=$(basename "$(ls -d "$deb"/lib/modules/*-arm64 | head -n1)")
kernel=$deb/boot/vmlinuz-$kver
[ -f "$kernel" ] || die "no kernel in $deb/boot"

# ------------------------------------------------------------- the initramfs --
rootfs=$vm/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,sys,dev,run,tmp,root,var,opt}
ln -s ../run "$rootfs/var/run"
multiarch=usr/lib/aarch64-linux-gnu

copy_from_deb() {  # copy_from_deb PATH...: files of the unpacked packages, same place
  local p
  for p in "$@"; do
    [ -e "$deb/$p" ] || [ -L "$deb/$p" ] || die "$p is not in the arm64 packages"
    mkdir -p "$rootfs/$(dirname "$p")"
    cp -a "$deb/$p" "$rootfs/$p"
  done
}

# busybox: the shell, init's tools and the lab's client and server (httpd,
# wget, nslookup). Applets never replace the real tools copied below.
copy_from_deb bin/busybox
# iptables with the legacy backend, as routers have it.
copy_from_deb usr/sbin/xtables-legacy-multi "$multiarch/xtables"
for name in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore \
  iptables-legacy iptables-legacy-save iptables-legacy-restore \
  ip6tables-legacy ip6tables-legacy-save ip6tables-legacy-restore; do
  ln -sf xtables-legacy-multi "$rootfs/usr/sbin/$name"
done
copy_from_deb usr/sbin/ipset usr/sbin/conntrack usr/sbin/dnsmasq
# iproute2's ip (network namespaces; vtrd and the stand-in parse its output).
copy_from_deb bin/ip sbin/ip etc/iproute2

# Shared libraries: the NEEDED closure of every dynamic executable and
# xtables extension, from the unpacked packages.
copy_from_deb lib/ld-linux-aarch64.so.1
find_lib() {  # find_lib SONAME: its path inside the packages
  local d
  for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
    if [ -e "$deb/$d/$1" ]; then echo "$d/$1"; return 0; fi
  done
  return 1
}
declare -A have_lib=()
pending=()
while IFS= read -r -d '' f; do
  if readelf -h "$f" >/dev/null 2>&1; then pending+=("$f"); fi
done < <(find "$rootfs/usr/sbin" "$rootfs/bin" "$rootfs/sbin" "$rootfs/$multiarch" -type f -print0)
while [ ${#pending[@]} -gt 0 ]; do
  f=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r soname; do
    [ -n "$soname" ] && [ -z "${have_lib[$soname]:-}" ] || continue
    have_lib[$soname]=1
    path=$(find_lib "$soname") || die "library $soname (needed by ${f#"$rootfs"/}) is not in the arm64 packages"
    mkdir -p "$rootfs/$(dirname "$path")"
    cp -L "$deb/$path" "$rootfs/$path"
    pending+=("$rootfs/$path")
  done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# busybox applets for every name not taken by a real tool.
while read -r applet; do
  [ -e "$rootfs/$applet" ] || [ -L "$rootfs/$applet" ] || ln -s /bin/busybox "$rootfs/$applet"
done < <(qemu-aarch64-static "$deb/bin/busybox" --list-full)

# Kernel modules: the ones the router's netfilter, bridge and veth need, and
# every module they depend on (each .ko's "depends=" field), in load order.
moddir=lib/modules/$kver
declare -A mod_path=()
while IFS= read -r -d '' ko; do
  name=${ko##*/}
  name=${name%.ko}
  mod_path[${name//-/_}]=${ko#"$deb"/}
done < <(find "$deb/$moddir/kernel" -name '*.ko' -print0)
wanted_modules=(
  veth bridge
  ip_tables ip6_tables iptable_mangle ip6table_mangle iptable_nat ip6table_nat iptable_filter ip6table_filter
  xt_MASQUERADE xt_tcpudp xt_mark xt_connmark xt_NFLOG xt_NFQUEUE xt_set xt_conntrack
  nfnetlink_log nfnetlink_queue nf_conntrack_netlink
  ip_set ip_set_hash_net
)
module_of_alias() {  # module_of_alias ALIAS: the crypto module that provides ALIAS
  local ko
  for ko in "$deb/$moddir/kernel/arch/arm64/crypto"/*.ko "$deb/$moddir/kernel/crypto"/*.ko; do
    if strings -a "$ko" | grep -qx "alias=$1"; then basename "$ko" .ko; return 0; fi
  done
  die "no kernel module provides $1"
}
declare -A mod_done=()
load_order=()
add_module() {  # add_module NAME: its dependencies first
  local name=${1//-/_} dep
  [ -z "${mod_done[$name]:-}" ] || return 0
  mod_done[$name]=1
  local path=${mod_path[$name]:-}
  if [ -z "$path" ]; then
    grep -q "/$name.ko$" "$deb/$moddir/modules.builtin" 2>/dev/null && return 0
    die "kernel module $name is in neither $kver's modules nor its built-ins"
  fi
  local info
  info=$(strings -a "$deb/$path")
  for dep in $(sed -n 's/^depends=//p' <<<"$info" | tr ',' ' '); do add_module "$dep"; done
  # A "pre:" soft dependency names a module or an alias the module needs at
  # load time (libcrc32c asks the crypto API for "crc32c").
  for dep in $(sed -n 's/^softdep=.*pre: *\([^:]*\)\( post:.*\)\{0,1\}$/\1/p' <<<"$info"); do
    if [ -n "${mod_path[${dep//-/_}]:-}" ]; then
      add_module "$dep"
    else
      add_module "$(module_of_alias "$dep")"
    fi
  done
  mkdir -p "$rootfs/$(dirname "$path")"
  cp "$deb/$path" "$rootfs/$path"
  load_order+=("/$path")
}
for m in "${wanted_modules[@]}"; do add_module "$m"; done
printf '%s\n' "${load_order[@]}" >"$rootfs/etc/modules-load"

# vtrd, exactly as packed, and the firmware stand-in.
tar -xzf dist/vtrd-aarch64.tar.gz -C "$rootfs"
cmp -s dist/vtrd-aarch64 "$rootfs/opt/sbin/vtrd" || die "the tarball's opt/sbin/vtrd is not dist/vtrd-aarch64"
install -m 0755 "$standin" "$rootfs/usr/bin/rci-standin"

# The guest's own files.
install -m 0755 tests/router-vm/init.sh "$rootfs/init"
install -m 0755 tests/router-vm/smoke.sh "$rootfs/usr/bin/router-smoke"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$rootfs/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$rootfs/etc/group"
# 1,000 watched domains besides the smoke's own names, half for each target.
{
  echo "# router VM: one policy target and one interface target"
  echo "video.test/Streaming"
  echo "secure.test/vpn0"
  for i in $(seq 1 1000); do
    if [ $((i % 2)) = 0 ]; then echo "site$i.bulk.test/Streaming"; else echo "site$i.bulk.test/vpn0"; fi
  done
} >"$rootfs/etc/smoke-watchlist.txt"
stat -c %s dist/vtrd-aarch64 >"$rootfs/etc/vtrd-size"

initrd=$vm/initramfs.cpio.gz
(cd "$rootfs" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner 0:0 --quiet) | gzip -1 >"$initrd.tmp"
mv "$initrd.tmp" "$initrd"
log "initramfs: $(du -h "$initrd" | cut -f1) compressed, $(du -sh "$rootfs" | cut -f1) unpacked; kernel $kver"
prepared=$(date +%s)

# ------------------------------------------------------------------ the run --
console=$vm/console.log
log "booting (timeout ${timeout_s} s; console also in $console)"
set +e
timeout --foreground -k 10 "$timeout_s" qemu-system-aarch64 \
  -M virt -cpu cortex-a53 -smp 2 -m 256 -accel tcg,thread=multi \
  -nographic -nic none -no-reboot \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyAMA0 quiet panic=-1 rdinit=/init VTRD_VM_VERBOSE=${VTRD_VM_VERBOSE:-0}" </dev/null 2>&1 | tr -d '\r' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
finished=$(date +%s)
log "VM: $((finished - prepared)) s (boot to power-off); whole script $((finished - started)) s"
verdict=$(grep -aE '^router-vm: (PASS|FAIL)' "$console" | tail -n1 || true)
if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
  die "the VM did not finish within $timeout_s s"
fi
case $verdict in
"router-vm: PASS"*) log "PASS"; exit 0 ;;
"router-vm: FAIL"*) die "FAIL: $verdict" ;;
*) die "the VM gave no verdict (qemu exit status $qemu_status)" ;;
esac
