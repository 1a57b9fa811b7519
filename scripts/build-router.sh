#!/usr/bin/env bash
# Router build: vtrd cross-compiled for aarch64 with Debian's
# g++-aarch64-linux-gnu, linked statically and stripped.
#
#   dist/vtrd-aarch64          the daemon, for /opt/sbin/vtrd
#   dist/vtrd-aarch64.tar.gz   the install layout, unpacked with: tar -xzf … -C /
#       opt/sbin/vtrd
#       opt/etc/init.d/S99vtrd
#       opt/etc/Veltrane/{vtrd.conf,watchlist.txt,cidr.txt}
#
# VTRD_ROUTER_BUILD_DIR (default build-aarch64) and VTRD_JOBS (default: the
# number of cores) tune the build.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VTRD_ROUTER_BUILD_DIR:-build-aarch64}
case $build in
/*) ;;
*) build=$PWD/$build ;;
esac
jobs=${VTRD_JOBS:-$(nproc)}
dist=dist

httplib_header=$(bash scripts/fetch-httplib-source.sh "$build/third_party")
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DVTRD_HTTPLIB_HEADER="$httplib_header" >/dev/null
cmake --build "$build" -j "$jobs" --target vtrd

mkdir -p "$dist"
aarch64-linux-gnu-strip --strip-all -o "$dist/vtrd-aarch64" "$build/vtrd"

# The tarball: root-owned, sorted, time-stamped with the last commit so that
# the same sources give the same archive.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -D -m 0755 "$dist/vtrd-aarch64" "$stage/opt/sbin/vtrd"
install -D -m 0755 packaging/opt/etc/init.d/S99vtrd "$stage/opt/etc/init.d/S99vtrd"
for sample in vtrd.conf watchlist.txt cidr.txt; do
  install -D -m 0644 "packaging/opt/etc/Veltrane/$sample" "$stage/opt/etc/Veltrane/$sample"
done
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
  -C "$stage" -cf - opt | gzip -9n >"$dist/vtrd-aarch64.tar.gz"

file "$dist/vtrd-aarch64"
size=$(stat -c %s "$dist/vtrd-aarch64")
echo "build-router: $dist/vtrd-aarch64 is $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }') MiB)"
echo "build-router: $dist/vtrd-aarch64.tar.gz:"
tar -tvzf "$dist/vtrd-aarch64.tar.gz"
