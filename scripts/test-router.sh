#!/usr/bin/env bash
# The router build's checks: builds dist/ (scripts/build-router.sh), makes
# sure the daemon is a static aarch64 executable, runs the unit tests built
# for aarch64 under qemu-aarch64-static, and starts the packaged daemon under
# qemu with the packaged sample configuration in a private namespace.
# Kernel and end-to-end tests stay native (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VTRD_ROUTER_BUILD_DIR:-build-aarch64}
jobs=${VTRD_JOBS:-$(nproc)}
export VTRD_ROUTER_BUILD_DIR=$build VTRD_JOBS=$jobs

bash scripts/build-router.sh

described=$(file -b dist/vtrd-aarch64)
case $described in
*"ARM aarch64"*"statically linked"*) ;;
*)
  echo "test-router: dist/vtrd-aarch64 is not a static aarch64 executable: $described" >&2
  exit 1
  ;;
esac
size=$(stat -c %s dist/vtrd-aarch64)
if [ "$size" -ge $((3 * 1024 * 1024)) ]; then
  echo "test-router: warning: dist/vtrd-aarch64 is $size bytes, above the 3 MiB goal" >&2
fi

# Unit tests only: their names are their targets (cmake/VtrdTesting.cmake).
mapfile -t unit_tests < <(ctest --test-dir "$build" -N -L unit | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ ${#unit_tests[@]} -eq 0 ]; then
  echo "test-router: no unit tests found" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${unit_tests[@]}"
# CMAKE_CROSSCOMPILING_EMULATOR makes ctest start each test through qemu.
# qemu-user cannot show two behaviours of the real kernel, so the tests that
# need them stay with the native run: signals sent with kill() never reach a
# signalfd (qemu takes every signal with handlers of its own), and
# posix_spawn's vfork-style clone becomes a plain fork, so a failed exec is
# seen as a child that exits with 127 instead of as a spawn error.
emulation_gaps='ProcessSignals.*:RunCommand.MissingExecutableIsNotFoundWithEmptyOutput:RunCommand.MissingPathIsAnErrorWithEmptyOutput'
GTEST_FILTER="-$emulation_gaps" ctest --test-dir "$build" -L unit --output-on-failure --timeout 240 -j "$jobs"

# The packaged binary and sample configuration: with the shipped
# autoStart=false the daemon reads the file, says so and exits with status 0.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tar -xzf dist/vtrd-aarch64.tar.gz -C "$stage"
# shellcheck disable=SC2016 # expanded by the inner shell
out=$(tests/support/in-netns.sh sh -c '
  cp "$1/opt/etc/Veltrane/vtrd.conf" /opt/etc/Veltrane/vtrd.conf &&
  exec qemu-aarch64-static "$1/opt/sbin/vtrd"' sh "$stage" 2>&1) || {
  echo "test-router: the packaged daemon failed under qemu: $out" >&2
  exit 1
}
if [ "$out" != "[INFO] AutoStart=false. Exiting." ]; then
  echo "test-router: unexpected output of the packaged daemon under qemu: $out" >&2
  exit 1
fi
echo "test-router: packaged daemon runs under qemu-aarch64: $out"
