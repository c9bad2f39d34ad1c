#!/usr/bin/env bash
# Makes the real host programs available to the real-host test stages and
# says where they are. Source it from a stage:
#
#   . tests/hosts/real_hosts.sh
#
# It sets:
#   KALVO_LINUX_HOSTS  folder with one prefix per Linux host (vapoursynth-R65,
#                      vapoursynth-R77, avisynthplus-3.7.5), or empty
#   KALVO_WIN_HOSTS    folder with out/{avs,vs65,vs77}/ of the Windows hosts
#                      (built with mingw-w64, run under wine64), or empty
#   KALVO_HOSTS_SRC    the folder of the hosts' sources, absolute
# and the function kalvo_left_out WHAT, which says that WHAT is left out
# for want of the host sources and how to include it (and notes it in the
# file $KALVO_LEFT_OUT, when set, for the closing lines of tests/run_all.sh).
#
# The hosts are built from their release sources (the archives and the
# build-*.sh scripts) in the folder KALVO_HOST_SOURCES names, by default
# ../shared/hosts beside the source folder, and kept under build-ci/ between
# runs (the Linux build skips complete prefixes, the Windows build is redone
# only when its sources change). Without it (a user's clone) there are no
# built hosts, and a stage falls back to host development files that
# pkg-config finds, or leaves its host part out and says so. A folder named
# in KALVO_HOST_SOURCES that holds no host sources is an error.
# Set KALVO_NO_WIN_HOSTS=1 to leave out the Windows hosts.

KALVO_HOSTS_SRC="${KALVO_HOST_SOURCES:-$(cd .. && pwd)/shared/hosts}"
case "$KALVO_HOSTS_SRC" in /*) ;; *) KALVO_HOSTS_SRC="$(pwd)/$KALVO_HOSTS_SRC" ;; esac
kalvo_left_out() {  # what is left out
  echo "left out: $1 (no host sources in $KALVO_HOSTS_SRC: to include it, set KALVO_HOST_SOURCES to the folder of the hosts' archives and build-hosts.sh)"
  if [ -n "${KALVO_LEFT_OUT:-}" ]; then echo "$(basename "$0"): $1" >>"$KALVO_LEFT_OUT"; fi
}
KALVO_LINUX_HOSTS=""
KALVO_WIN_HOSTS=""
if [ -n "${KALVO_HOST_SOURCES:-}" ] && [ ! -f "$KALVO_HOSTS_SRC/build-hosts.sh" ]; then
  echo "KALVO_HOST_SOURCES=$KALVO_HOST_SOURCES: no build-hosts.sh there, no host sources"
  return 1 2>/dev/null || exit 1
fi
kalvo_hosts_src="$KALVO_HOSTS_SRC"
if [ -f "$kalvo_hosts_src/build-hosts.sh" ]; then
  mkdir -p build-ci
  (
    # One build at a time, whichever stage asks first.
    exec 9>build-ci/.real-hosts.lock
    flock 9
    if ! bash "$kalvo_hosts_src/build-hosts.sh" build-ci/hosts > build-ci/hosts.log 2>&1; then
      echo "building the Linux hosts failed:"; tail -30 build-ci/hosts.log; exit 1
    fi
    if [ "${KALVO_NO_WIN_HOSTS:-0}" != 1 ] && [ -f "$kalvo_hosts_src/build-win-hosts.sh" ]; then
      stamp=$(cat "$kalvo_hosts_src/build-win-hosts.sh" "$kalvo_hosts_src"/*.tar.gz | sha256sum | cut -d' ' -f1)
      if [ "$(cat build-ci/winhosts/.kalvo-stamp 2>/dev/null)" != "$stamp" ]; then
        rm -f build-ci/winhosts/.kalvo-stamp
        if ! bash "$kalvo_hosts_src/build-win-hosts.sh" build-ci/winhosts > build-ci/winhosts.log 2>&1; then
          echo "building the Windows hosts failed:"; tail -30 build-ci/winhosts.log; exit 1
        fi
        echo "$stamp" > build-ci/winhosts/.kalvo-stamp
      fi
    fi
  ) || return 1 2>/dev/null || exit 1
  KALVO_LINUX_HOSTS="$(pwd)/build-ci/hosts"
  if [ -f build-ci/winhosts/.kalvo-stamp ]; then
    KALVO_WIN_HOSTS="$(pwd)/build-ci/winhosts"
  fi
fi
export KALVO_LINUX_HOSTS KALVO_WIN_HOSTS KALVO_HOSTS_SRC
