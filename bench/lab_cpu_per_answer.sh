#!/usr/bin/env bash
# What vtrd costs the router per DNS answer, beside what the forwarder itself
# costs, measured in the lab (scripts/lab.sh).
#
#   sudo bench/lab_cpu_per_answer.sh      (after a build; VTRD_BUILD_DIR, default build)
#
# CPU table: dnsperf on the LAN client asks the router's dnsmasq as fast as it
# answers (VTRD_CPU_RATE empty, the default) or, with VTRD_CPU_RATE=RATE, at
# a fixed RATE queries (so answers) per second (dnsperf -Q RATE; the runs
# with vtrd and without alike, so that two builds are compared at one load
# rather than at whatever rate each lets the forwarder reach), for
# VTRD_CPU_SECONDS (default 4) per run; a round of a row runs
# dnsperf without vtrd, with a freshly started vtrd (ConntrackFlush=false) and
# without vtrd again, in that order: the runs without vtrd bracket the one
# with it, so that the machine's drift within a round (it is shared) moves
# both sides of the ratio alike. Each row has VTRD_CPU_ROUNDS rounds
# (default 3) and shows the median of each column (RATIO and V/D: the median
# of the rounds' ratios, each listed at the end of the row), DROPS summed.
# Rows:
#   repeated  VTRD_REPEAT_NAMES (default 1000) watched names asked again and
#             again, every address already in its set (a pass before the
#             measurement puts them there)
#   fresh     VTRD_FRESH_NAMES (default 60000) watched names each with an
#             address of its own, each asked once (so the row is as long as
#             the forwarder takes for them, or VTRD_FRESH_NAMES /
#             VTRD_CPU_RATE seconds): every answer is a new member.
#             They stay below the 65,536 members a set holds by default, and
#             vtrd empties its sets when it starts (clearIPSet=true in the
#             lab), so no addition is refused as existing or as over the
#             limit.
#   log       none (no log), file (log=file), console (vtrd's standard output
#             into a file)
#   mode      nflog; hold (HoldAnswers=true) when this vtrd knows the key
# Columns:
#   ALONE/s   dnsmasq's answers per second without vtrd (the mean of a
#             round's two runs)
#   VTRD/s    dnsmasq's answers per second with vtrd running, and their ratio
#   VTRD us   vtrd's CPU per answer, in µs: the scheduler's account of the
#             time on a CPU of all its threads (/proc/PID/task/*/schedstat,
#             nanoseconds, rather than the 10 ms ticks of /proc/PID/stat, so
#             that a short run is measured finely; a thread that ends during
#             the run takes its share with it)
#   DNSM us   dnsmasq's CPU per answer without vtrd (both runs), in µs, read
#             the same way
#   V/D       VTRD us / DNSM us
#   DNSM+V    dnsmasq's CPU per answer with vtrd running (NFLOG's copy of
#             each answer is made in the forwarder's send), in µs
#   DROPS     answers the kernel dropped before vtrd read them: vtrd's stop
#             line "answers dropped by the kernel=N"; with no log the drop
#             counter of vtrd's netlink sockets (/proc/PID/net/netlink)
#
# VTRD_CPU_MODES (default "nflog hold") and VTRD_CPU_LOGS (default "none
# file console") choose the rows.
#
# Memory table (log=file, one target): VmRSS after start-up with 1,000 /
# 10,000 / 100,000 watched domains, beside a dnsmasq holding the same domains
# as "ipset=/domain/set" lines; and vtrd's VmRSS again after 100,000 answers
# of distinct watched names with addresses of their own (every build links no
# TLS library, as the router's), asked as fast as answered whatever
# VTRD_CPU_RATE.
#
# VTRD_BENCH_TABLES=cpu|mem|both (default both). Runs inside private network
# and mount namespaces of its own; nothing is left behind. Figures are only
# comparable within one run: other load on the machine moves them all.
set -euo pipefail

SECS=${VTRD_CPU_SECONDS:-4}
RATE=${VTRD_CPU_RATE:-}
ROUNDS=${VTRD_CPU_ROUNDS:-3}
REPEAT=${VTRD_REPEAT_NAMES:-1000}
FRESH=${VTRD_FRESH_NAMES:-60000}
TABLES=${VTRD_BENCH_TABLES:-both}
MODES=${VTRD_CPU_MODES:-nflog hold}
LOGS=${VTRD_CPU_LOGS:-none file console}
source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh" "$@"

VTRD_BIN=$(find "$VTRD_BUILD_DIR" -maxdepth 3 -type f -name vtrd -perm -u+x | head -n1)
HOLD_KNOWN=0
# A vtrd that can hold answers says so when it starts (the key itself is too
# short to be found in the binary as a string).
grep -q "holding answers" "$VTRD_BIN" && HOLD_KNOWN=1
DNSMASQ_PID=$(cat "$VTRD_LAB_STATE/dnsmasq.pid")
lab_conf ConntrackFlush false
lab_conf logfile /opt/etc/Veltrane/vtrd.log

# address I: the I-th address of 198.18.0.0/15.
addr_of() { echo "198.$((18 + $1 / 65536)).$(($1 / 256 % 256)).$(($1 % 256))"; }

# names FILE-PREFIX COUNT DOMAIN: COUNT names nI.DOMAIN with addresses of
# their own: FILE-PREFIX.hosts (for dnsmasq) and FILE-PREFIX.queries.
names() {
  awk -v n="$2" -v d="$3" -v h="$1.hosts" -v q="$1.queries" 'BEGIN {
    for (i = 0; i < n; i++) {
      printf "198.%d.%d.%d n%d.%s\n", 18 + int(i / 65536), int(i / 256) % 256, i % 256, i, d > h
      printf "n%d.%s A\n", i, d > q
    } }'
}

load_hosts() {  # load_hosts FILE: dnsmasq answers these names from now on
  cp "$1" "$WORK/hosts.all"
  echo "203.0.113.1 probe-$RANDOM.bench.test" >>"$WORK/hosts.all"
  local probe
  probe=$(tail -n1 "$WORK/hosts.all" | cut -d' ' -f2)
  "$LAB" hosts "$WORK/hosts.all"
  for _ in $(seq 200); do
    [ -n "$("$LAB" resolve "$probe" A)" ] && return 0
    sleep 0.05
  done
  echo "bench: dnsmasq did not load the names" >&2; exit 1
}

# perf_run QUERIES [SECONDS] [RATE]: dnsperf at the forwarder's maximum rate,
# or at RATE queries per second; prints "answers qps". Without SECONDS (or
# with an empty one), each query once.
perf_run() {
  local args=(-n 1) out
  [ -n "${2:-}" ] && args=(-l "$2")
  [ -n "${3:-}" ] && args+=(-Q "$3")
  out=$("$LAB" exec client dnsperf -s 192.168.50.1 -d "$1" "${args[@]}" -c 8 -q 500 -t 2 2>&1)
  echo "$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")"
}

netlink_drops() {  # drops counted on the netlink sockets of process PID
  local pid=$1 inodes
  inodes=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' ' ')
  awk -v list=" $inodes " 'NR > 1 && index(list, " " $10 " ") { s += $9 } END { print s + 0 }' "/proc/$pid/net/netlink"
}

vtrd_log_text() {
  case $1 in
    file) cat "$VTRD_LAB_STATE/etc/vtrd.log" 2>/dev/null || true ;;
    *) "$LAB" vtrd-log ;;
  esac
}

us_per() {  # us_per NANOSECONDS ANSWERS
  awk -v t="$1" -v a="$2" 'BEGIN { if (a > 0) printf "%.2f", t / 1e3 / a; else print "?" }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

# cpu_round KIND LOG MODE: a run without vtrd, one with it and one without
# again; prints "alone-qps with-qps vtrd-us dnsmasq-us drops
# dnsmasq-with-vtrd-us".
cpu_round() {
  local kind=$1 log=$2 q d0 d1 d2 d3 d4 d5 alone after with v0 v1 drops pid stop secs=
  if [ "$kind" = repeated ]; then q=$WORK/rep.queries secs=$SECS; else q=$WORK/fresh.queries; fi
  d0=$(pid_cpu_ns "$DNSMASQ_PID")
  alone=($(perf_run "$q" "$secs" "$RATE"))
  d1=$(pid_cpu_ns "$DNSMASQ_PID")
  rm -f "$VTRD_LAB_STATE/etc/vtrd.log"
  start_vtrd
  pid=$("$LAB" vtrd-pid)
  [ "$kind" = repeated ] && perf_run "$q" >/dev/null
  v0=$(pid_cpu_ns "$pid")
  d2=$(pid_cpu_ns "$DNSMASQ_PID")
  with=($(perf_run "$q" "$secs" "$RATE"))
  d3=$(pid_cpu_ns "$DNSMASQ_PID")
  v1=$(pid_cpu_ns "$pid")
  drops=$(netlink_drops "$pid")
  "$LAB" vtrd-stop TERM >/dev/null
  stop=$(vtrd_log_text "$log" | sed -n 's/.*answers dropped by the kernel=\([0-9]*\).*/\1/p' | tail -n1)
  [ -n "$stop" ] && drops=$stop
  d4=$(pid_cpu_ns "$DNSMASQ_PID")
  after=($(perf_run "$q" "$secs" "$RATE"))
  d5=$(pid_cpu_ns "$DNSMASQ_PID")
  echo "$(awk -v a="${alone[1]}" -v b="${after[1]}" 'BEGIN { print (a + b) / 2 }') ${with[1]}" \
    "$(us_per $((v1 - v0)) "${with[0]}") $(us_per $((d1 - d0 + d5 - d4)) $((alone[0] + after[0]))) $drops" \
    "$(us_per $((d3 - d2)) "${with[0]}")"
}

# cpu_row KIND LOG MODE: ROUNDS rounds; the medians of each column, the
# drops of all rounds, and each round's RATIO and V/D.
cpu_row() {
  local kind=$1 log=$2 mode=$3 r f alone=() with=() vus=() dus=() dplus=() ratios=() vds=() drops=0
  lab_conf log "$log"
  [ "$HOLD_KNOWN" = 1 ] && lab_conf HoldAnswers "$([ "$mode" = hold ] && echo true || echo false)"
  for ((r = 0; r < ROUNDS; r++)); do
    f=($(cpu_round "$kind" "$log"))
    alone+=("${f[0]}") with+=("${f[1]}") vus+=("${f[2]}") dus+=("${f[3]}") dplus+=("${f[5]}")
    ratios+=("$(ratio "${f[1]}" "${f[0]}")") vds+=("$(ratio "${f[2]}" "${f[3]}")")
    drops=$((drops + ${f[4]:-0}))
  done
  printf '%-6s %-9s %-8s %9.0f %9.0f %5s %8s %8s %5s %6s %8s   %-16s %s\n' "$mode" "$kind" "$log" \
    "$(median "${alone[@]}")" "$(median "${with[@]}")" "$(median "${ratios[@]}")" "$(median "${vus[@]}")" \
    "$(median "${dus[@]}")" "$(median "${vds[@]}")" "$drops" "$(median "${dplus[@]}")" "${ratios[*]}" "${vds[*]}"
}

cpu_table() {
  local modes=() kind log mode
  for mode in $MODES; do
    [ "$mode" = hold ] && [ "$HOLD_KNOWN" != 1 ] && continue
    modes+=("$mode")
  done
  names "$WORK/rep" "$REPEAT" rep.video.test
  names "$WORK/fresh" "$FRESH" fresh.video.test
  cat "$WORK/rep.hosts" "$WORK/fresh.hosts" >"$WORK/cpu.hosts"
  load_hosts "$WORK/cpu.hosts"
  printf '%-6s %-9s %-8s %9s %9s %5s %8s %8s %5s %6s %8s   %-16s %s\n' MODE NAMES LOG ALONE/s VTRD/s RATIO "VTRD us" \
    "DNSM us" V/D DROPS DNSM+V "RATIO EACH" "V/D EACH"
  for mode in "${modes[@]}"; do
    for kind in repeated fresh; do
      for log in $LOGS; do cpu_row "$kind" "$log" "$mode"; done
    done
  done
}

# A second dnsmasq holding COUNT domains as ipset= lines, on a port of its
# own; prints its VmRSS (KiB) once it answers.
dnsmasq_rss() {
  local count=$1 conf=$WORK/mem-dnsmasq.conf pid rss
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "ipset=/d%d.mem.test/Streaming\n", i }' >"$conf"
  "$LAB" exec router dnsmasq --keep-in-foreground --port=5399 --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --user=root --pid-file= --conf-file="$conf" >/dev/null 2>&1 &
  for _ in $(seq 200); do
    "$LAB" exec router dig +short +time=1 +tries=1 -p 5399 @127.0.0.1 ready.mem.test >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 0.5
  pid=$(pgrep -f -- '^dnsmasq .*--port=5399' | head -n1)
  rss=$(pid_rss_kib "$pid")
  kill "$pid" 2>/dev/null; wait 2>/dev/null || true
  echo "$rss"
}

mem_table() {
  local size vrss drss after="-" pid
  lab_conf log file
  [ "$HOLD_KNOWN" = 1 ] && lab_conf HoldAnswers false
  printf '%-8s %10s %10s %6s %16s\n' DOMAINS "VTRD KiB" "DNSM KiB" V/D "VTRD 100k ans"
  for size in 1000 10000 100000; do
    awk -v n="$size" 'BEGIN { for (i = 0; i < n; i++) printf "d%d.mem.test/Streaming\n", i }' >"$WORK/watchlist.txt"
    start_vtrd
    pid=$("$LAB" vtrd-pid)
    sleep 1
    vrss=$(pid_rss_kib "$pid")
    if [ "$size" = 100000 ]; then
      awk 'BEGIN { for (i = 0; i < 100000; i++)
        printf "198.%d.%d.%d d%d.mem.test\n", 18 + int(i / 65536), int(i / 256) % 256, i % 256, i }' >"$WORK/mem.hosts"
      awk 'BEGIN { for (i = 0; i < 100000; i++) printf "d%d.mem.test A\n", i }' >"$WORK/mem.queries"
      load_hosts "$WORK/mem.hosts"
      perf_run "$WORK/mem.queries" >/dev/null
      sleep 1
      after=$(pid_rss_kib "$pid")
    fi
    "$LAB" vtrd-stop TERM >/dev/null
    drss=$(dnsmasq_rss "$size")
    printf '%-8s %10s %10s %6s %16s\n' "$size" "$vrss" "$drss" "$(ratio "$vrss" "$drss")" "$after"
  done
  cp "$REPO/lab/watchlist.txt" "$WORK/"
}

case $TABLES in
  cpu) cpu_table ;;
  mem) mem_table ;;
  *) cpu_table; echo; mem_table ;;
esac
