#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the lab need.
# Idempotent and non-interactive; packages already present are not fetched again.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config file
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcpp-httplib-dev libfmt-dev
  # cpp-httplib's single header comes from its Debian source package (apt-get source)
  dpkg-dev
  # fuzzing (libFuzzer with ASan/UBSan)
  clang-19 libclang-rt-19-dev
  # kernel tools the daemon drives and the tests inspect
  iptables ipset iproute2 conntrack
  # lab and end-to-end tests
  dnsmasq-base dnsutils dnsperf iputils-ping netcat-openbsd socat util-linux procps python3
  # segmentation offload on and off on the lab's links (DNS over TCP)
  ethtool
  # the shell and awk of a router, for the init script's status test
  busybox
  # router build: aarch64 cross toolchain and user-mode emulation
  g++-aarch64-linux-gnu qemu-user-static
  # the router VM (scripts/router-vm.sh): its arm64 packages come from Debian's archive
  qemu-system-arm cpio binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
