#!/usr/bin/env bash
# Makes the README's before/after picture (docs/before-after.png): the same
# crop of the luma of the banded sample clip, before kalvo and after it at the
# defaults, with --preset nograin, and with --preset nograin --output-depth 10,
# its contrast stretched so that every 8-bit level shows as a visible step.
#
#   bash tools/make-readme-picture.sh [OUTPUT.png]
#
# It builds the programs into build/ (or $KALVO_BUILD_DIR), generates the
# sample with kalvo-make-sample, runs kalvo on it and puts the panels together
# with ImageMagick, which it installs (with the DejaVu fonts for the labels)
# when it is missing and the script runs as root on Debian.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALVO_BUILD_DIR:-$root/build}
output=${1:-$root/docs/before-after.png}
say() { echo "make-readme-picture: $*" >&2; }

# The crop, in luma samples of the 640x360 sample, and the stretch: the 8-bit
# levels from `low` to `high` are spread over black to white, about 14 grey
# values a level.
crop_w=320 crop_h=180 crop_x=160 crop_y=90
low=55 high=73
font_file=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

find_magick() {
    if command -v magick > /dev/null 2>&1; then
        magick=(magick)
    elif convert -version 2> /dev/null | grep -q '^Version: ImageMagick'; then
        magick=(convert)
    else
        return 1
    fi
}

find_font() {
    [ -f "$font_file" ] && return 0
    command -v fc-match > /dev/null 2>&1 || return 1
    font_file=$(fc-match -f '%{file}' 'DejaVu Sans' 2> /dev/null || true)
    [ -n "$font_file" ] && [ -f "$font_file" ]
}

if ! find_magick || ! find_font; then
    if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
        say "installing ImageMagick and the DejaVu fonts"
        log=$(mktemp)
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq imagemagick fonts-dejavu-core; } > "$log" 2>&1; then
            cat "$log" >&2
            rm -f "$log"
            say "could not install ImageMagick"
            exit 1
        fi
        rm -f "$log"
    fi
    if ! find_magick || ! find_font; then
        say "needs ImageMagick and the DejaVu fonts; install them with"
        say "  sudo apt-get install imagemagick fonts-dejavu-core"
        exit 1
    fi
fi
command -v python3 > /dev/null 2>&1 || { say "needs python3 (apt-get install python3)"; exit 1; }

cmake -S "$root" -B "$build" > /dev/null
cmake --build "$build" -j --target kalvo_cli kalvo_make_sample > /dev/null

work=$build/readme-picture
mkdir -p "$work"
"$build/tools/kalvo-make-sample" "$work/source.y4m"
run() {  # run NAME kalvo-options...
    local name=$1
    shift
    "$build/tools/kalvo" --no-progress "$@" "$work/source.y4m" "$work/$name.y4m"
}
run defaults
run nograin --preset nograin
run depth10 --preset nograin --output-depth 10

# The luma plane of the first frame as 16-bit little-endian words on one
# scale whatever the stream's depth (a sample of d bits shifted left by 16 - d),
# so that the 10-bit panel keeps its quarter steps through the stretch.
extract_luma() {  # extract_luma IN.y4m OUT.gray
    python3 - "$1" "$2" << 'EOF'
import re
import struct
import sys

with open(sys.argv[1], "rb") as f:
    header = f.readline().split()
    fields = {item[:1]: item[1:].decode() for item in header[1:]}
    width, height = int(fields[b"W"]), int(fields[b"H"])
    match = re.search(r"p(\d+)$", fields.get(b"C", "420jpeg"))
    depth = int(match.group(1)) if match else 8
    if not f.readline().startswith(b"FRAME"):
        sys.exit("no frame in " + sys.argv[1])
    count = width * height
    size = count * (2 if depth > 8 else 1)
    plane = f.read(size)
    if len(plane) != size:
        sys.exit("short frame in " + sys.argv[1])
samples = plane if depth == 8 else struct.unpack("<%dH" % count, plane)
shift = 16 - depth
with open(sys.argv[2], "wb") as out:
    out.write(struct.pack("<%dH" % count, *(s << shift for s in samples)))
print("%dx%d" % (width, height))
EOF
}

size=
for name in source defaults nograin depth10; do
    size=$(extract_luma "$work/$name.y4m" "$work/$name.gray")
done

# -level in percent of the 16-bit scale, where an 8-bit level L is L * 256.
black=$(awk -v l="$low" 'BEGIN { printf "%.4f", l * 256 * 100 / 65535 }')
white=$(awk -v l="$high" 'BEGIN { printf "%.4f", l * 256 * 100 / 65535 }')

panel() {  # panel NAME LABEL: one labelled panel, as ImageMagick arguments
    panel_args+=(
        "(" -size "$size" -depth 16 -endian LSB "gray:$work/$1.gray" +gravity
        -crop "${crop_w}x${crop_h}+${crop_x}+${crop_y}" +repage
        -level "${black}%,${white}%"
        "(" +size -background white -fill black -font "$font_file"
        -pointsize 15 "label:$2" -gravity center -extent "${crop_w}x24" ")"
        +swap -background white -gravity center -append
        -bordercolor white -border 6 ")"
    )
}

panel_args=()
panel source "banded source (8-bit)"
panel defaults "kalvo (defaults)"
top=("${panel_args[@]}")
panel_args=()
panel nograin "kalvo --preset nograin"
panel depth10 "kalvo --preset nograin --output-depth 10"
bottom=("${panel_args[@]}")

caption="Luma of the first frame of kalvo-make-sample's clip, a ${crop_w}x${crop_h} crop, contrast stretched: the 8-bit levels $low to $high span black to white"
mkdir -p "$(dirname "$output")"
"${magick[@]}" -respect-parentheses \
    "(" "${top[@]}" +append ")" \
    "(" "${bottom[@]}" +append ")" \
    -append \
    "(" -size "$(( 2 * (crop_w + 12) ))x" -background white -fill "#333333" -font "$font_file" \
    -pointsize 13 -gravity center "caption:$caption" ")" \
    -append -bordercolor white -border 4 \
    -colorspace Gray -depth 8 -strip -define png:compression-level=9 -define png:exclude-chunks=date,time "$output"

bytes=$(wc -c < "$output")
say "wrote $output ($bytes bytes)"
if [ "$bytes" -gt 300000 ]; then
    say "the picture is larger than 300 KB"
    exit 1
fi
