#!/usr/bin/env bash
# Prints the CPU time that an idle tqh uses: a parent connected through the
# two FIFOs, nothing sent, for 10 seconds (or $1 seconds). A figure, not a
# check: tqh should wait in its run loop and in the parent-link read without
# waking up.
#   tests/host/idle_cpu.sh [SECONDS] [PATH-TO-TQH]
set -euo pipefail
seconds=${1:-10}
tqh=${2:-${TQH_BINARY:-build/plain/host/tqh}}
[ -x "$tqh" ] || { echo "no tqh at $tqh (build first, or pass its path)" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/R" "$dir/W"
# Logging stays off: an empty preferences folder and no marker.
TQ_PREFERENCES_DIR=$dir TQ_INTERNAL_MARKER=$dir/none "$tqh" --pipe "$dir/R" "$dir/W" --target idle-device &
pid=$!
# The parent's open order: R for writing, then W for reading.
exec 3>"$dir/R"
exec 4<"$dir/W"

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

sleep 1  # past start-up
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
echo "idle tqh (pid $pid, $(threads) threads): $(( (after - before) / 1000 )) microseconds of CPU in $seconds s" \
  "($(( after / 1000 )) microseconds since it started)"

exec 3>&-  # the parent closes its end: tqh ends with status 0
status=0
wait "$pid" || status=$?
exec 4<&-
echo "tqh exited with status $status"
