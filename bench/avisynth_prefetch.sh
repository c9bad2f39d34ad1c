#!/usr/bin/env bash
# Time and peak memory of the AviSynth filter inside the real AviSynth+ with
# Prefetch(N): a banded generated clip (one frame of flat steps, looped), the
# filter at its defaults, every output frame fetched in order and thrown away
# (tests/hosts/avs_host.cpp --fetch), so that neither disk nor pipe bounds it.
# Each figure is the median of REPEATS runs; the builds are run in turn within
# each repeat (A B A B ...), so that a change of the machine's load touches
# them alike. The last column of each table is the host's own Invert() in
# place of the filter: the memory that Prefetch(N) holds for any filter.
#
#   bench/avisynth_prefetch.sh LIBAVISYNTH AVS_HOST REPEATS NAME=LIBKALVO...
#
# AVS_HOST is tests/hosts/avs_host.cpp built as the AviSynth host stage
# builds it; each NAME=LIBKALVO is a build of the library with the C++ entry
# or with the C entry (-DKALVO_AVISYNTH_ENTRY=c).
# Prints one markdown table per stream: seconds and peak resident megabytes
# of the whole process, script start to last frame.
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,18p' "$0"; exit 2; }
avs_lib=$1 host=$2 repeats=$3
shift 3
builds=("$@")

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One stream: width, height, frames.
measure() {
  local width=$1 height=$2 frames=$3
  local source="BlankClip(length=1, width=$width, height=$height, pixel_type=\"YUV420P10\", fps=24)"
  source+=".Expr(\"sx 64 / floor 4 * sy 64 / floor 2 * + 64 +\", \"sx 32 / floor 3 * 300 +\", \"sy 32 / floor 3 * 500 +\")"
  source+=".Loop($frames)"
  local results
  results=$(mktemp)
  for threads in 1 4 8 15; do
    for ((r = 0; r < repeats; ++r)); do
      for b in "${builds[@]}" "Invert()=${builds[0]#*=}"; do
        local name=${b%%=*} lib=${b#*=} call="kalvo()"
        [ "$name" = "Invert()" ] && call="Invert()"
        local line
        line=$("$host" "$avs_lib" "$lib" --fetch "$source.$call.Prefetch($threads)")
        # frames N seconds S peak_mb M cores C
        echo "$name $threads $(echo "$line" | awk '{ print $4, $6, $8 }')" >>"$results"
      done
    done
  done
  echo
  echo "${width}x${height} 4:2:0 10-bit, $frames frames ($repeats runs each, medians; seconds, peak MB, cores made):"
  echo
  local header="| build |" rule="|---|"
  for threads in 1 4 8 15; do header+=" \`Prefetch($threads)\` |"; rule+="---|"; done
  echo "$header"
  echo "$rule"
  for b in "${builds[@]}" "Invert()=host"; do
    local name=${b%%=*}
    local row="| $name |"
    for threads in 1 4 8 15; do
      local s m c
      s=$(awk -v n="$name" -v t="$threads" '$1 == n && $2 == t { print $3 }' "$results" | median)
      m=$(awk -v n="$name" -v t="$threads" '$1 == n && $2 == t { print $4 }' "$results" | median)
      c=$(awk -v n="$name" -v t="$threads" '$1 == n && $2 == t { print $5 }' "$results" | sort -u | tr '\n' ' ')
      row+=" $(printf '%.2f' "$s") s, $(printf '%.0f' "$m") MB, ${c% } |"
    done
    echo "$row"
  done
  rm -f "$results"
}

measure 1920 1080 200
measure 3840 2160 40
