# Shared by the scripts: installing what is missing and configuring builds.
# Sourced with the repository's root as the working folder.

# Debian packages the build, the tests and the tools need.
# help2man makes the manual pages from the programs' --help; lintian checks
# the Debian packages (scripts/package, the install test); clang-format-14 is
# the formatter whose style the tree keeps (scripts/format).
TQ_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev python3 pkg-config libplist-dev libxml2-dev dpkg-dev nodejs chromium
  help2man lintian clang-format-14)

ensure_packages() {
  local missing=()
  local p
  for p in "${TQ_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# ensure_node_packages BUILD_DIR: the npm packages of the browser test
# (tests/browser/package.json, pinned by its package-lock.json) into
# BUILD_DIR/npm; npm itself from Debian when the machine has none (a nodejs
# of its own may bring it).
ensure_node_packages() {
  if ! command -v npm >/dev/null 2>&1; then
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    echo "installing: npm"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq npm >/dev/null
  fi
  tests/browser/install-packages "$1/npm"
}

# Parallel compile jobs: $TQ_JOBS, else every core.
build_jobs() { echo "${TQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# build_targets DIR [TARGET...] : builds the targets named (every target
# without names) in the configured DIR, showing progress: on a terminal
# ninja's own status line, elsewhere a count at each tenth of the steps.
# Compiler messages and errors pass through; fails on a build error.
build_targets() {
  local dir=$1
  shift
  local what="everything"
  [ $# -eq 0 ] || what="$*"
  echo "== building $what in $dir"
  local args=(--build "$dir" -j "$(build_jobs)")
  [ $# -eq 0 ] || args+=(--target "$@")
  if [ -t 1 ]; then
    cmake "${args[@]}"
    return
  fi
  cmake "${args[@]}" 2>&1 | awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), n, "/")
      step = int(10 * n[1] / n[2])
      if (step > shown) { shown = step; printf "   %d/%d steps\n", n[1], n[2]; fflush() }
      next
    }
    { print; fflush() }'
  return "${PIPESTATUS[0]}"
}

# configure_dir DIR CMAKE_OPTION... : configures DIR with the options given
# when it has not been configured yet or was configured with other options
# (kept in DIR/tq-configure-options): a changed option, compiler or build
# type reaches the build folder, from a fresh cache so that nothing of the
# earlier configuration stays behind. Unchanged options cost nothing.
configure_dir() {
  local dir=$1
  shift
  local stamp="$dir/tq-configure-options"
  local wanted
  wanted=$(printf '%s\n' "$@")
  if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    return 0
  fi
  local fresh=()
  if [ -f "$dir/CMakeCache.txt" ]; then
    echo "== configuring $dir again: its options changed"
    fresh=(--fresh)
  else
    echo "== configuring $dir"
  fi
  rm -f "$stamp"
  # Callers may test the result (if ! configure_build ...), where set -e
  # does not stop at a failed command: a failed configuration must not be
  # recorded as done.
  cmake "${fresh[@]}" -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  printf '%s\n' "$wanted" >"$stamp"
}

# configure_build DIR COMPILER SANITIZERS FUZZ [TARGET...] : configures DIR
# (again when its options changed, see configure_dir), then builds the
# targets named, or everything. Without sanitizers it is the README's
# Release build with warnings as errors, so that the tests run on what
# ships; sanitizer builds keep line tables for their reports.
configure_build() {
  local dir=$1 cxx=$2 san=$3 fuzz=$4
  shift 4
  local cc=gcc
  [ "$cxx" = clang++ ] && cc=clang
  local tests=ON
  [ "$fuzz" = ON ] && tests=OFF
  local options=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTQ_WERROR=ON
    -DTQ_SANITIZE="$san" -DTQ_FUZZ="$fuzz" -DTQ_TESTS="$tests")
  if [ -z "$san" ]; then
    options+=(-DCMAKE_BUILD_TYPE=Release)
  else
    # Line tables are all that sanitizer reports and debuggers of a test
    # run need; full debug info would double the build time on a small
    # machine.
    local flags="-O1 -g1 -fno-omit-frame-pointer"
    options+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags"
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags")
  fi
  configure_dir "$dir" "${options[@]}" || return 1
  build_targets "$dir" "$@"
}

# The Python that has plistlib (the interop tests and benchmarks compare
# against it).
python_bin() { command -v python3 || echo /usr/bin/python3; }

# script_help SCRIPT: prints the opening comment of SCRIPT (the lines after
# "#!" up to the first that is not a comment), without the "# ".
script_help() { sed -n '2,/^[^#]/p' "$1" | sed '$d' | sed -E 's/^# ?//'; }

# script_wants_help SCRIPT ARGS...: when one of ARGS is -h or --help, prints
# the help and ends the script with status 0, before it builds or runs
# anything.
script_wants_help() {
  local script=$1 arg
  shift
  for arg in "$@"; do
    case "$arg" in
      -h | --help) script_help "$script"; exit 0 ;;
    esac
  done
}

# usage_error SCRIPT TEXT: one line on standard error naming what is wrong,
# with the hint; ends the script with status 2.
usage_error() {
  echo "$1: $2 (try '$1 --help')" >&2
  exit 2
}
