#!/usr/bin/env bash
# One pass and two passes of kalvo on the banded picture of banding_truth.py,
# measured against its 10-bit truth; prints a table in Markdown.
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
echo "| kalvo options | banding | PSNR-Y, gradients | PSNR-Y, texture |"
echo "|---|---|---|---|"
line() {  # label, measure's output
  # shellcheck disable=SC2086
  set -- "$1" $2
  echo "| $1 | $3 | $5 dB | $8 dB |"
}
line "the 8-bit input, unfiltered" "$(measure "$dir/banded.y4m")"
for options in "${rows[@]}"; do
  # shellcheck disable=SC2086
  "$kalvo" --no-progress $options "$dir/banded.y4m" "$dir/out.y4m"
  line "\`$options\`" "$(measure "$dir/out.y4m")"
done
