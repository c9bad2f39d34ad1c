#!/usr/bin/env bash
# Makes the picture of docs/playback.md (docs/playback.png): the first frame
# of kalvo-make-sample's banded clip as mpv shows it, without a shader and
# with kalvo-shader's shader at its defaults, grabbed from mpv's window
# (tests/shader/mpv_grab.py) on Mesa's lavapipe under Xvfb, side by side and
# contrast stretched alike so that every 8-bit level shows as a step.
#
#   bash tools/make-playback-picture.sh [OUTPUT.png]
#
# It builds the programs into build/ (or $KALVO_BUILD_DIR) and needs mpv,
# Xvfb, xwd, vulkaninfo, ImageMagick and the DejaVu fonts (Debian's mpv xvfb
# x11-apps vulkan-tools imagemagick fonts-dejavu-core mesa-vulkan-drivers).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALVO_BUILD_DIR:-$root/build}
output=${1:-$root/docs/playback.png}
font_file=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
say() { echo "make-playback-picture: $*" >&2; }
for tool in mpv Xvfb xwd vulkaninfo convert python3; do
    command -v "$tool" > /dev/null || { say "needs $tool"; exit 1; }
done
[ -f "$font_file" ] || { say "needs the DejaVu fonts (fonts-dejavu-core)"; exit 1; }
export VK_ICD_FILENAMES=${KALVO_VULKAN_ICD:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}
device=$(timeout 60 vulkaninfo --summary 2> /dev/null |
         sed -n 's/^[[:space:]]*deviceName[[:space:]]*= *//p' | grep -m1 llvmpipe || true)
[ -n "$device" ] || { say "no llvmpipe Vulkan device (mesa-vulkan-drivers)"; exit 1; }

cmake -S "$root" -B "$build" > /dev/null
cmake --build "$build" -j4 --target kalvo_shader kalvo_make_sample > /dev/null
work=$build/playback-picture
rm -rf "$work"
mkdir -p "$work"
cd "$work"
ulimit -f 200000
width=320 height=180
"$build/tools/kalvo-make-sample" --width $width --height $height --frames 1 sample.y4m
"$build/tools/kalvo-shader" sample.y4m kalvo.glsl

xvfb_pid=""
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2> /dev/null || true' EXIT
mkfifo display.fifo
Xvfb -displayfd 3 -nolisten tcp -screen 0 ${width}x${height}x24 3> display.fifo > xvfb.log 2>&1 &
xvfb_pid=$!
read -r -t 60 display < display.fifo || { say "Xvfb did not start"; exit 1; }
export DISPLAY=":$display"
grab() { timeout 120 python3 "$root/tests/shader/mpv_grab.py" "$device" $width $height "$1" sample.y4m "$2"; }
grab "$root/tests/shader/identity.glsl" without
grab kalvo.glsl with

panel() {  # panel NAME LABEL
    panel_args+=(
        "(" "xwd:$1.xwd" -crop "${width}x${height}+0+0" +repage -level 17%,33%
        "(" -background white -fill black -font "$font_file" -pointsize 14 "label:$2"
        -gravity center -extent "${width}x22" ")"
        +swap -background white -gravity center -append -bordercolor white -border 5 ")"
    )
}
panel_args=()
panel without "mpv"
panel with "mpv --glsl-shaders=kalvo.glsl"
convert "${panel_args[@]}" +append \
    "(" -background white -fill black -font "$font_file" -pointsize 12 \
    "label:kalvo-make-sample's clip in mpv (gpu-next, lavapipe), contrast stretched alike" \
    -gravity center -extent "$((2 * width + 20))x20" ")" -append -strip "$output"
say "wrote $output"
