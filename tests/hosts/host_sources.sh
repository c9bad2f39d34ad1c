# The hosts' source archives: where each is found, whether it is the one
# the checks are known to pass with, and how it is unpacked. Sourced by
# tests/hosts/build-hosts.sh and tests/hosts/real_hosts.sh.
#
# A folder of host sources holds the archives of the hosts' release tags,
# as either of two layouts gives them:
#
#   name on disk               top folder inside      where it comes from
#   vapoursynth-R65.tar.gz     vapoursynth-R65/       the tag's GitHub tarball, or git archive --prefix=vapoursynth-R65/ R65
#   vapoursynth-R77.tar.gz     vapoursynth-R77/       the same for R77
#   zimg-3.0.6.tar.gz          zimg-3.0.6/            git archive --prefix=zimg-3.0.6/ release-3.0.6
#   zimg-release-3.0.6.tar.gz  zimg-release-3.0.6/    the tag's GitHub tarball
#   avisynthplus-3.7.5.tar.gz  avisynthplus-3.7.5/    git archive --prefix=avisynthplus-3.7.5/ v3.7.5
#   AviSynthPlus-3.7.5.tar.gz  AviSynthPlus-3.7.5/    the tag's GitHub tarball
#
# (GitHub names the files it serves for the tags R65.tar.gz, release-3.0.6.tar.gz
# and v3.7.5.tar.gz as the left column does when saved under the name it
# gives; those short names are accepted too.) tests/hosts/sources.sha256
# lists the archives CI uses with their SHA-256 checksums: an archive of a
# listed name with another checksum is refused, by name; an archive of
# another name is used, and said to be unchecked unless its checksum is one
# of the list's.

kalvo_sources_list="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sources.sha256"

# host_archive_names HOST: the file names accepted for HOST, and the top
# folder each must have, as NAME:TOP pairs.
host_archive_names() {
  case $1 in
    vapoursynth-R65) echo "vapoursynth-R65.tar.gz:vapoursynth-R65 R65.tar.gz:vapoursynth-R65" ;;
    vapoursynth-R77) echo "vapoursynth-R77.tar.gz:vapoursynth-R77 R77.tar.gz:vapoursynth-R77" ;;
    zimg-3.0.6) echo "zimg-3.0.6.tar.gz:zimg-3.0.6 zimg-release-3.0.6.tar.gz:zimg-release-3.0.6
                     release-3.0.6.tar.gz:zimg-release-3.0.6" ;;
    avisynthplus-3.7.5) echo "avisynthplus-3.7.5.tar.gz:avisynthplus-3.7.5 AviSynthPlus-3.7.5.tar.gz:AviSynthPlus-3.7.5
                             v3.7.5.tar.gz:AviSynthPlus-3.7.5" ;;
    *) return 1 ;;
  esac
}

# host_archive DIR HOST: prints the path of HOST's archive in DIR; prints
# nothing and returns 1 when there is none.
host_archive() {
  local dir=$1 pair
  for pair in $(host_archive_names "$2"); do
    [ -f "$dir/${pair%%:*}" ] && { echo "$dir/${pair%%:*}"; return 0; }
  done
  return 1
}

# host_archive_check ARCHIVE HOST: 0 when ARCHIVE may be built as HOST.
# Prints the fault on standard error: a listed name with another checksum,
# or a top folder that is not HOST's. An archive of a name the list does
# not hold is noted as unchecked.
host_archive_check() {
  local archive=$1 host=$2 name want got pair top="" first
  name=$(basename "$archive")
  for pair in $(host_archive_names "$host"); do
    [ "${pair%%:*}" = "$name" ] && top=${pair#*:}
  done
  [ -n "$top" ] || { echo "$name: not a file name of $host's sources" >&2; return 1; }
  got=$(sha256sum "$archive" | cut -d' ' -f1)
  want=$(awk -v n="$name" '$2 == n {print $1}' "$kalvo_sources_list")
  if [ -n "$want" ] && [ "$got" != "$want" ]; then
    echo "$name: SHA-256 $got, not the $want of tests/hosts/sources.sha256 (another release or a damaged download)" >&2
    return 1
  fi
  first=$(tar -tzf "$archive" 2>/dev/null | head -n 1 || true)
  [ -n "$first" ] || { echo "$name: not a gzip tar archive" >&2; return 1; }
  [ "${first%%/*}" = "$top" ] ||
    { echo "$name: its top folder is ${first%%/*}/, not $top/" >&2; return 1; }
  [ -n "$want" ] || awk -v s="$got" '$1 == s {found = 1} END {exit !found}' "$kalvo_sources_list" ||
    echo "$name: not in tests/hosts/sources.sha256 (SHA-256 $got): built unchecked" >&2
}

# host_archive_unpack ARCHIVE DEST: a fresh copy of the sources in DEST,
# without the archive's top folder.
host_archive_unpack() {
  rm -rf "$2" && mkdir -p "$2" && tar -xzf "$1" -C "$2" --strip-components=1
}
