#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang, ASan and UBSan,
# and runs each for a bounded time on a copy of its seed corpus.
# Fails on the first crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VTRD_FUZZ_SECONDS:-60}
build=${VTRD_FUZZ_BUILD_DIR:-build-fuzz}

shopt -s nullglob
targets=(fuzz/*_fuzz.cc)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

CXX=clang++-19 cmake -S . -B "$build" -DVTRD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for src in "${targets[@]}"; do
  name=$(basename "$src" .cc)
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$name-" -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"
    tail -n 60 "$work/$name.log"
    failed=1
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$work/$name.log" || true
  fi
done
if [ $failed -eq 0 ]; then
  echo "fuzz: ${#targets[@]} passed, 0 failed"
else
  exit 1
fi
