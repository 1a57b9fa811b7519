# Shared set-up of the lab benches (sourced, not run): re-enters the calling
# script inside private network and mount namespaces, brings the lab up
# (scripts/lab.sh), copies the lab's vtrd files into $WORK and takes
# everything down again at exit.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"
#
# Gives: REPO, LAB, WORK, TICKS, lab_conf KEY VALUE, start_vtrd,
# fresh_names ROW, vtrd_cpu_ticks, pid_cpu_ticks PID, vtrd_cpu_ns, pid_cpu_ns PID, pid_rss_kib PID, median WORDS...

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VTRD_BUILD_DIR=${VTRD_BUILD_DIR:-$REPO/build}
if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench: run as root" >&2; exit 1; }
  exec "$REPO/tests/support/in-netns.sh" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
fi

LAB="$REPO/scripts/lab.sh"
export VTRD_LAB_STATE=${VTRD_LAB_STATE:-/run/vtrd-lab}
WORK=$(mktemp -d /run/vtrd-bench.XXXXXX)
# LAB_EXIT_HOOK: a command of the calling script to run first at exit.
trap 'eval "${LAB_EXIT_HOOK:-}" || true; "$LAB" down >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

"$LAB" up >/dev/null
cp "$REPO/lab/vtrd.conf" "$REPO/lab/watchlist.txt" "$REPO/lab/cidr.txt" "$WORK/"
TICKS=$(getconf CLK_TCK)

# lab_conf KEY VALUE: set (or add) a key of the vtrd.conf in $WORK.
lab_conf() {
  if grep -q "^$1=" "$WORK/vtrd.conf"; then
    sed -i "s|^$1=.*|$1=$2|" "$WORK/vtrd.conf"
  else
    echo "$1=$2" >>"$WORK/vtrd.conf"
  fi
}

# start_vtrd: start vtrd with $WORK's files and wait until its capture rules
# (NFLOG or, holding answers, NFQUEUE) are in place, whatever its log
# setting, then a moment for the monitor.
capture_rules_up() {
  "$LAB" exec router iptables -w -t mangle -S OUTPUT 2>/dev/null | grep -qE 'nflog-group 100|queue-num 100|queue-balance 100:'
}
start_vtrd() {
  "$LAB" vtrd-start "$WORK"
  for _ in $(seq 400); do
    capture_rules_up && break
    [ "$("$LAB" vtrd-status 0)" = running ] || break
    sleep 0.1
  done
  capture_rules_up ||
    { echo "bench: vtrd did not come up"; "$LAB" vtrd-log | tail -n 20; exit 1; }
  sleep 0.5
}

pid_cpu_ticks() {  # utime + stime of a process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

vtrd_cpu_ticks() { pid_cpu_ticks "$("$LAB" vtrd-pid)"; }

# Nanoseconds on a CPU of all of a process's live threads (the scheduler's own
# account, finer than the 10 ms ticks of /proc/PID/stat).
pid_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

vtrd_cpu_ns() { pid_cpu_ns "$("$LAB" vtrd-pid)"; }

pid_rss_kib() {  # VmRSS of a process, KiB
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

median() {  # median WORDS...: the middle value ("-" when there is none)
  [ "$#" -gt 0 ] || { echo -; return; }
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# fresh_names ROW: $N names under video.test (policy Streaming), addresses
# 198.18.0.0/17 given out in order; the query file for dnsperf
# ($WORK/queries); returns once the forwarder answers them.
fresh_names() {
  local row=$1 i
  : >"$WORK/hosts"; : >"$WORK/queries"
  for ((i = 0; i < N; i++)); do
    echo "198.18.$((i / 250)).$((i % 250 + 1)) r$row-n$i.load.video.test" >>"$WORK/hosts"
    echo "r$row-n$i.load.video.test A" >>"$WORK/queries"
  done
  echo "203.0.113.1 probe-$row.bench.test" >>"$WORK/hosts"
  "$LAB" hosts "$WORK/hosts"
  for _ in $(seq 100); do
    [ -n "$("$LAB" resolve "probe-$row.bench.test" A)" ] && return 0
    sleep 0.05
  done
}
