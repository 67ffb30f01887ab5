#!/usr/bin/env bash
# The install and the Debian package, as a user meets them; run by ctest
# (label "install") in the plain build.
#   install_test.sh install|package|subproject BUILD_DIR SOURCE_DIR CMAKE CPACK CXX VERSION
# install:    `cmake --install` into a temporary prefix; a fresh CMake project
#             (tests/install/consumer) finds the package there and builds a
#             tiny parent, pkg-config builds the same source; both run the
#             installed tqh; the installed tools run, each with its manual
#             page, and the installed tqh-parent finds the tqh beside it;
#             every installed header compiles in a parent built with
#             -DRELEASE and with annotation macros of its own by the short
#             names.
# package:    cpack makes the two .deb files (tqh, tqh-dev) in a temporary
#             folder; their fields are checked, lintian finds no error and no
#             warning in them, they are unpacked with dpkg-deb -x (no root
#             needed), the tools run from there as above, and the tiny parent
#             is built with pkg-config (from the multiarch folder) against
#             the unpacked tree and runs the unpacked tqh.
# subproject: a project that adds the tree with add_subdirectory gets the
#             TQH:: targets and no tests, benchmarks or install rules (no
#             GoogleTest); the probe built from them runs this build's tqh.
# Every folder it makes is removed at the end, also on failure.
set -euo pipefail
mode=$1 build=$2 source=$3 cmake=$4 cpack=$5 cxx=$6 version=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/tqh-install-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# tqh finds no broker and logs nothing: the probe needs only its parent link.
export KESTRANE_SOCKET=$work/no-broker.sock
export TQ_PREFERENCES_DIR=$work/prefs
export TQ_INTERNAL_MARKER=$work/no-marker
export TQ_SYSLOG_SOCKET=$work/no-syslog
mkdir -p "$TQ_PREFERENCES_DIR"
probe_source=$source/tests/install/consumer/tqh_install_probe.cpp

# pkg_config_probe ROOT OUT : builds the probe with pkg-config from the .pc
# files under ROOT (searched, so that any libdir layout is found).
pkg_config_probe() {
  local root=$1 out=$2 pcdir
  pcdir=$(dirname "$(find "$root" -name tqh.pc -path '*/pkgconfig/*' | head -n 1)")
  [ -f "$pcdir/tqh-plistjson.pc" ] || fail "no tqh.pc and tqh-plistjson.pc under $root"
  [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion tqh)" = "$version" ] ||
    fail "pkg-config says tqh is $(PKG_CONFIG_PATH=$pcdir pkg-config --modversion tqh), not $version"
  # shellcheck disable=SC2046 # the flags are words
  "$cxx" -std=c++20 -o "$out" "$probe_source" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs tqh-plistjson tqh) ||
    fail "the probe did not build with pkg-config from $pcdir"
}

# macro_clash_probe PREFIX : a parent that defines RELEASE on its command
# line and has thread-safety macros of its own by the short names (GUARDED_BY,
# REQUIRES, ...) includes every header installed under PREFIX; the build must
# pass with warnings as errors and leave the parent's macros as it made them.
macro_clash_probe() {
  local include=$1/include/tqh header
  local src=$work/macro-clash.cpp
  {
    echo '#define GUARDED_BY(x) 41'
    echo '#define REQUIRES(...) 42'
    echo '#define EXCLUDES(...) 43'
    echo '#define ACQUIRE(...) 44'
    echo '#define CAPABILITY(x) 45'
    echo '#define LOCKABLE 46'
    echo '#define SCOPED_LOCKABLE 47'
    while IFS= read -r header; do
      echo "#include \"${header#"$include"/}\""
    done < <(find "$include" -name '*.h' | sort)
    echo 'static_assert(RELEASE == 1 && GUARDED_BY(m) == 41 && REQUIRES(m) == 42 && EXCLUDES(m) == 43);'
    echo 'static_assert(ACQUIRE() == 44 && CAPABILITY("x") == 45 && LOCKABLE == 46 && SCOPED_LOCKABLE == 47);'
    echo 'int main() { return 0; }'
  } >"$src"
  grep -q 'platform/runtime/Mutex.h' "$src" || fail "platform/runtime/Mutex.h is not installed"
  "$cxx" -std=c++20 -DRELEASE -Wall -Werror -fsyntax-only -I"$include" "$src" >"$work/macro-clash.log" 2>&1 ||
    { cat "$work/macro-clash.log" >&2; fail "an installed header clashes with a parent's own RELEASE or annotation macros"; }
}

# components_probe PREFIX : find_package(TQH) against PREFIX names a
# required component it does not have, and finds those it has.
components_probe() {
  local prefix=$1 dir=$work/components
  mkdir -p "$dir"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(components LANGUAGES CXX)' \
    'find_package(TQH CONFIG REQUIRED COMPONENTS ${WANTED})' >"$dir/CMakeLists.txt"
  local out
  if out=$("$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" "-DWANTED=plist;frobnicate" 2>&1); then
    fail "find_package(TQH COMPONENTS plist frobnicate) succeeded"
  fi
  grep -q "TQH has no component frobnicate; its component is plistjson" <<<"$out" ||
    fail "find_package(TQH COMPONENTS frobnicate) did not name it: $out"
  rm -rf "$dir/build"
  "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" "-DWANTED=plistjson;processlink_parent" \
    >"$dir/found.log" 2>&1 || { cat "$dir/found.log" >&2; fail "find_package(TQH COMPONENTS plistjson processlink_parent)"; }
}

# check_tools BINDIR : the installed programs are there with their manual
# pages (in ../share/man/man1), tqh-plist works, and tqh-parent, told
# nothing of where tqh is, runs the tqh beside it (with no device broker
# tqh keeps the message; the end of input ends both with status 0).
check_tools() {
  local bin=$1 p
  for p in tqh tqh-parent tqh-devsim tqh-plist tqh-trace; do
    [ -x "$bin/$p" ] || fail "$bin/$p is missing"
    local page=$bin/../share/man/man1/$p.1.gz
    [ -f "$page" ] || fail "no manual page $page"
    # Read whole first: grep -q on a pipe would end gzip early (pipefail).
    local text
    text=$(gzip -dc "$page") || fail "$page is not gzip"
    grep -q "^\.SH NAME" <<<"$text" || fail "$page has no NAME section"
  done
  local parent_err
  parent_err=$(echo '{"Session": 1, "Command": "Sync"}' |
    env -u TQH_BINARY "$bin/tqh-parent" --target no-such-device 2>&1 >/dev/null) ||
    fail "the installed tqh-parent did not run the tqh beside it: $parent_err"
  grep -q "tqh exited with status 0" <<<"$parent_err" || fail "tqh-parent said: $parent_err"
  local json
  json=$(echo '{"Command": "Hello", "Session": 2}' | "$bin/tqh-plist" bplist | "$bin/tqh-plist" json)
  [ "$(tr -d ' \n' <<<"$json")" = '{"Command":"Hello","Session":2}' ] ||
    fail "tqh-plist bplist | tqh-plist json gave $json"
  # The programs print the package's version once they know --version.
  local out status=0
  out=$("$bin/tqh" --version 2>&1) || status=$?
  if [ "$status" = 0 ]; then
    grep -qF "$version" <<<"$out" || fail "tqh --version printed '$out', not $version"
  else
    echo "note: this tqh has no --version yet ($out)"
  fi
}

case $mode in
  install)
    prefix=$work/prefix
    "$cmake" --install "$build" --prefix "$prefix" >/dev/null
    check_tools "$prefix/bin"
    [ -f "$prefix/include/tqh/platform/plist/PlistValue.h" ] || fail "no installed platform/plist/PlistValue.h"
    [ ! -e "$prefix/include/tqh/platform/plist/PlistNodeAccess.h" ] || fail "the plist library's own header is installed"
    [ "$(ls "$prefix/include")" = tqh ] || fail "the install puts more than tqh/ into include/"

    "$cmake" -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 ||
      { cat "$work/consumer.log" >&2; fail "find_package(TQH) against $prefix"; }
    "$cmake" --build "$work/consumer" -j 4 >>"$work/consumer.log" 2>&1 ||
      { cat "$work/consumer.log" >&2; fail "the probe did not build against the CMake package"; }
    grep -q "^TQH_DIR:PATH=$prefix/" "$work/consumer/CMakeCache.txt" ||
      fail "find_package found TQH elsewhere than in $prefix"
    "$work/consumer/tqh_install_probe" "$prefix/bin/tqh" "$version"

    pkg_config_probe "$prefix" "$work/pc-probe"
    "$work/pc-probe" "$prefix/bin/tqh" "$version"
    macro_clash_probe "$prefix"
    components_probe "$prefix"
    ;;
  package)
    "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
    runtime=$(find "$work/pkg" -maxdepth 1 -name "tqh_${version}_*.deb")
    dev=$(find "$work/pkg" -maxdepth 1 -name "tqh-dev_${version}_*.deb")
    [ -f "$runtime" ] && [ -f "$dev" ] || fail "cpack made $(ls "$work/pkg"), not tqh and tqh-dev"
    # Listed once into files: grep -q on a pipe would end dpkg-deb early.
    dpkg-deb -c "$runtime" >"$work/runtime.list"
    dpkg-deb -c "$dev" >"$work/dev.list"
    for kind in runtime dev; do
      deb=${!kind}
      [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
      grep -qE " \./usr/share/doc/$(dpkg-deb -f "$deb" Package)/copyright$" "$work/$kind.list" ||
        fail "$deb has no copyright file"
    done
    [ "$(dpkg-deb -f "$runtime" Package)" = tqh ] || fail "package name $(dpkg-deb -f "$runtime" Package)"
    [ "$(dpkg-deb -f "$dev" Package)" = tqh-dev ] || fail "package name $(dpkg-deb -f "$dev" Package)"
    depends=$(dpkg-deb -f "$runtime" Depends)
    for d in libc6 libstdc++6; do
      grep -q "\b$d\b" <<<"$depends" || fail "Depends ($depends) lacks $d"
    done
    # The daemon and tools apart from what programs build against.
    ! grep -qE '\.(h|a|pc)$' "$work/runtime.list" || fail "the tqh package holds headers or libraries"
    ! grep -q '/usr/bin/' "$work/dev.list" || fail "the tqh-dev package holds programs"
    command -v lintian >/dev/null || fail "lintian is not installed (scripts/test installs it)"
    lintian --fail-on error,warning "$runtime" "$dev" >"$work/lintian.log" 2>&1 ||
      { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }
    dpkg-deb -x "$runtime" "$work/root"
    dpkg-deb -x "$dev" "$work/root"
    check_tools "$work/root/usr/bin"
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    for f in cmake/TQH/TQHConfig.cmake pkgconfig/tqh.pc pkgconfig/tqh-plistjson.pc; do
      [ -f "$work/root/usr/lib/$multiarch/$f" ] || fail "the package has no usr/lib/$multiarch/$f"
    done
    pkg_config_probe "$work/root" "$work/pc-probe"
    "$work/pc-probe" "$work/root/usr/bin/tqh" "$version"
    ;;
  subproject)
    mkdir -p "$work/outer"
    cat >"$work/outer/CMakeLists.txt" <<OUTER
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX)
add_subdirectory("$source" tqh)
add_executable(tqh_install_probe "$probe_source")
target_link_libraries(tqh_install_probe PRIVATE TQH::processlink_parent TQH::plistjson TQH::runtime)
OUTER
    "$cmake" -S "$work/outer" -B "$work/outer/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      >"$work/outer.log" 2>&1 || { cat "$work/outer.log" >&2; fail "configuring a project that adds the tree"; }
    for option in TQ_TESTS TQ_BENCH TQ_INSTALL; do
      grep -qE "^$option:BOOL=(OFF|FALSE)$" "$work/outer/build/CMakeCache.txt" ||
        fail "$option is not OFF in a subproject"
    done
    ! grep -q '^GTest_DIR' "$work/outer/build/CMakeCache.txt" || fail "a subproject looked for GoogleTest"
    "$cmake" --build "$work/outer/build" -j 4 --target tqh_install_probe >>"$work/outer.log" 2>&1 ||
      { cat "$work/outer.log" >&2; fail "building the probe against the tree as a subproject"; }
    "$work/outer/build/tqh_install_probe" "$build/host/tqh" "$version"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "install_test $mode: ok"
