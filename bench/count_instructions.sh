#!/usr/bin/env bash
# Instructions executed per sample by one kalvo_process_plane call on a
# 1920x64 luma plane: the count of 12 calls less the count of 2, divided by
# 10 times the plane's samples. Under callgrind only the instructions inside
# kalvo_process_plane are counted: the creation of a core draws its tables
# on several threads, and what that costs varies from run to run. Counts instructions, not time, so it is repeatable on
# a busy machine and meaningful under emulation.
#
#   bench/count_instructions.sh x86 BUILD SAMPLE_MODE DITHER IN OUT [OPT]
#       callgrind, the instructions of kalvo_process_plane and what it calls
#   bench/count_instructions.sh x86-levels BUILD SAMPLE_MODE DITHER IN OUT
#       callgrind, SSE4.1 (opt 3) and AVX2 (opt -1 on a processor with
#       AVX2) side by side
#   bench/count_instructions.sh arm64 BUILD SAMPLE_MODE DITHER IN OUT [OPT]
#       qemu-aarch64, counting every guest instruction it executes
#
# BUILD is a build folder with bench/kalvo-count-calls (valgrind or
# qemu-user installed).
set -euo pipefail
[ $# -ge 6 ] || { sed -n '2,16p' "$0"; exit 2; }
if [ "$1" = x86-levels ]; then
  shift
  here=$(dirname "$0")
  printf 'SSE4.1: %s\n' "$("$here/count_instructions.sh" x86 "$@" 3)"
  if grep -qw avx2 /proc/cpuinfo; then
    printf 'AVX2:   %s\n' "$("$here/count_instructions.sh" x86 "$@" -1)"
  else
    echo "AVX2:   skipped, this processor lacks AVX2"
  fi
  exit 0
fi
kind=$1 build=$2
shift 2
program="$build/bench/kalvo-count-calls"
count() {
  case $kind in
    x86)
      valgrind --tool=callgrind --toggle-collect=kalvo_process_plane --callgrind-out-file=/dev/null \
          "$program" "$@" 2>&1 |
        grep -o 'Collected : [0-9]*' | grep -o '[0-9]*$' ;;
    arm64)
      local log
      log=$(mktemp)
      qemu-aarch64 -L /usr/aarch64-linux-gnu -singlestep -d nochain,exec -D "$log" "$program" "$@"
      wc -l <"$log"
      rm -f "$log" ;;
    *) echo "kind: x86 or arm64" >&2; exit 2 ;;
  esac
}
two=$(count 2 "$@")
twelve=$(count 12 "$@")
awk -v a="$two" -v b="$twelve" 'BEGIN { printf "%.2f instructions a sample\n", (b - a) / (10 * 1920 * 64) }'
