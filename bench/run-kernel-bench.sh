#!/usr/bin/env bash
# Runs a kernel benchmark program inside a fresh private network namespace
# (as the kernel tests do), so the host's sets and conntrack table are never
# touched. Usage: bench/run-kernel-bench.sh build/bench/ipset_bench [args...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../tests/support/in-netns.sh" "$@"
