#!/usr/bin/env bash
# configure_dir (scripts/lib/common.sh), as the scripts use it on a build
# folder that already exists: the same options configure nothing again, a
# changed or a dropped option reaches the cache, and a failed configuration
# is not taken for a done one. Runs the real cmake on a tiny project in a
# temporary folder, removed at the end, also on failure.
#   configure_dir_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tqh-configure-dir-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$source_dir/scripts/lib/common.sh"

cd "$work"
cat >CMakeLists.txt <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES NONE)
set(probe_options "${TQ_PROBE}${TQ_OTHER}")
if(TQ_PROBE_FAIL)
  message(FATAL_ERROR "asked to fail")
endif()
PROJECT

# cached NAME : the value of NAME in the build folder's cache, or "unset".
cached() {
  local line
  line=$(grep -E "^$1:[A-Z]+=" b/CMakeCache.txt || true)
  if [ -z "$line" ]; then echo unset; else echo "${line#*=}"; fi
}

out=$(configure_dir b -DTQ_PROBE=one)
[ "$out" = "== configuring b" ] || fail "first configuration printed '$out'"
[ "$(cached TQ_PROBE)" = one ] || fail "TQ_PROBE is $(cached TQ_PROBE) after the first configuration"

out=$(configure_dir b -DTQ_PROBE=one)
[ -z "$out" ] || fail "the same options configured again: '$out'"

out=$(configure_dir b -DTQ_PROBE=two)
[ "$out" = "== configuring b again: its options changed" ] || fail "a changed option printed '$out'"
[ "$(cached TQ_PROBE)" = two ] || fail "a changed option left TQ_PROBE at $(cached TQ_PROBE)"

# A dropped option does not linger from the earlier cache.
configure_dir b -DTQ_OTHER=x >/dev/null
[ "$(cached TQ_PROBE)" = unset ] || fail "a dropped option stayed in the cache as $(cached TQ_PROBE)"
[ "$(cached TQ_OTHER)" = x ] || fail "TQ_OTHER is $(cached TQ_OTHER)"

# A failed configuration reports failure where set -e does not apply (the
# form scripts/fuzz uses), and the next call tries again.
if configure_dir b -DTQ_PROBE_FAIL=ON >/dev/null 2>&1; then
  fail "a failing configuration returned success"
fi
out=$(configure_dir b -DTQ_PROBE_FAIL=ON 2>/dev/null) && fail "the second failing configuration returned success"
[ "$out" = "== configuring b again: its options changed" ] ||
  fail "after a failed configuration the same options were taken as done: '$out'"
out=$(configure_dir b -DTQ_PROBE=three)
[ "$(cached TQ_PROBE)" = three ] || fail "after a failure TQ_PROBE is $(cached TQ_PROBE)"
echo "configure_dir_test: ok"
