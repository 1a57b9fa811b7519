#!/usr/bin/env bash
# The whole test run: dependencies, configure, build, every CTest label
# (unit, kernel, e2e), then the bounded fuzz runs. Run as root on Debian.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${VTRD_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs"

for extra in scripts/test-fuzz.sh scripts/test-router.sh; do
  if [ -x "$extra" ]; then
    "$extra"
  fi
done
