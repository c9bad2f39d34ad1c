#!/usr/bin/env bash
# Makes the real host programs available to the real-host test stages and
# says where they are. Source it from a stage:
#
#   . tests/hosts/real_hosts.sh
#
# It sets:
#   KALVO_LINUX_HOSTS  folder with one prefix per Linux host (vapoursynth-R65,
#                      vapoursynth-R77, avisynthplus-3.7.5), or empty
#   KALVO_WIN_HOSTS    the same for the Windows hosts (built with mingw-w64,
#                      the DLLs in bin/ of each prefix, run under wine64), or
#                      empty
#   KALVO_HOSTS_SRC    the folder of the hosts' release archives, absolute
#   kalvo_linux_hosts  the hosts whose archives are there
# and the functions kalvo_build_hosts (below, for the aarch64 hosts of
# 55-arm64.sh) and kalvo_left_out WHAT, which says that WHAT is left out for
# want of the host archives and how to include it (and notes it in the file
# $KALVO_LEFT_OUT, when set, for the closing lines of tests/run_all.sh).
#
# The hosts are built by tests/hosts/build-hosts.sh from the hosts' release
# archives (tests/hosts/host_sources.sh: names, layouts and the checksums of
# tests/hosts/sources.sha256) in the folder KALVO_HOST_SOURCES names, by
# default ../shared/hosts beside the source folder, one prefix per host
# under build-ci/hosts (build-ci/winhosts for Windows), and kept there
# between runs: a prefix built from the same archives with the same recipe
# is reused. A host whose archive is missing is left out, and its prefixes
# removed; an archive of a listed name with another checksum fails
# the stage, by name. Without any archive (a user's clone) there are no
# built hosts, and a stage falls back to host development files that
# pkg-config finds, or leaves its host part out and says so. A folder named
# in KALVO_HOST_SOURCES that holds no host archive is an error.
# Set KALVO_NO_WIN_HOSTS=1 to leave out the Windows hosts.

KALVO_HOSTS_SRC="${KALVO_HOST_SOURCES:-$(cd .. && pwd)/shared/hosts}"
case "$KALVO_HOSTS_SRC" in /*) ;; *) KALVO_HOSTS_SRC="$(pwd)/$KALVO_HOSTS_SRC" ;; esac
kalvo_left_out() {  # what is left out
  echo "left out: $1 (no host archives in $KALVO_HOSTS_SRC: to include it, set KALVO_HOST_SOURCES to the folder of the hosts' release archives, docs/building.md)"
  if [ -n "${KALVO_LEFT_OUT:-}" ]; then echo "$(basename "$0"): $1" >>"$KALVO_LEFT_OUT"; fi
}
. tests/hosts/host_sources.sh
KALVO_LINUX_HOSTS=""
KALVO_WIN_HOSTS=""
kalvo_linux_hosts=()
for kalvo_h in vapoursynth-R65 vapoursynth-R77 avisynthplus-3.7.5; do
  kalvo_have=1
  host_archive "$KALVO_HOSTS_SRC" "$kalvo_h" >/dev/null || kalvo_have=0
  case $kalvo_h in vapoursynth-*) host_archive "$KALVO_HOSTS_SRC" zimg-3.0.6 >/dev/null || kalvo_have=0 ;; esac
  if [ "$kalvo_have" = 1 ]; then kalvo_linux_hosts+=("$kalvo_h")
  else rm -rf "build-ci/hosts/$kalvo_h" "build-ci/winhosts/$kalvo_h" "build-ci/armhosts/$kalvo_h"
  fi
done
if [ -n "${KALVO_HOST_SOURCES:-}" ] && [ ${#kalvo_linux_hosts[@]} = 0 ]; then
  echo "KALVO_HOST_SOURCES=$KALVO_HOST_SOURCES: no host archive there (docs/building.md names them)"
  return 1 2>/dev/null || exit 1
fi
# kalvo_build_hosts DIR [TRIPLE]: builds every host whose archives are there
# into DIR/HOST (for TRIPLE, when given: tests/hosts/build-hosts.sh
# --target), R77 with its guard pattern, one build at a time whichever
# stage asks first, every write bounded; each host's log is DIR-HOST.log.
kalvo_build_hosts() {
  local dir=$1 triple=${2:-}
  mkdir -p "$dir"
  (
    exec 9>build-ci/.real-hosts.lock
    flock 9
    # At most 8 GiB a file (bash counts 1024-byte blocks), or the caller's lower bound.
    limit=$(ulimit -f)
    if [ "$limit" = unlimited ] || [ "$limit" -gt 8388608 ]; then ulimit -f 8388608; fi
    for h in "${kalvo_linux_hosts[@]}"; do
      # A prefix that this script did not make (no stamp) is made afresh.
      [ -f "$dir/$h/share/kalvo-hosts/$h.stamp" ] || rm -rf "${dir:?}/$h"
      options=(--sources "$KALVO_HOSTS_SRC" --prefix "$dir/$h" --work build-ci/hosts-work
               --jobs "${KALVO_JOBS:-$(nproc)}")
      [ -n "$triple" ] && options+=(--target "$triple")
      [ "$h" = vapoursynth-R77 ] && options+=(--guard-pattern)
      if ! timeout 1800 bash tests/hosts/build-hosts.sh "${options[@]}" "$h" >"$dir-$h.log" 2>&1; then
        echo "building $h${triple:+ for $triple} failed:"; tail -30 "$dir-$h.log"; exit 1
      fi
    done
  )
}
if [ ${#kalvo_linux_hosts[@]} -gt 0 ]; then
  kalvo_build_hosts build-ci/hosts || return 1 2>/dev/null || exit 1
  KALVO_LINUX_HOSTS="$(pwd)/build-ci/hosts"
  if [ "${KALVO_NO_WIN_HOSTS:-0}" != 1 ]; then
    kalvo_build_hosts build-ci/winhosts x86_64-w64-mingw32 || return 1 2>/dev/null || exit 1
    KALVO_WIN_HOSTS="$(pwd)/build-ci/winhosts"
  fi
fi
unset kalvo_h kalvo_have
export KALVO_LINUX_HOSTS KALVO_WIN_HOSTS KALVO_HOSTS_SRC
