#!/usr/bin/env bash
# One pass and two passes of kalvo on the banded picture of banding_truth.py,
# measured against its 10-bit truth; prints a table in Markdown. With x264
# and ffmpeg on PATH, a second table does the same on the banded picture
# after an x264 encode at CRF 34 (decoded by ffmpeg).
#   bash bench/second_pass_measure.sh [KALVO] [FOLDER]
# KALVO defaults to kalvo on PATH, FOLDER (for the clips) to a temporary one.
set -euo pipefail
kalvo=${1:-kalvo}
dir=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
measure() { python3 "$here/banding_truth.py" measure "$dir/truth.y4m" "$1"; }
python3 "$here/banding_truth.py" make "$dir/truth.y4m" "$dir/banded.y4m"
second="range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7"
rows=(
  "--preset nograin --output-depth 10"
  "--preset nograin --range 31 --output-depth 10"
  "--preset nograin --range 31 --output-depth 10 --second-pass $second"
  "--preset nograin --range 31 --output-depth 10 --second-pass range=8:grainy=0:grainc=0:seed=7"
  "--preset nograin"
  "--preset nograin --range 31"
  "--preset nograin --range 31 --second-pass $second"
)
line() {  # label, measure's output
  # shellcheck disable=SC2086
  set -- "$1" $2
  echo "| $1 | $3 | $5 dB | $8 dB |"
}
table() {  # the input to deband, what it is
  echo "| kalvo options | banding | PSNR-Y, gradients | PSNR-Y, texture |"
  echo "|---|---|---|---|"
  line "$2, unfiltered" "$(measure "$1")"
  for options in "${rows[@]}"; do
    # shellcheck disable=SC2086
    "$kalvo" --no-progress $options "$1" "$dir/out.y4m"
    line "\`$options\`" "$(measure "$dir/out.y4m")"
  done
}
table "$dir/banded.y4m" "the 8-bit input"
if command -v x264 >/dev/null && command -v ffmpeg >/dev/null; then
  x264 --quiet --demuxer y4m --crf 34 -o "$dir/encoded.264" "$dir/banded.y4m" 2>/dev/null
  ffmpeg -nostdin -v error -y -i "$dir/encoded.264" -f yuv4mpegpipe "$dir/encoded.y4m"
  echo
  table "$dir/encoded.y4m" "the 8-bit input after x264 --crf 34"
fi
