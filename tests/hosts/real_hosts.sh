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
#
# The hosts are built from the release sources in ../shared/hosts when that
# folder is there (kept under build-ci/ between runs: the Linux build skips
# complete prefixes, the Windows build is redone only when its sources
# change). Without it (a user's clone) there are no built hosts, and a stage
# falls back to host development files that pkg-config finds, or skips.
# Set KALVO_NO_WIN_HOSTS=1 to leave out the Windows hosts.

kalvo_hosts_src="$(pwd)/../shared/hosts"
KALVO_LINUX_HOSTS=""
KALVO_WIN_HOSTS=""
if [ -x "$kalvo_hosts_src/build-hosts.sh" ] || [ -f "$kalvo_hosts_src/build-hosts.sh" ]; then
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
export KALVO_LINUX_HOSTS KALVO_WIN_HOSTS
