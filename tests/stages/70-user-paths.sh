#!/usr/bin/env bash
# What users run, run as they run it: every file in docs/examples/ (which the
# documentation shows verbatim) but farm.sh, which 75-farm.sh runs across its
# ssh hosts, on a real H.264 encode of a banded gradient
# made by ffmpeg, with the real ffmpeg, x264, GNU parallel and vspipe, and
# checked as a user would check it:
# - install.sh: the library, the program and the pkg-config file installed
#   into a prefix by cmake --install, the C example (example.c) compiled
#   against it and run; its frames equal the installed kalvo's; a prefix
#   inside the source folder refused; nothing written into the source
#   folder but build-install/; uninstall.sh removes every installed file;
# - the pipelines: every program of a pipe exits 0, the encode decodes to the
#   right number of frames, and kalvo's part of the pipe (tapped) equals a
#   run on the decoded file with --num-frames; 10 bits gives a High 10 stream
#   (and x264 without its --output-depth 10 an 8-bit one);
# - the chunks, one after another and through GNU parallel, for a film of
#   several chunks, of one chunk and one frame, of exactly one, shorter than
#   one, of one frame and of 101 chunks: joined, byte for byte one run over
#   the whole film, under a bound on what they write; a chunk that fails
#   stops the recipe before it joins, and a film that is no video before
#   it cuts;
# - install-vapoursynth.sh where pkg-config finds no VapourSynth: it stops
#   with a message and copies nothing;
# - VapourSynth R65 through vspipe: the plug-in given to LoadPlugin and
#   autoloaded from the host's plug-in folder (install-vapoursynth.sh), the
#   y4m-reading script equal to the program, an RGB clip written raw and
#   read by ffmpeg (deband-rgb.vpy, pipe-rgb.sh), and the errors a user meets;
# - AviSynth+ 3.7.5: deband.avs in the real host, equal to the program, and
#   run on Linux by run-avs.sh;
# - a second pass (tests/stages/user-paths/second-pass.sh, and
#   second-pass-hosts.sh in the hosts): its pipe into x264, its chunks and
#   its VapourSynth and AviSynth chains.
# The tools come from .ci/packages (installed here when missing); without
# them the stage fails. The hosts are built from the host sources
# (KALVO_HOST_SOURCES, by default ../shared/hosts; tests/hosts/real_hosts.sh,
# shared with the host stages under build-ci/hosts); without them the
# VapourSynth and AviSynth+ parts, which come last, are left out and the
# stage says so.
# An example's placeholder (the install prefix, the chunk length, a plug-in
# or input path) is changed by one substitution, checked to have happened.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
root=$PWD
examples=$root/docs/examples
B=$root/build-ci/user-paths
rm -rf "$B"
mkdir -p "$B"

# --- the tools and the hosts -------------------------------------------------------
need=(ffmpeg ffprobe x264 parallel cc pkg-config cmake python3 man)
missing() { for t in "${need[@]}"; do command -v "$t" >/dev/null || echo "$t"; done; }
if [ -n "$(missing)" ]; then
  echo "installing what is missing ($(missing | tr '\n' ' '))"
  bash .ci/install
fi
[ -z "$(missing)" ] || { echo "still missing after .ci/install: $(missing | tr '\n' ' ')"; exit 1; }
KALVO_NO_WIN_HOSTS=1 . tests/hosts/real_hosts.sh
vs_prefix=${KALVO_LINUX_HOSTS:+$KALVO_LINUX_HOSTS/vapoursynth-R65}
avs_prefix=${KALVO_LINUX_HOSTS:+$KALVO_LINUX_HOSTS/avisynthplus-3.7.5}
# The host parts need both hosts: with an archive missing they are left out.
if [ -n "$KALVO_LINUX_HOSTS" ] &&
   { [ ! -x "$vs_prefix/bin/vspipe" ] || [ ! -f "$avs_prefix/lib/pkgconfig/avisynth.pc" ]; }; then
  echo "no VapourSynth R65 with vspipe or no AviSynth+ in $KALVO_LINUX_HOSTS, built from $KALVO_HOSTS_SRC"
  KALVO_LINUX_HOSTS=""
fi

. tests/stages/user-paths/checks.sh
frames_of() {  # a video file: its frames, decoded and counted
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}
payload() { tail -n +2 "$1"; }  # a y4m stream without its header line

# --- the input: a banded gradient, encoded ------------------------------------------
# 48 frames of a moving gradient, luma quantised to steps of 8 and chroma to
# steps of 4 (visible bands), encoded with libx264; and a 10-bit one.
input=$B/input
mkdir -p "$input"
film_frames=48
gradient="gradients=s=320x240:r=24:speed=0.01:seed=7"
ffmpeg -nostdin -v error -f lavfi -i "$gradient,format=yuv420p,lutyuv=y='bitand(val,248)':u='bitand(val,252)':v='bitand(val,252)'" \
  -frames:v $film_frames -c:v libx264 -preset veryfast -crf 16 "$input/in.mkv"
ffmpeg -nostdin -v error -f lavfi -i "$gradient,format=yuv420p10le,lutyuv=y='bitand(val,992)':u='bitand(val,1008)':v='bitand(val,1008)'" \
  -frames:v $film_frames -c:v libx264 -preset veryfast -crf 16 "$input/in10.mkv"
ffmpeg -nostdin -v error -i "$input/in.mkv" -f yuv4mpegpipe "$input/in.y4m"
ffmpeg -nostdin -v error -i "$input/in10.mkv" -strict -1 -f yuv4mpegpipe "$input/in10.y4m"
[ "$(frames_of "$input/in.mkv")" = $film_frames ] || { echo "the input has not $film_frames frames"; exit 1; }
# What docs/cli.md says of a 10-bit source: ffmpeg writes it to y4m only with -strict -1.
if ! ffmpeg -nostdin -v error -i "$input/in10.mkv" -frames:v 1 -f yuv4mpegpipe "$B/in10-no-strict.y4m" 2>/dev/null; then
  pass "ffmpeg writes a 10-bit source to y4m only with -strict -1"
else
  fail "ffmpeg wrote a 10-bit source to y4m without -strict -1"
fi
# A folder for one example, with the inputs in it.
fresh() { local d=$B/$1; rm -rf "$d"; mkdir -p "$d"; cp "$input"/in.mkv "$input"/in10.mkv "$input"/in.y4m "$d/"; echo "$d"; }

# --- install.sh and example.c ---------------------------------------------------------
# A copy of the source tree (what git tracks or would track), built and
# installed as a user does, the C example compiled and run in it.
src=$B/src
prefix=$B/prefix
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$src"
fi
# A prefix inside the source folder is refused before anything is built.
for inside in "$src" "$src/kalvo" "$src/../src/build-install/../x"; do
  substitute "$examples/install.sh" 'prefix=$HOME/.local' "prefix=$inside" >"$B/install-inside.sh"
  rc=0
  (cd "$src" && bash -e "$B/install-inside.sh") >"$B/install-inside.log" 2>&1 || rc=$?
  if [ "$rc" = 1 ] && grep -qxF "install.sh: the prefix $inside lies inside the source folder $(cd "$src" && pwd -P); choose one outside it" \
       "$B/install-inside.log" && [ ! -e "$src/build-install" ] && [ ! -e "$src/kalvo" ]; then
    pass "install.sh with the prefix $inside: refused, \"$(cat "$B/install-inside.log")\", nothing built"
  else
    cat "$B/install-inside.log"; fail "install.sh with the prefix $inside: status $rc"
  fi
done
substitute "$examples/install.sh" 'prefix=$HOME/.local' "prefix=$prefix" >"$B/install.sh"
touch "$B/install.start"
if (cd "$src" && env -u LD_LIBRARY_PATH bash -e "$B/install.sh") >"$B/install.log" 2>&1; then
  pass "install.sh: built, installed into a prefix, example.c compiled with pkg-config and run"
else
  tail -20 "$B/install.log"; fail "install.sh"
fi
[ -x "$prefix/bin/kalvo" ] || { echo "no $prefix/bin/kalvo installed: nothing more to run"; exit 1; }
export PATH="$prefix/bin:$PATH"
# install.sh made its own input with kalvo-make-sample: the 24-frame sample,
# in build-install/try/ with the example and its output; nothing new in the
# source folder but build-install/.
try=$src/build-install/try
if [ "$(frames_of "$try/in.y4m" 2>/dev/null)" = 24 ]; then pass "install.sh: made in.y4m, 24 frames, before the example read it"
else fail "install.sh: no 24-frame in.y4m"
fi
new_files=$(cd "$src" && find . -newer "$B/install.start" ! -type d ! -path './build-install/*' | head)
[ -z "$new_files" ] && pass "install.sh: wrote nothing in the source folder outside build-install/" ||
  fail "install.sh: wrote into the source folder: $new_files"
kalvo --preset medium --params range=20:y=48 "$try/in.y4m" "$B/example-cli.y4m" 2>/dev/null || true
if [ -s "$try/out.y4m" ] && cmp -s "$try/out.y4m" "$B/example-cli.y4m"; then
  pass "example.c: its output equals kalvo --preset medium --params range=20:y=48, byte for byte"
else
  fail "example.c: its output differs from the program's"
fi
# The example finds the installed library by its rpath alone.
if [ -x "$try/example" ] && env -u LD_LIBRARY_PATH ldd "$try/example" | grep -q "$prefix/lib/libkalvo.so.1"; then
  pass "example.c: finds $prefix/lib/libkalvo.so.1 without LD_LIBRARY_PATH"
else
  fail "example.c: does not find the installed library by itself"
fi
# uninstall.sh takes away every file of the install, then the install is
# made again for the rest of the stage.
if (cd "$src" && bash -e "$examples/uninstall.sh") >"$B/uninstall.log" 2>&1 &&
   left=$(find "$prefix" ! -type d) && [ -z "$left" ]; then
  pass "uninstall.sh: $(grep -o 'uninstalled: .*' "$B/uninstall.log" | head -1), no file left in the prefix"
else
  tail -5 "$B/uninstall.log"; fail "uninstall.sh: left $(find "$prefix" ! -type d 2>/dev/null | head -5 | tr '\n' ' ')"
fi
(cd "$src" && cmake --install build-install --prefix "$prefix") >>"$B/install.log" 2>&1 ||
  { tail -5 "$B/install.log"; fail "installing again after uninstall.sh"; }
# man finds the installed pages from the PATH, as the README says.
if [ "$(env -u MANPATH man -w kalvo 2>&1)" = "$prefix/share/man/man1/kalvo.1.gz" ]; then
  pass "man -w kalvo with $prefix/bin on the PATH: the installed page"
else
  fail "man -w kalvo with $prefix/bin on the PATH: $(env -u MANPATH man -w kalvo 2>&1)"
fi
lib=$prefix/lib/libkalvo.so
[ -e "$lib" ] || { echo "no $lib installed"; exit 1; }

# --- the pipelines --------------------------------------------------------------------
# kalvo in a pipe is tapped: a kalvo earlier on PATH runs the installed one
# and keeps a copy of what it writes.
tap=$B/tap
mkdir -p "$tap"
cat >"$tap/kalvo" <<EOF
#!/usr/bin/env bash
set -o pipefail
"$prefix/bin/kalvo" "\$@" | tee "\$KALVO_TAP"
EOF
chmod +x "$tap/kalvo"
# Runs an example pipe in its folder; the statuses of its programs go to
# DIR/statuses, one a word.
run_pipe() {  # name, folder
  local name=$1 dir=$2
  (cd "$dir" && PATH="$tap:$PATH" KALVO_TAP="$dir/tap.y4m" \
     bash -c "$(cat "$examples/$name")"$'\necho "${PIPESTATUS[*]}" >statuses') </dev/null >"$dir/log" 2>&1
}
check_pipe() {  # name, expected frames, reference y4m, what the encode must be (ffprobe profile or "")
  local name=$1 frames=$2 reference=$3 profile=$4 out
  local dir; dir=$(fresh "${name%.sh}")
  run_pipe "$name" "$dir" || true
  out=$(grep -oE '(out[0-9]*\.(264|mkv))' "$examples/$name" | tail -1)
  local statuses; statuses=$(cat "$dir/statuses" 2>/dev/null || echo none)
  if [ "$statuses" = "0 0 0" ]; then pass "$name: every program exits 0"
  else tail -5 "$dir/log"; fail "$name: exit statuses $statuses"
  fi
  local got; got=$(frames_of "$dir/$out" 2>/dev/null || echo none)
  if [ "$got" = "$frames" ]; then pass "$name: $out decodes to $frames frames"
  else fail "$name: $out decodes to $got frames, not $frames"
  fi
  if cmp -s "$dir/tap.y4m" "$reference"; then pass "$name: kalvo's part equals a run on the decoded file"
  else fail "$name: kalvo's part differs from a run on the decoded file"
  fi
  if [ -n "$profile" ]; then
    got=$(ffprobe -v error -select_streams v:0 -show_entries stream=profile,pix_fmt -of csv=p=0 "$dir/$out" || true)
    if [ "$got" = "$profile" ]; then pass "$name: $out is $profile"
    else fail "$name: $out is '$got', not '$profile'"
    fi
  fi
}
# A pipe cannot be counted: the program assumes 1000 frames and says so.
kalvo --preset medium --num-frames 1000 "$input/in.y4m" "$B/pipe-reference.y4m" 2>/dev/null
kalvo --output-depth 10 --num-frames 1000 "$input/in.y4m" "$B/pipe10-reference.y4m" 2>/dev/null
check_pipe pipe-x264.sh $film_frames "$B/pipe-reference.y4m" ""
check_pipe pipe-ffmpeg.sh $film_frames "$B/pipe-reference.y4m" ""
check_pipe pipe-10bit.sh $film_frames "$B/pipe10-reference.y4m" "High 10,yuv420p10le"
if grep -q "1000 frames" "$B/pipe-x264/log"; then pass "pipe-x264.sh: kalvo says it assumed 1000 frames"
else fail "pipe-x264.sh: kalvo did not say which frame count it assumed"
fi
# Why the 10-bit pipe sets x264's --output-depth 10: without it x264 takes the
# 10-bit stream, exits 0 and writes an 8-bit High profile encode.
dir=$(fresh pipe-10bit-8bit-x264)
substitute "$examples/pipe-10bit.sh" "$(cat "$examples/pipe-10bit.sh")" \
  "$(sed 's/ --demuxer y4m --output-depth 10 / --demuxer y4m /' "$examples/pipe-10bit.sh")" >"$dir/run.sh"
got=$( (cd "$dir" && bash -o pipefail run.sh && ffprobe -v error -select_streams v:0 \
        -show_entries stream=profile,pix_fmt -of csv=p=0 out10.264) </dev/null 2>"$dir/log" || echo failed)
if [ "$got" = "High,yuv420p" ]; then pass "pipe-10bit.sh without x264's --output-depth 10: an 8-bit High stream, status 0"
else fail "pipe-10bit.sh without x264's --output-depth 10: '$got', not 'High,yuv420p'"
fi

# --- the chunks -------------------------------------------------------------------------
# Every chunk recipe on the films of chunk_cases (checks.sh): the stage's
# 48-frame film, a film of one frame and one of 202 small frames in 101
# chunks; joined, each equal to one run. The chunks are cut by the segment
# muxer at exact frame numbers; a chunk cut by seeking with -ss starts where
# the container's seek lands, which is not always the frame asked for (an
# MPEG-TS copy: the wrong first frame), so no example seeks.
mkdir -p "$chunk_films/film48"
cp "$input/in.mkv" "$input/in.y4m" "$chunk_films/film48/" && echo $film_frames >"$chunk_films/film48/frames"
make_chunk_film frame1 1 320x240
make_chunk_film many 202 64x48
for name in chunks.sh chunks-parallel.sh; do
  check_chunk_script "$name" out.y4m kalvo --dynamic-grain --preset medium
done

# --- install-vapoursynth.sh without VapourSynth -----------------------------------------
# pkg-config finds no vapoursynth.pc: the script stops with a message and
# copies nothing (before, it copied the library into /vapoursynth).
dir=$B/install-vapoursynth-none
mkdir -p "$dir"
substitute "$examples/install-vapoursynth.sh" 'prefix=$HOME/.local' "prefix=$prefix" >"$dir/run.sh"
rc=0
(cd "$dir" && PKG_CONFIG_LIBDIR="$dir/none" PKG_CONFIG_PATH="" bash run.sh) </dev/null >"$dir/log" 2>&1 || rc=$?
if [ "$rc" != 0 ] && grep -q "pkg-config finds no VapourSynth" "$dir/log" && [ ! -e /vapoursynth/libkalvo.so ]; then
  pass "install-vapoursynth.sh without VapourSynth: status $rc, \"$(grep 'finds no' "$dir/log")\", nothing copied"
else
  cat "$dir/log"; fail "install-vapoursynth.sh without VapourSynth: status $rc"
fi

# --- what the command line refuses -------------------------------------------------------
# A bad value in any form is a command-line error (status 2) naming the value.
# (--params range=99 expects the command-line error that the parameter
# checks of the options build; the library's own status 3 fails it.)
cli_errors=(
  "--range 99|2|99"
  "--params range=99|2|99"
  "--first-frame 48 --num-frames 48|2|48"
)
for case in "${cli_errors[@]}"; do
  IFS='|' read -r args code value <<<"$case"
  rc=0
  # shellcheck disable=SC2086
  kalvo $args "$input/in.y4m" "$B/refused.y4m" 2>"$B/refused.log" || rc=$?
  if [ "$rc" = "$code" ] && grep -q -- "$value" "$B/refused.log"; then
    pass "kalvo $args: status $code, the message names $value"
  else
    fail "kalvo $args: status $rc, message: $(head -1 "$B/refused.log")"
  fi
done

# --- a second pass ----------------------------------------------------------------------
# Its recipes' checks without a host, in a file of their own (run here, with
# the helpers above); those in the hosts follow them.
. tests/stages/user-paths/second-pass.sh

# --- the real hosts: last, left out without the host sources ---------------------------
if [ -z "$KALVO_LINUX_HOSTS" ]; then
  kalvo_left_out "the VapourSynth scripts through vspipe (deband.vpy, deband-autoload.vpy, deband-y4m.vpy, deband-rgb.vpy, deband-two-pass.vpy, pipe-rgb.sh, install-vapoursynth.sh) and their errors"
  kalvo_left_out "the AviSynth scripts in AviSynth+ (deband.avs, deband-two-pass.avs, run-avs.sh)"
  exit $status
fi

# --- VapourSynth through vspipe ----------------------------------------------------------
vs_dir=$B/vapoursynth
mkdir -p "$vs_dir"
autoload_dir=$vs_prefix/lib/vapoursynth
vsrun() {  # script, output: vspipe as a user runs it
  (. "$vs_prefix/vs-env.sh" && cd "$vs_dir" && vspipe -c y4m "$1" "$2") >"$vs_dir/vspipe.log" 2>&1
}
load_line='core.std.LoadPlugin(path=os.path.expanduser("~/.local/lib/libkalvo.so"))'
# The source: 16 bands side by side, two levels apart.
substitute "$examples/deband.vpy" "$load_line" "core.std.LoadPlugin(path=\"$lib\")" >"$vs_dir/deband.tmp"
blank=$(grep '^clip = core.std.BlankClip' "$examples/deband.vpy")
gradient_line='clip = core.std.StackHorizontal([core.std.BlankClip(width=40, height=360, format=vs.YUV420P8, length=24, color=[60 + 2 * i, 120 + i, 140]) for i in range(16)])'
substitute "$vs_dir/deband.tmp" "$blank" "$gradient_line" >"$vs_dir/deband.vpy"
if vsrun "$vs_dir/deband.vpy" "$vs_dir/deband.y4m"; then pass "deband.vpy: vspipe -c y4m with LoadPlugin"
else tail -5 "$vs_dir/vspipe.log"; fail "deband.vpy"
fi
# The same clip without kalvo, debanded by the program with the same settings.
grep -v 'core.kalvo.Deband\|LoadPlugin' "$vs_dir/deband.vpy" >"$vs_dir/source.vpy"
vsrun "$vs_dir/source.vpy" "$vs_dir/source.y4m" || { tail -5 "$vs_dir/vspipe.log"; fail "the source clip of deband.vpy"; }
kalvo --preset medium/nograin --range 20 --y 40 --output-depth 16 "$vs_dir/source.y4m" "$vs_dir/deband-cli.y4m" 2>/dev/null || true
if [ -s "$vs_dir/deband.y4m" ] && cmp -s <(payload "$vs_dir/deband.y4m") <(payload "$vs_dir/deband-cli.y4m") &&
   head -1 "$vs_dir/deband.y4m" | grep -q ' C420p16 ' && [ "$(frames_of "$vs_dir/deband.y4m")" = 24 ]; then
  pass "deband.vpy: 24 frames at 16 bits, equal to the program's"
else
  fail "deband.vpy: its frames differ from the program's"
fi

# Autoloaded: the plug-in installed into the host's plug-in folder, and
# removed again (the host stages load it with LoadPlugin).
remove_autoload() { rm -f "$autoload_dir/libkalvo.so"; }
trap remove_autoload EXIT
remove_autoload
substitute "$examples/install-vapoursynth.sh" 'prefix=$HOME/.local' "prefix=$prefix" >"$vs_dir/install-vapoursynth.sh"
if PKG_CONFIG_PATH="$vs_prefix/lib/pkgconfig" bash -e "$vs_dir/install-vapoursynth.sh" >"$vs_dir/install.log" 2>&1 &&
   [ -f "$autoload_dir/libkalvo.so" ]; then
  pass "install-vapoursynth.sh: the plug-in in $autoload_dir"
else
  cat "$vs_dir/install.log"; fail "install-vapoursynth.sh"
fi
substitute "$examples/deband-autoload.vpy" "$blank" "$gradient_line" >"$vs_dir/deband-autoload.vpy"
if vsrun "$vs_dir/deband-autoload.vpy" "$vs_dir/autoload.y4m" && cmp -s "$vs_dir/autoload.y4m" "$vs_dir/deband.y4m"; then
  pass "deband-autoload.vpy: autoloaded, the same frames as with LoadPlugin"
else
  tail -5 "$vs_dir/vspipe.log"; fail "deband-autoload.vpy"
fi
# Autoloaded and given to LoadPlugin: refused.
if ! vsrun "$vs_dir/deband.vpy" "$vs_dir/twice.y4m" && grep -q 'already loaded' "$vs_dir/vspipe.log"; then
  pass "deband.vpy with the plug-in autoloaded: refused as already loaded"
else
  fail "deband.vpy with the plug-in autoloaded: not refused as already loaded"
fi
remove_autoload

# A clip read from a y4m file: the program's frames.
substitute "$examples/deband-y4m.vpy" "$load_line" "core.std.LoadPlugin(path=\"$lib\")" >"$vs_dir/y4m.tmp"
substitute "$vs_dir/y4m.tmp" 'path = "/path/to/in.y4m"' "path = \"$input/in.y4m\"" >"$vs_dir/deband-y4m.vpy"
kalvo --preset medium "$input/in.y4m" "$vs_dir/y4m-cli.y4m" 2>/dev/null
if vsrun "$vs_dir/deband-y4m.vpy" "$vs_dir/y4m.y4m" && [ "$(frames_of "$vs_dir/y4m.y4m")" = $film_frames ] &&
   cmp -s <(payload "$vs_dir/y4m.y4m") <(payload "$vs_dir/y4m-cli.y4m"); then
  pass "deband-y4m.vpy: $film_frames frames, equal to kalvo --preset medium on the file"
else
  tail -5 "$vs_dir/vspipe.log"; fail "deband-y4m.vpy: differs from the program"
fi

# An RGB clip: refused by vspipe -c y4m, written raw in ffmpeg's gbrp order
# (G, B, R) by pipe-rgb.sh; its planes are the program's run on the same
# planes as 4:4:4 (R, G and B as Y, Cb and Cr).
substitute "$examples/deband-rgb.vpy" "$load_line" "core.std.LoadPlugin(path=\"$lib\")" >"$vs_dir/rgb.tmp"
rgb_blank=$(grep '^clip = core.std.BlankClip' "$examples/deband-rgb.vpy")
substitute "$vs_dir/rgb.tmp" "$rgb_blank" "${gradient_line//YUV420P8/RGB24}" >"$vs_dir/deband-rgb.vpy"
if ! vsrun "$vs_dir/deband-rgb.vpy" "$vs_dir/rgb.y4m" &&
   grep -q "can only apply y4m headers to YUV and Gray format clips" "$vs_dir/vspipe.log"; then
  pass "deband-rgb.vpy: vspipe -c y4m refuses RGB ($(grep -o 'can only apply y4m headers[^.]*' "$vs_dir/vspipe.log"))"
else
  fail "deband-rgb.vpy: vspipe -c y4m did not refuse RGB"
fi
rgb_dir=$vs_dir/rgb
mkdir -p "$rgb_dir"
cp "$vs_dir/deband-rgb.vpy" "$rgb_dir/"
(. "$vs_prefix/vs-env.sh" && cd "$rgb_dir" && bash -c "$(cat "$examples/pipe-rgb.sh")"$'\necho "${PIPESTATUS[*]}" >statuses') \
  </dev/null >"$rgb_dir/log" 2>&1 || true
ffmpeg -nostdin -v error -i "$rgb_dir/out-rgb.mkv" -f rawvideo -pix_fmt gbrp "$rgb_dir/decoded.gbrp" 2>>"$rgb_dir/log" || true
grep -v 'core.kalvo.Deband' "$vs_dir/deband-rgb.vpy" |
  sed '$i clip = core.std.ShufflePlanes(clip, planes=[0, 1, 2], colorfamily=vs.YUV)' >"$vs_dir/rgb-source.vpy"
vsrun "$vs_dir/rgb-source.vpy" "$vs_dir/rgb-source.y4m" || { tail -5 "$vs_dir/vspipe.log"; fail "the source clip of deband-rgb.vpy"; }
kalvo --preset medium "$vs_dir/rgb-source.y4m" "$vs_dir/rgb-cli.y4m" 2>/dev/null || true
if [ "$(cat "$rgb_dir/statuses" 2>/dev/null)" = "0 0" ] && [ "$(frames_of "$rgb_dir/out-rgb.mkv")" = 24 ] &&
   python3 - "$rgb_dir/decoded.gbrp" "$vs_dir/rgb-cli.y4m" <<'PY'
import sys
gbr = open(sys.argv[1], "rb").read()
y4m = open(sys.argv[2], "rb").read()
n = 640 * 360
rgb = b"".join(y4m[p + 6:p + 6 + 3 * n] for p in range(y4m.index(b"\n") + 1, len(y4m), 6 + 3 * n))
want = b"".join(f[n:2 * n] + f[2 * n:] + f[:n] for f in (rgb[k:k + 3 * n] for k in range(0, len(rgb), 3 * n)))
sys.exit(0 if len(gbr) == 24 * 3 * n and gbr == want else 1)
PY
then
  pass "pipe-rgb.sh: vspipe | ffmpeg gbrp exits 0, 24 frames, the program's planes in the order G, B, R"
else
  tail -5 "$rgb_dir/log"; fail "pipe-rgb.sh: statuses $(cat "$rgb_dir/statuses" 2>/dev/null), or its frames differ from the program's"
fi

# The errors a user meets: vspipe fails with the plug-in's message.
# (output_depth 0 and 7 expect the message of 17, which the argument checks
# of the VapourSynth adapter give every value out of 8..16; the host's
# "Unable to register output format" fails them.)
depth_message="kalvo: Core initialization failed, code = 3. Invalid parameter output_depth, must be between 8 and 16"
vs_errors=(
  "clip, y=9999|kalvo: Core initialization failed, code = 3. Invalid parameter Y, must be between 0 and 511"
  "clip, preset=\"nope\"|kalvo: Invalid preset"
  "core.std.BlankClip(format=vs.GRAYS)|kalvo: Only integer sample format is supported"
  "core.std.Splice([clip, core.std.BlankClip(format=vs.YUV444P8)], mismatch=True)|kalvo: Only constant format is supported"
  "clip, output_depth=0|$depth_message"
  "clip, output_depth=7|$depth_message"
  "clip, output_depth=17|$depth_message"
)
for case in "${vs_errors[@]}"; do
  IFS='|' read -r args message <<<"$case"
  printf 'import vapoursynth as vs\ncore = vs.core\ncore.std.LoadPlugin(path="%s")\nclip = core.std.BlankClip(format=vs.YUV420P8)\ncore.kalvo.Deband(%s).set_output()\n' \
    "$lib" "$args" >"$vs_dir/error.vpy"
  if ! vsrun "$vs_dir/error.vpy" "$vs_dir/error.y4m" && grep -qxF "Python exception: $message" "$vs_dir/vspipe.log"; then
    pass "Deband($args): \"$message\""
  else
    fail "Deband($args): $(grep 'Python exception' "$vs_dir/vspipe.log" || echo 'no error'), expected \"$message\""
  fi
done

# --- AviSynth+ -------------------------------------------------------------------------
# deband.avs in the real host (the project's host program, tests/hosts/avs_host.cpp,
# evaluates it with Import and dumps the planes of every frame), equal to the
# program on the host's own source clip (the script without its kalvo line).
avs_dir=$B/avisynth
mkdir -p "$avs_dir"
avs_pc=$avs_prefix/lib/pkgconfig
avs_lib="$(PKG_CONFIG_PATH="$avs_pc" pkg-config --variable=libdir avisynth)/libavisynth.so"
# shellcheck disable=SC2046
c++ -std=c++17 -O2 -I. $(PKG_CONFIG_PATH="$avs_pc" pkg-config --cflags avisynth) tests/hosts/avs_host.cpp -ldl \
  -o "$avs_dir/avs_host"
# The source: a banded gradient that moves, made by the host's Expr.
substitute "$examples/deband.avs" 'LoadPlugin("/home/me/.local/lib/libkalvo.so")' "LoadPlugin(\"$lib\")" >"$avs_dir/deband.tmp"
substitute "$avs_dir/deband.tmp" "$(grep '^src = BlankClip' "$examples/deband.avs")" \
  "$(grep '^src = BlankClip' "$examples/deband.avs").Expr(\"sx 8 / floor 4 * sy 16 / floor 2 * + frameno + 256 %\")" \
  >"$avs_dir/deband.avs"
grep -v '^kalvo(' "$avs_dir/deband.avs" | sed '$a src' >"$avs_dir/source.avs"
avs_dump() {  # script, raw output
  "$avs_dir/avs_host" "$avs_lib" "$lib" --dump "$2" "Import(\"$1\")" >"$avs_dir/host.log" 2>&1
}
if avs_dump "$avs_dir/deband.avs" "$avs_dir/deband.raw" && avs_dump "$avs_dir/source.avs" "$avs_dir/source.raw"; then
  pass "deband.avs: evaluated by AviSynth+ $(PKG_CONFIG_PATH="$avs_pc" pkg-config --modversion avisynth)"
else
  cat "$avs_dir/host.log"; fail "deband.avs"
fi
# The host's source planes as a y4m stream for the program, and the
# program's frames as raw planes.
python3 - "$avs_dir" <<'PY' || fail "deband.avs: no source planes for the program"
import sys
d = sys.argv[1]
raw = open(d + "/source.raw", "rb").read()
size = 640 * 360 * 3 // 2
with open(d + "/source.y4m", "wb") as f:
    f.write(b"YUV4MPEG2 W640 H360 F24:1 Ip A1:1 C420jpeg\n")
    for n in range(len(raw) // size):
        f.write(b"FRAME\n" + raw[n * size:(n + 1) * size])
PY
kalvo --preset medium/nograin --range 20 --y 40 --output-depth 16 "$avs_dir/source.y4m" "$avs_dir/cli.y4m" 2>/dev/null || true
python3 - "$avs_dir" <<'PY' || fail "deband.avs: the program's output is no y4m stream"
import sys
d = sys.argv[1]
data = open(d + "/cli.y4m", "rb").read()
start, size = data.index(b"\n") + 1, 640 * 360 * 3
frames = [data[p + 6:p + 6 + size] for p in range(start, len(data), 6 + size)]
open(d + "/cli.raw", "wb").write(b"".join(f for f in frames if len(f) == size))
PY
if [ "$(stat -c %s "$avs_dir/deband.raw" 2>/dev/null)" = $((24 * 640 * 360 * 3)) ] && cmp -s "$avs_dir/deband.raw" "$avs_dir/cli.raw"; then
  pass "deband.avs: 24 frames at 16 bits, equal to the program's"
else
  fail "deband.avs: its frames differ from the program's"
fi

# run-avs.sh: the script run on Linux by the project's host program, from
# the source folder, and encoded by ffmpeg losslessly: the host's frames.
substitute "$examples/run-avs.sh" \
  '    --dump deband.raw '"'"'Import("/path/to/deband.avs")'"'" \
  '    --dump deband.raw '"'"'Import("'"$avs_dir/deband.avs"'")'"'" >"$avs_dir/run-avs.tmp"
sed 's|"$HOME/.local/lib/libkalvo.so"|"'"$lib"'"|' "$avs_dir/run-avs.tmp" >"$avs_dir/run-avs.sh"
grep -qF "\"$lib\"" "$avs_dir/run-avs.sh" || fail "run-avs.sh: no \$HOME/.local/lib/libkalvo.so to change"
if (cd "$src" && PKG_CONFIG_PATH="$avs_pc" bash -e "$avs_dir/run-avs.sh") </dev/null >"$avs_dir/run-avs.log" 2>&1 &&
   [ "$(frames_of "$src/deband.mkv")" = 24 ] &&
   cmp -s <(ffmpeg -nostdin -v error -i "$src/deband.mkv" -f rawvideo -pix_fmt yuv420p16le -) "$avs_dir/deband.raw"; then
  pass "run-avs.sh: deband.avs run on Linux and encoded, 24 frames equal to the host's"
else
  tail -5 "$avs_dir/run-avs.log"; fail "run-avs.sh"
fi

# --- a second pass in the hosts ---------------------------------------------------------
# Its recipes' checks, in a file of their own (run here, with the helpers above).
. tests/stages/user-paths/second-pass-hosts.sh

exit $status
