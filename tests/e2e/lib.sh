# Shared part of the end-to-end tests: the lab of scripts/lab.sh, vtrd
# started inside its router, and small assertions. Sourced by *_test.sh,
# which run inside the private namespace of tests/support/in-netns.sh.
# shellcheck shell=bash
set -uo pipefail

REPO=${VTRD_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
LAB="$REPO/scripts/lab.sh"
export VTRD_LAB_STATE=${VTRD_LAB_STATE:-/run/vtrd-lab}
STATE=$VTRD_LAB_STATE

if [ "${VTRD_IN_NETNS:-}" != "1" ]; then
  echo "e2e: run through tests/support/in-netns.sh (private namespaces only)" >&2
  exit 1
fi

PASSED=0
FAILED=0
ok() { PASSED=$((PASSED + 1)); echo "ok: $*"; }
not_ok() { FAILED=$((FAILED + 1)); echo "FAILED: $*"; }
# expect DESCRIPTION COMMAND...: the command must succeed
expect() { if "${@:2}"; then ok "$1"; else not_ok "$1"; fi; }
# expect_eq DESCRIPTION WANT GOT
expect_eq() {
  if [ "$2" = "$3" ]; then ok "$1 ($3)"; else not_ok "$1: want '$2', got '$3'"; fi
}

# expect_same DESCRIPTION WANT GOT: for long texts; shows the difference only
expect_same() {
  if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1:"; diff <(echo "$2") <(echo "$3") | sed 's/^/    /'; fi
}

finish() {
  local rc=$?
  if [ "$FAILED" -gt 0 ] && [ -s "$STATE/vtrd.log" ]; then
    echo "---- vtrd log (last ${VTRD_E2E_LOG_LINES:-80} lines)"
    tail -n "${VTRD_E2E_LOG_LINES:-80}" "$STATE/vtrd.log"
  fi
  "$LAB" down >/dev/null 2>&1 || true
  rm -rf "${CONF:-/nonexistent}"
  echo "$PASSED passed, $FAILED failed"
  if [ "$FAILED" -gt 0 ] || [ "$rc" -ne 0 ]; then exit 1; fi
  exit 0
}
trap finish EXIT

lab() { "$LAB" "$@"; }
router() { "$LAB" exec router "$@"; }

# Bring the lab up and prepare a config directory from lab/ in $CONF.
lab_setup() {
  lab up >/dev/null || { not_ok "lab up"; exit 1; }
  CONF=$(mktemp -d /run/vtrd-e2e.XXXXXX)
  cp "$REPO/lab/vtrd.conf" "$REPO/lab/watchlist.txt" "$REPO/lab/cidr.txt" "$CONF/"
}

# set_conf KEY VALUE: replace (or add) a key of $CONF/vtrd.conf
set_conf() {
  if grep -q "^$1=" "$CONF/vtrd.conf"; then
    sed -i "s|^$1=.*|$1=$2|" "$CONF/vtrd.conf"
  else
    echo "$1=$2" >>"$CONF/vtrd.conf"
  fi
}

# start_vtrd: start vtrd with $CONF and wait until it listens for DNS answers.
start_vtrd() {
  lab vtrd-start "$CONF" || return 1
  if ! lab wait-log "monitoring started on all interfaces" 40; then
    echo "vtrd did not come up, exit status $(lab vtrd-status 0)"
    return 1
  fi
  # The subscription is made right after that line.
  sleep 0.3
}

# stop_vtrd: SIGTERM; prints the exit status.
stop_vtrd() { lab vtrd-stop TERM; }

vtrd_pid() { lab vtrd-pid; }
log_count() { grep -cF -- "$1" "$STATE/vtrd.log" 2>/dev/null || true; }

# The rules and routes vtrd can own, in a stable text: mangle tables of both
# families, ip rules of both families, and routes of the tables 300-399.
kernel_rules() {
  router iptables -t mangle -S
  router ip6tables -t mangle -S
  router ip rule show
  router ip -6 rule show
  router ip route show table all | grep -E 'table 3[0-9][0-9]( |$)' || true
  router ip -6 route show table all | grep -E 'table 3[0-9][0-9]( |$)' || true
}

# vtrd_leftovers: prints every rule or route of vtrd still in the router.
vtrd_leftovers() {
  {
    router iptables -t mangle -S
    router ip6tables -t mangle -S
  } | grep -E -- '--match-set|--nflog-group 100|--queue-num 100|--queue-balance 100:'
  { router ip rule show; router ip -6 rule show; } | grep -E 'lookup 30[0-9]|fwmark 0x300[0-9]'
  { router ip route show table 301; router ip -6 route show table 301; } 2>/dev/null
  return 0
}

# road NAME TYPE: resolve NAME from the client, connect to its first answer;
# prints "ADDRESS SETS UPLINK".
road() {
  local addr
  addr=$(lab resolve "$1" "$2" | head -n1)
  [ -n "$addr" ] || { echo "- - no-answer"; return; }
  local up
  up=$(lab connect "$addr")
  echo "$addr $(lab set-of "$addr") $up"
}
