#!/usr/bin/env bash
# The whole test run: dependencies, configure, build, every CTest label
# (unit, kernel, e2e), then the bounded fuzz runs, the router build's checks
# and the router VM (scripts/router-vm.sh: the packed aarch64 binary doing
# its main job on an aarch64 kernel; about a minute of emulation, hard limit
# 15 minutes). Run as root on Debian.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${VTRD_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs"

for extra in scripts/test-fuzz.sh scripts/test-router.sh scripts/router-vm.sh; do
  if [ -x "$extra" ]; then
    "$extra"
  fi
done
