#!/usr/bin/env bash
# The checks on the hosts' source archives (tests/hosts/host_sources.sh)
# and tests/hosts/build-hosts.sh's refusals, on small fixture archives made
# here: nothing is built. Usage: check_host_sources.sh WORK_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/host_sources.sh"
work=$1
rm -rf "$work" && mkdir -p "$work"
ulimit -f 65536
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# fixture DIR NAME TOP: an archive NAME in DIR whose one file sits under TOP/.
fixture() {
  mkdir -p "$1/tree/$3" && echo "$2" >"$1/tree/$3/README"
  tar -czf "$1/$2" -C "$1/tree" "$3" && rm -rf "$1/tree"
}

# Each case: an archive name, its top folder, the host, whether it is
# taken, and the text its message must hold.
cases=(
  "vapoursynth-R65.tar.gz|vapoursynth-R65|vapoursynth-R65|no|vapoursynth-R65.tar.gz: SHA-256"
  "zimg-3.0.6.tar.gz|zimg-3.0.6|zimg-3.0.6|no|zimg-3.0.6.tar.gz: SHA-256"
  "R77.tar.gz|vapoursynth-R77|vapoursynth-R77|yes|R77.tar.gz: not in tests/hosts/sources.sha256"
  "zimg-release-3.0.6.tar.gz|zimg-release-3.0.6|zimg-3.0.6|yes|zimg-release-3.0.6.tar.gz: not in tests/hosts/sources.sha256"
  "AviSynthPlus-3.7.5.tar.gz|AviSynthPlus-3.7.5|avisynthplus-3.7.5|yes|not in tests/hosts/sources.sha256"
  "v3.7.5.tar.gz|avisynthplus-3.7.5|avisynthplus-3.7.5|no|v3.7.5.tar.gz: its top folder is avisynthplus-3.7.5/, not AviSynthPlus-3.7.5/"
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r name top host taken message <<<"$c"
  d="$work/case$i"; i=$((i + 1))
  mkdir -p "$d" && fixture "$d" "$name" "$top"
  [ "$(host_archive "$d" "$host")" = "$d/$name" ] || fail "$name: not found as $host's archive"
  rc=0
  host_archive_check "$d/$name" "$host" 2>"$d/message" || rc=$?
  got=yes; [ "$rc" = 0 ] || got=no
  [ "$got" = "$taken" ] || fail "$name: taken $got, expected $taken ($(cat "$d/message"))"
  grep -qF "$message" "$d/message" || fail "$name: message \"$(cat "$d/message")\", expected \"$message\""
done

# An archive of another name whose checksum the list holds is taken without
# a word (a list of the fixture's own checksum stands for the real one).
listed=$kalvo_sources_list
kalvo_sources_list=$work/list.sha256
d=$work/listed && mkdir -p "$d" && fixture "$d" R77.tar.gz vapoursynth-R77
echo "$(sha256sum "$d/R77.tar.gz" | cut -d' ' -f1)  vapoursynth-R77.tar.gz" >"$kalvo_sources_list"
host_archive_check "$d/R77.tar.gz" vapoursynth-R77 2>"$d/message" && [ ! -s "$d/message" ] ||
  fail "R77.tar.gz with a listed checksum: $(cat "$d/message")"
kalvo_sources_list=$listed

# Unpacked without its top folder, whichever layout.
host_archive_unpack "$work/case3/zimg-release-3.0.6.tar.gz" "$work/unpacked"
[ -f "$work/unpacked/README" ] || fail "zimg-release-3.0.6.tar.gz: unpacked with its top folder"

# build-hosts.sh: an archive with another checksum is refused by name
# before anything is built; a missing one is named with the names taken.
out=$work/build
rc=0
bash "$here/build-hosts.sh" --sources "$work/case0" --prefix "$out/prefix" --work "$out/work" vapoursynth-R65 \
  >"$work/refused.log" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "build-hosts.sh with a wrong checksum: status $rc, expected 2"
grep -q '^vapoursynth-R65.tar.gz: SHA-256 [0-9a-f]*, not the 530fd8ca' "$work/refused.log" ||
  fail "build-hosts.sh with a wrong checksum: $(cat "$work/refused.log")"
[ ! -e "$out" ] || fail "build-hosts.sh with a wrong checksum made its prefix or started a build"
rc=0
bash "$here/build-hosts.sh" --sources "$work/case2" --prefix "$out/prefix" avisynthplus-3.7.5 \
  >"$work/missing.log" 2>&1 || rc=$?
[ "$rc" = 2 ] && grep -qF "no archive of avisynthplus-3.7.5 in $work/case2 (one of: avisynthplus-3.7.5.tar.gz AviSynthPlus-3.7.5.tar.gz v3.7.5.tar.gz)" "$work/missing.log" ||
  fail "build-hosts.sh without the archive: status $rc, $(cat "$work/missing.log")"
rc=0
bash "$here/build-hosts.sh" --sources "$work/case2" --prefix "$out/prefix" --jobs 0 vapoursynth-R77 \
  >"$work/jobs.log" 2>&1 || rc=$?
[ "$rc" = 2 ] && grep -qF -- '--jobs: a positive whole number, not "0"' "$work/jobs.log" ||
  fail "build-hosts.sh --jobs 0: status $rc, $(cat "$work/jobs.log")"

# The list itself: one line per archive CI uses, each name taken by its host.
[ "$(wc -l <"$kalvo_sources_list")" = 4 ] || fail "sources.sha256 has $(wc -l <"$kalvo_sources_list") lines, not 4"
while read -r sum name; do
  [[ $sum =~ ^[0-9a-f]{64}$ ]] || fail "sources.sha256: $name has no SHA-256"
  ok=0
  for h in vapoursynth-R65 vapoursynth-R77 zimg-3.0.6 avisynthplus-3.7.5; do
    host_archive_names "$h" | tr ' ' '\n' | grep -q "^$name:" && ok=1
  done
  [ "$ok" = 1 ] || fail "sources.sha256: $name is no host's archive name"
done <"$kalvo_sources_list"

[ "$failed" = 0 ] || { echo "$failed failed"; exit 1; }
echo "host sources: ${#cases[@]} archives and the build script's refusals checked"
rm -rf "$work"
