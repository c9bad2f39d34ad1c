#!/usr/bin/env bash
# The playback shader (kalvo-shader) on a Vulkan device: Mesa's lavapipe,
# which runs on the processor, so no GPU is needed.
# - Through ffmpeg's libplacebo filter, for a table of cases, the shader's
#   frames equal kalvo's byte for byte at 8 bits (truncation and ordered
#   dither), and lie within one step of them at higher depths, where the
#   player works in half floats.
# - The examples of docs/playback.md, on a film with sound.
# - In mpv under Xvfb (tests/shader/mpv_grab.py), the window grabbed with the
#   shader equals the window grabbed of kalvo's output shown through a shader
#   that changes nothing (tests/shader/identity.glsl).
# What kalvo-shader writes and refuses without a Vulkan device is the CTest
# test shader.program (tests/shader/shader_program_test.py).
# A machine without lavapipe's Vulkan device, or an ffmpeg without the
# libplacebo filter, leaves the stage out and says so.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
root=$PWD
B=$root/build-ci/shader
W=$B/work
export VK_ICD_FILENAMES="${KALVO_VULKAN_ICD:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}"
. tests/stage_left_out.sh
left_out() { kalvo_stage_left_out "$1"; }

if [ ! -f "$VK_ICD_FILENAMES" ]; then
  left_out "no Vulkan device (no $VK_ICD_FILENAMES; Debian's mesa-vulkan-drivers has lavapipe)"
fi
filters=$(ffmpeg -hide_banner -filters 2>/dev/null || true)
if ! grep -q ' libplacebo ' <<<"$filters"; then
  left_out "no ffmpeg with the libplacebo filter"
fi

cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON >/dev/null
cmake --build "$B" -j "$KALVO_JOBS" --target kalvo_cli kalvo_shader >/dev/null
rm -rf "$W"
mkdir -p "$W"
cd "$W"
ulimit -f 200000  # some 200 MB (in blocks of 1 KiB); the largest file here is well under 1 MB

kalvo=$B/tools/kalvo
shader=$B/tools/kalvo-shader
compare="python3 $root/tests/shader/compare_y4m.py"

# Banded clips of 3 frames, the same on every run (tests/shader/make_clip.py).
clip() { # NAME SIZE TAG [HEADER-FIELD]
  python3 "$root/tests/shader/make_clip.py" "$1" "${2%x*}" "${2#*x}" 3 "$3" ${4:+"$4"}
}
# The shader through ffmpeg's libplacebo filter, in and out in FORMAT.
through_shader() { # SHADER IN OUT FORMAT
  timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y \
    -init_hw_device vulkan=vk:0 -filter_hw_device vk -i "$2" \
    -vf "format=$4,hwupload,libplacebo=dithering=none:upscaler=nearest:downscaler=none:custom_shader_path=$1,hwdownload,format=$4" \
    -strict -1 -f yuv4mpegpipe "$3"
}

clip c420.y4m 44x26 420jpeg
clip c420full.y4m 44x26 420mpeg2 XCOLORRANGE=FULL
clip c444.y4m 44x26 444
clip c422.y4m 44x26 422
clip c420p10.y4m 44x26 420p10

# Case: clip, tolerance, the depth the program writes for the comparison
# (that of the output when empty), options. 44x26 is no multiple of 8.
cases=(
  "c420.y4m|0||--dither-algo 1 --output-depth 8"
  "c420.y4m|0||--dither-algo 2 --output-depth 8 --sample-mode 1 --no-blur-first --seed 7"
  "c420.y4m|0||--dither-algo 2 --output-depth 8 --no-blur-first --y 100 --cb 30 --cr 200 --grain-y 0 --grain-c 200"
  "c420.y4m|0||--dither-algo 1 --output-depth 8 --sample-mode 1 --random-algo-ref 0 --random-algo-grain 2 --random-param-grain 0.5 --range 31"
  "c420.y4m|0||--dither-algo 1 --output-depth 8 --cb 0 --grain-c 0 --cr 90"
  "c420full.y4m|0||--dither-algo 2 --output-depth 8 --keep-tv-range --grain-y 400 --grain-c 400 --seed -5"
  "c444.y4m|0||--dither-algo 2 --output-depth 8 --sample-mode 1 --random-algo-ref 2 --random-param-ref 2"
  "c444.y4m|0||--dither-algo 1 --output-depth 8 --no-blur-first --y 300"
  "c422.y4m|0||--dither-algo 2 --output-depth 8 --sample-mode 1 --seed 11 --cr 20"
  "c420.y4m|1|16|"
  "c420p10.y4m|1||--dither-algo 2 --output-depth 10"
)
failed=0
for case in "${cases[@]}"; do
  IFS='|' read -r input tolerance depth options <<<"$case"
  read -r -a opts <<<"$options"
  case $input in *p10*) fmt=yuv420p10le ;; *444*) fmt=yuv444p ;; *422*) fmt=yuv422p ;; *) fmt=yuv420p ;; esac
  rm -f s.glsl program.y4m shader.y4m
  timeout 60 "$shader" "${opts[@]}" "$input" s.glsl
  timeout 60 "$kalvo" --no-progress "${opts[@]}" ${depth:+--output-depth $depth} "$input" program.y4m
  through_shader s.glsl "$input" shader.y4m "$fmt"
  if result=$($compare --tolerance "$tolerance" program.y4m shader.y4m); then
    echo "ok: $input $options (tolerance $tolerance): ${result##*$'\n'}"
  else
    echo "FAILED: $input $options (tolerance $tolerance):"; echo "$result"; failed=1
  fi
  # The shader does something: its frames are not the input's.
  if $compare "$input" shader.y4m >/dev/null 2>&1 && [ "$depth" != 16 ]; then
    echo "FAILED: $input $options: the shader left the frames unchanged"; failed=1
  fi
done

# A shader written for another frame size leaves the frames alone.
clip other.y4m 48x32 420jpeg
timeout 60 "$shader" --dither-algo 2 --output-depth 8 c420.y4m s.glsl
through_shader s.glsl other.y4m shader.y4m yuv420p
if result=$($compare other.y4m shader.y4m); then
  echo "ok: a frame of another size passes through unchanged"
else
  echo "FAILED: a 48x32 frame through the shader of a 44x26 stream:"; echo "$result"; failed=1
fi

# The examples of docs/playback.md as users run them, on a film with sound.
examples=$root/docs/examples
python3 "$root/tests/shader/make_clip.py" film.y4m 64 36 5 420jpeg
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -i film.y4m -f lavfi -i sine=frequency=440:duration=1 \
  -c:v ffv1 -c:a flac -shortest film.mkv
run_example() { # NAME FOLDER [FILE]: runs the example (or FILE, a changed copy) in FOLDER
  mkdir -p "$2"
  cp film.mkv "$2/"
  (cd "$2" && HOME=$PWD PATH="$B/tools:$PATH" timeout 300 bash -e "${3:-$examples/$1}" </dev/null >log 2>&1) ||
    { echo "FAILED: docs/examples/$1:"; cat "$2/log"; failed=1; }
}
run_example playback-shader.sh ex-shader
if grep -q '^//!HOOK LUMA$' ex-shader/.config/mpv/shaders/kalvo.glsl 2>/dev/null; then
  echo "ok: docs/examples/playback-shader.sh writes the shader where mpv finds it"
else
  echo "FAILED: docs/examples/playback-shader.sh wrote no shader to ~/.config/mpv/shaders/kalvo.glsl"; failed=1
fi
audio_md5() { timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -i "$1" -map 0:a -c copy -f md5 -; }
run_example playback-encode.sh ex-encode
streams=$(timeout 60 ffprobe -v error -show_entries stream=codec_name,nb_read_frames -count_frames -of csv=p=0 ex-encode/out.mkv || true)
if [ "$streams" = $'h264,5\nflac,'"$(timeout 60 ffprobe -v error -select_streams a -show_entries stream=nb_read_frames -count_frames -of csv=p=0 film.mkv)" ] &&
   [ "$(audio_md5 ex-encode/out.mkv)" = "$(audio_md5 film.mkv)" ]; then
  echo "ok: docs/examples/playback-encode.sh encodes 5 frames in H.264 and copies the audio"
else
  echo "FAILED: docs/examples/playback-encode.sh made streams \"$streams\""; failed=1
fi
# The same with a lossless encoder: the frames are kalvo's, byte for byte.
lossless="-c:v libx264 -crf 16"
if ! grep -q -- "$lossless" "$examples/playback-encode.sh"; then
  echo "FAILED: docs/examples/playback-encode.sh has no \"$lossless\" to change"; failed=1
fi
mkdir -p ex-lossless
sed "s/$lossless/-c:v ffv1/" "$examples/playback-encode.sh" >ex-lossless/run.sh
run_example playback-encode.sh ex-lossless "$W/ex-lossless/run.sh"
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -i ex-lossless/out.mkv -f yuv4mpegpipe ex-lossless/out.y4m
timeout 60 "$kalvo" --no-progress --num-frames 1 --dither-algo 2 --output-depth 8 film.y4m ex-lossless/program.y4m
if result=$($compare ex-lossless/program.y4m ex-lossless/out.y4m) && [ "$(audio_md5 ex-lossless/out.mkv)" = "$(audio_md5 film.mkv)" ]; then
  echo "ok: docs/examples/playback-encode.sh with a lossless encoder: kalvo's frames, the audio copied"
else
  echo "FAILED: docs/examples/playback-encode.sh with a lossless encoder:"; echo "$result"; failed=1
fi

[ "$failed" = 0 ] || exit 1
echo "the shader's frames equal the program's where they are exact, through ffmpeg's libplacebo filter"

# --- mpv under Xvfb -------------------------------------------------------------
for tool in mpv Xvfb xwd vulkaninfo compare; do
  command -v "$tool" >/dev/null || left_out "the mpv comparison: no $tool (.ci/packages)"
done
summary=$(timeout 60 vulkaninfo --summary 2>/dev/null || true)
device=$(sed -n 's/^[[:space:]]*deviceName[[:space:]]*= *//p' <<<"$summary" | grep -m1 llvmpipe || true)
[ -n "$device" ] || { echo "FAILED: vulkaninfo names no llvmpipe device:"; echo "$summary"; exit 1; }
# Xvfb on a display number of its own choosing, listening on its local
# socket only; it is stopped however the stage ends.
xvfb_pid=""
stop_xvfb() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi; }
trap stop_xvfb EXIT
mkfifo display.fifo
Xvfb -displayfd 3 -nolisten tcp -screen 0 160x96x24 3>display.fifo >xvfb.log 2>&1 &
xvfb_pid=$!
read -r -t 60 display <display.fifo || { echo "FAILED: Xvfb did not start:"; cat xvfb.log; exit 1; }
export DISPLAY=":$display"
grab() { timeout 120 python3 "$root/tests/shader/mpv_grab.py" "$device" "$@"; }
identity=$root/tests/shader/identity.glsl
mpv_cases=(
  "c420.y4m|--dither-algo 2 --output-depth 8 --seed 3"
  "c444.y4m|--dither-algo 1 --output-depth 8 --sample-mode 1 --grain-c 300"
)
n=0
for case in "${mpv_cases[@]}"; do
  IFS='|' read -r input options <<<"$case"
  read -r -a opts <<<"$options"
  n=$((n + 1))
  # Kept per case, to be looked at when one fails.
  timeout 60 "$shader" "${opts[@]}" "$input" "mpv$n.glsl"
  timeout 60 "$kalvo" --no-progress "${opts[@]}" "$input" "mpv$n-program.y4m"
  grab 44 26 "mpv$n.glsl" "$input" "mpv$n-with-shader"
  grab 44 26 "$identity" "mpv$n-program.y4m" "mpv$n-program"
  grab 44 26 "$identity" "$input" "mpv$n-unchanged"
  if ! cmp -s "mpv$n-with-shader.xwd" "mpv$n-program.xwd"; then
    echo "FAILED: mpv, $input $options: the grabbed window with the shader differs from kalvo's output ($W/mpv$n-*)"; failed=1
  elif [ "$(compare -metric AE "mpv$n-with-shader.png" "mpv$n-program.png" null: 2>&1)" != 0 ]; then
    echo "FAILED: mpv, $input $options: mpv's screenshot with the shader differs from kalvo's output ($W/mpv$n-*)"; failed=1
  elif cmp -s "mpv$n-with-shader.xwd" "mpv$n-unchanged.xwd"; then
    echo "FAILED: mpv, $input $options: the shader changed nothing"; failed=1
  else
    echo "ok: mpv, $input $options: the window with the shader equals kalvo's output"
  fi
done
[ "$failed" = 0 ] || exit 1
echo "in mpv, the window with the shader equals the window of the program's output"
