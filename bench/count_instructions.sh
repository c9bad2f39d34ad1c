#!/usr/bin/env bash
# Instructions executed per sample by one kalvo_process_plane call on a
# 1920x64 luma plane: the count of 3 calls less the count of 2, divided by
# the plane's samples. Counts instructions, not time, so it is repeatable on
# a busy machine and meaningful under emulation.
#
#   bench/count_instructions.sh x86 BUILD SAMPLE_MODE DITHER IN OUT [OPT]
#       callgrind, the whole process (the library's own instructions)
#   bench/count_instructions.sh arm64 BUILD SAMPLE_MODE DITHER IN OUT [OPT]
#       qemu-aarch64, counting every guest instruction it executes
#
# BUILD is a build folder with bench/kalvo-count-calls (valgrind or
# qemu-user installed).
set -euo pipefail
[ $# -ge 6 ] || { sed -n '2,13p' "$0"; exit 2; }
kind=$1 build=$2
shift 2
program="$build/bench/kalvo-count-calls"
count() {
  case $kind in
    x86)
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" "$@" 2>&1 |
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
three=$(count 3 "$@")
awk -v a="$two" -v b="$three" 'BEGIN { printf "%.2f instructions a sample\n", (b - a) / (1920 * 64) }'
