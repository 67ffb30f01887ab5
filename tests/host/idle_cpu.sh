#!/usr/bin/env bash
# Prints the CPU time and the resident memory of an idle tqh: linked to a
# device that tqh-devsim plays, a parent connected through the two FIFOs,
# nothing sent, for 10 seconds (or $1 seconds). A figure, not a check: tqh
# should wait in its run loops and in its reads without waking up.
#   tests/host/idle_cpu.sh [SECONDS] [PATH-TO-TQH]
# tqh-devsim is taken from the same build tree as tqh.
set -euo pipefail
seconds=${1:-10}
tqh=${2:-${TQH_BINARY:-build/plain/host/tqh}}
devsim=$(dirname "$tqh")/../tools/tqh-devsim/tqh-devsim
[ -x "$tqh" ] || { echo "no tqh at $tqh (build first, or pass its path)" >&2; exit 2; }
[ -x "$devsim" ] || { echo "no tqh-devsim at $devsim (build it in the same tree)" >&2; exit 2; }

dir=$(mktemp -d)
pid=""
devsim_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  if [ -n "$devsim_pid" ]; then
    kill -TERM "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

export KESTRANE_SOCKET=$dir/broker.sock
"$devsim" --socket "$KESTRANE_SOCKET" --device idle-device >"$dir/devsim.out" 2>/dev/null &
devsim_pid=$!
for _ in $(seq 100); do
  grep -qx ready "$dir/devsim.out" 2>/dev/null && break
  sleep 0.05
done
grep -qx ready "$dir/devsim.out" || { echo "tqh-devsim did not start" >&2; exit 1; }

mkfifo "$dir/R" "$dir/W"
# Logging stays off: an empty preferences folder and no marker.
TQ_PREFERENCES_DIR=$dir TQ_INTERNAL_MARKER=$dir/none "$tqh" --pipe "$dir/R" "$dir/W" \
  --target idle-device --library idle-library &
pid=$!
# The parent's open order: R for writing, then W for reading.
exec 3>"$dir/R"
exec 4<"$dir/W"
"$devsim" ctl --socket "$KESTRANE_SOCKET" wait-service idle-device 10 >/dev/null

# CPU time of every thread of the process, in nanoseconds.
cpu_ns() {
  local total=0 t run
  for t in /proc/"$pid"/task/*/schedstat; do
    read -r run _ <"$t" || continue
    total=$((total + run))
  done
  echo "$total"
}
threads() { ls /proc/"$pid"/task | wc -l; }
resident_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$pid"/status; }

sleep 1  # past start-up
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
echo "idle linked tqh (pid $pid, $(threads) threads): $(( (after - before) / 1000 )) microseconds of CPU in" \
  "$seconds s ($(( after / 1000 )) microseconds since it started); resident memory $(resident_kib) KiB"

exec 3>&-  # the parent closes its end: tqh ends with status 0
status=0
wait "$pid" || status=$?
pid=""
exec 4<&-
echo "tqh exited with status $status"
