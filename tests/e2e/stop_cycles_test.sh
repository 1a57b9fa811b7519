#!/usr/bin/env bash
# 50 starts, each ended by SIGTERM at a random moment: early in start-up,
# while the router's API answers 500 (start-up waits between its retries),
# while an API exchange stalls, while serving, or while a refresh runs.
# After each stop: exit status 0, and no mark rule, capture rule, ip rule or
# interface-table route of vtrd, and no PID file.
# VTRD_STOP_CYCLES and VTRD_STOP_CYCLES_SEED repeat a run.
source "$(dirname "$0")/lib.sh"

cycles=${VTRD_STOP_CYCLES:-50}
seed=${VTRD_STOP_CYCLES_SEED:-$(date +%s)}
RANDOM=$seed
echo "seed $seed"

lab_setup

# subscribed PID: true once vtrd blocks SIGTERM (its first act in main; the
# signal is read from then on). Before that the PID may still be the
# launcher's shell or the dynamic loader, which SIGTERM ends outright.
subscribed() { grep -q '^SigBlk:.*[4-7c-f]...$' "/proc/$1/status" 2>/dev/null; }

# pause MILLISECONDS
pause() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

for n in $(seq "$cycles"); do
  fault=$((RANDOM % 5))
  case $fault in
    1) lab rci-control fail '{"count": 8, "status": 500}' ;;
    2) lab rci-control stall '{"count": 1, "seconds": 5}' ;;
  esac
  lab vtrd-start "$CONF" || { not_ok "cycle $n: vtrd-start"; continue; }
  pid=$(vtrd_pid) || pid=0
  for _ in $(seq 200); do subscribed "$pid" && break; sleep 0.01; done
  case $fault in
    0) what="early start-up"; pause $((RANDOM % 300)) ;;
    1) what="API answering 500"; pause $((RANDOM % 3500)) ;;
    2) what="API stalling"; pause $((RANDOM % 1500)) ;;
    3) what="serving"
       lab wait-log "[INFO] NFLOG monitoring started" 20 >/dev/null
       pause $((RANDOM % 500)) ;;
    4) what="refresh"
       lab wait-log "[INFO] NFLOG monitoring started" 20 >/dev/null
       kill -USR1 "$pid"
       pause $((RANDOM % 400)) ;;
  esac
  status=$(stop_vtrd)
  lab rci-control reset >/dev/null || true
  left=$(vtrd_leftovers)
  if [ "$status" = 0 ] && [ -z "$left" ] && [ ! -e "$STATE/run/vtrd.pid" ]; then
    ok "cycle $n ($what): status 0, nothing left"
  else
    not_ok "cycle $n ($what): status $status, PID file $(ls "$STATE/run/vtrd.pid" 2>/dev/null || echo gone), left: $left"
    tail -n 25 "$STATE/vtrd.log" | sed 's/^/    /'
  fi
done
