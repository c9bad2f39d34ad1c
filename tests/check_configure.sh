#!/usr/bin/env bash
# The configure step on a machine without GoogleTest (find_package(GTest)
# made to fail): by default it succeeds, leaves the tests out and names the
# package to install; with -DKALVO_BUILD_TESTS=ON it stops with a message.
# Without help2man it leaves the manual pages out and says so.
#   check_configure.sh CMAKE SOURCE_DIR WORK_DIR
set -uo pipefail
cmake=$1 src=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
status=0
configure() {  # folder, options...
  local dir=$1; shift
  "$cmake" -S "$src" -B "$work/$dir" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DKALVO_BUILD_BENCH=OFF "$@" \
    >"$work/$dir.log" 2>&1
}
if configure default && grep -qF "kalvo tests: not built, GoogleTest not found (on Debian: apt-get install libgtest-dev)" \
     "$work/default.log" && [ ! -d "$work/default/tests" ]; then
  echo "ok: without GoogleTest the default configure succeeds and leaves the tests out"
else
  cat "$work/default.log"; echo "FAILED: the default configure without GoogleTest"; status=1
fi
if ! configure on -DKALVO_BUILD_TESTS=ON && grep -q "KALVO_BUILD_TESTS=ON, but GoogleTest was not found" "$work/on.log" &&
   grep -q "libgtest-dev" "$work/on.log"; then
  echo "ok: KALVO_BUILD_TESTS=ON without GoogleTest stops with a message naming libgtest-dev"
else
  cat "$work/on.log"; echo "FAILED: KALVO_BUILD_TESTS=ON without GoogleTest"; status=1
fi
# Without help2man the manual pages are left out, and the configure says so.
if configure noman -DKALVO_BUILD_TESTS=OFF -DKALVO_HELP2MAN="$work/no-help2man" &&
   grep -qF "kalvo man pages: left out, help2man not found (on Debian: apt-get install help2man)" "$work/noman.log"; then
  echo "ok: without help2man the configure succeeds and says the man pages are left out"
else
  cat "$work/noman.log"; echo "FAILED: the configure without help2man"; status=1
fi
rm -rf "$work"
exit $status
