#!/usr/bin/env bash
# The AviSynth plug-in inside the real AviSynth+ 3.7.5: every build of it
# (the project's own host declarations, the host's own header, the C
# binding) loaded by the host and run through a table of cases, every output
# plane compared with the library's kalvo_process_plane on the same source
# planes (tests/hosts/avs_host.cpp), and the multithreading mode the filter
# gives the host read back from the host's own log. Then kalvo.dll inside the
# Windows AviSynth+ under wine, through the C entry: the same mode, frames
# compared with the Linux output, and the program's own cases of requests at
# once with failing source frames (avs_host.cpp built for Windows).
#
# The hosts are built from the folder KALVO_HOST_SOURCES names, by default
# ../shared/hosts (tests/hosts/real_hosts.sh); without it the stage uses an
# AviSynth+ that pkg-config finds, and without either it says what it leaves
# out and how to include it.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"

. tests/hosts/real_hosts.sh

# --- the Linux host ----------------------------------------------------------
pc_path=""
if [ -n "$KALVO_LINUX_HOSTS" ] && [ -d "$KALVO_LINUX_HOSTS/avisynthplus-3.7.5/lib/pkgconfig" ]; then
  pc_path="$KALVO_LINUX_HOSTS/avisynthplus-3.7.5/lib/pkgconfig"
  export PKG_CONFIG_PATH="$pc_path${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi
if ! pkg-config --exists avisynth 2>/dev/null; then
  kalvo_left_out "the plug-in in AviSynth+ 3.7.5, Linux and Windows (nor does pkg-config find an avisynth)"
  exit 0
fi
avs_lib="$(pkg-config --variable=libdir avisynth)/libavisynth.so"
[ -f "$avs_lib" ] || { echo "pkg-config avisynth names no libavisynth.so ($avs_lib)"; exit 1; }
echo "AviSynth+ $(pkg-config --modversion avisynth): $avs_lib"

# --- the builds ----------------------------------------------------------------
# Only the library, except for the host-header build, which also builds and
# runs the unit tests: the default build must pass them with the host's
# development files installed.
lean=(-DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF)
build() {  # folder, options...
  local dir=$1; shift
  cmake -S . -B "$dir" "${lean[@]}" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; echo "configuring $dir failed"; exit 1; }
}
mkdir -p build-ci
build build-ci/avs-own -DKALVO_BUILD_TESTS=OFF -DKALVO_USE_AVISYNTH_H=OFF -DKALVO_AVISYNTH_ENTRY=cpp
build build-ci/avs-header -DKALVO_BUILD_TESTS=ON -DKALVO_USE_AVISYNTH_H=ON -DKALVO_AVISYNTH_ENTRY=cpp
build build-ci/avs-c -DKALVO_BUILD_TESTS=OFF -DKALVO_USE_AVISYNTH_H=OFF -DKALVO_AVISYNTH_ENTRY=c
grep -q 'AviSynth adapter: host header in' build-ci/avs-header.configure.log ||
  { echo "the host-header build did not find the host's avisynth.h"; exit 1; }
grep -q "the project's own host declarations" build-ci/avs-own.configure.log ||
  { echo "the own-declarations build used a host header"; exit 1; }
cmake --build build-ci/avs-own -j "$KALVO_JOBS" --target kalvo >/dev/null
cmake --build build-ci/avs-c -j "$KALVO_JOBS" --target kalvo >/dev/null
cmake --build build-ci/avs-header -j "$KALVO_JOBS" >/dev/null
ctest --test-dir build-ci/avs-header -j "$KALVO_JOBS" --output-on-failure >build-ci/avs-header.ctest.log 2>&1 ||
  { tail -40 build-ci/avs-header.ctest.log; echo "unit tests of the host-header build FAILED"; exit 1; }
echo "host-header build: $(grep -E 'tests passed' build-ci/avs-header.ctest.log)"

# The entries each build offers: the host tries AvisynthPluginInit3 first, so
# the C build must not have it.
entries() { nm -D --defined-only "$1" | awk '{print $3}' | grep -E '^(AvisynthPluginInit3|avisynth_c_plugin_init2?)$' | sort | tr '\n' ' '; }
for b in own header; do
  [ "$(entries build-ci/avs-$b/libkalvo.so)" = "AvisynthPluginInit3 " ] ||
    { echo "avs-$b exports $(entries build-ci/avs-$b/libkalvo.so)instead of the C++ entry alone"; exit 1; }
done
[ "$(entries build-ci/avs-c/libkalvo.so)" = "avisynth_c_plugin_init avisynth_c_plugin_init2 " ] ||
  { echo "avs-c exports $(entries build-ci/avs-c/libkalvo.so)instead of the C entries alone"; exit 1; }

# --- the host program and the table ----------------------------------------------------
host_dir=build-ci/avs-host
mkdir -p "$host_dir"
host="$host_dir/avs_host"
# shellcheck disable=SC2046
# The program counts the plug-in's cores through a kalvo_create of its own,
# which the plug-in must see (avs_host.cpp).
c++ -std=c++17 -O2 -Wall -Werror -I. $(pkg-config --cflags avisynth) tests/hosts/avs_host.cpp -ldl \
  -Wl,--export-dynamic-symbol=kalvo_create -o "$host"

# The filter's own multithreading mode, as the host sees it: a script that
# forces a mode other than the one the filter asks for makes the host warn
# "NAME() specifies an MT-mode for itself, but a script forced a different
# one" (NAME is the plug-in's file name, libkalvo or kalvo, "_" and the
# function's). The four names
# are the same filter, forced to the one-object mode (1), one object per
# thread (2) and one thread at a time (3). The C++ binding asks for 1, so
# only 2 and 3 may be warned about, and both must be; the C binding asks for
# 2 (the host reads a request's error from the object), so only 1 and 3.
mt_mode_script='SetLogParams("stderr", LOG_INFO)
SetFilterMTMode("kalvo", MT_NICE_FILTER, true)
SetFilterMTMode("kalvo_i", MT_MULTI_INSTANCE, true)
SetFilterMTMode("velmorande_deband", MT_SERIALIZED, true)
s = BlankClip(length=4, width=64, height=32, pixel_type="YV12")
StackVertical(s.kalvo(), s.kalvo_i(), s.velmorande_deband(), s.velmorande_deband_i()).Prefetch(4)'
warned_cpp="kalvo_i velmorande_deband" warned_c="kalvo velmorande_deband"
check_mt_mode_log() {  # log file, names expected warned; prints the fault, if any
  local log=$1 expected=$2 forced="specifies an MT-mode for itself, but a script forced a different one"
  local warned
  warned=$(tr -d '\r' <"$log" | sed -n "s/^WARNING: \(lib\)\{0,1\}kalvo_\([a-z_]*\)() $forced.*/\2/p" |
    sort -u | tr '\n' ' ')
  [ "$warned" = "$expected " ] ||
    { echo "the host warned about forced modes of: ${warned:-nothing} (expected $expected)"; return 1; }
  if tr -d '\r' <"$log" | grep -q "has no MT-mode set"; then
    echo "the host found no MT-mode of the filter"; return 1
  fi
}

status=0
for b in own header c; do
  log="$host_dir/$b.log"
  if "$host" "$avs_lib" "$PWD/build-ci/avs-$b/libkalvo.so" >"$log" 2>&1; then
    echo "AviSynth+ (Linux), build avs-$b: $(tail -1 "$log")"
  else
    grep -v '^PASS' "$log" || true
    echo "AviSynth+ (Linux), build avs-$b: FAILED"
    status=1
  fi
done
for b in own header c; do
  log="$host_dir/$b.mt-mode.log"
  fault=""
  expected=$warned_cpp said="one object shared by the host's threads"
  [ "$b" = c ] && expected=$warned_c said="one object per thread of the host's"
  if "$host" "$avs_lib" "$PWD/build-ci/avs-$b/libkalvo.so" --dump "$host_dir/$b.mt-mode.raw" "$mt_mode_script" \
       >"$log" 2>&1 && fault=$(check_mt_mode_log "$log" "$expected"); then
    echo "AviSynth+ (Linux), build avs-$b: the filter asks for $said"
  else
    cat "$log"; echo "${fault:-the host failed}"
    echo "AviSynth+ (Linux), build avs-$b: multithreading mode FAILED"
    status=1
  fi
done
[ "$status" = 0 ] || exit 1

# --- kalvo.dll in the Windows AviSynth+ under wine ---------------------------------------
win_avs="${KALVO_WIN_HOSTS:+$KALVO_WIN_HOSTS/avisynthplus-3.7.5}"
if [ -z "$win_avs" ] || [ ! -f "$win_avs/bin/AviSynth.dll" ]; then
  if [ -n "$KALVO_LINUX_HOSTS" ]; then
    echo "no Windows AviSynth+ built (build-ci/winhosts): the Windows half is not run"
  else
    kalvo_left_out "kalvo.dll in the Windows AviSynth+ under wine"
  fi
  exit 0
fi
if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ ! -x /usr/lib/wine/wine64 ]; then
  echo "mingw-w64 or wine64 missing: the Windows half is not run"; exit 1
fi
wb=build-ci/avs-win
cmake -S . -B "$wb" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" "${lean[@]}" \
  -DKALVO_BUILD_TESTS=OFF >"$wb.configure.log" 2>&1 || { cat "$wb.configure.log"; exit 1; }
cmake --build "$wb" -j "$KALVO_JOBS" --target kalvo >/dev/null
dll="$PWD/$wb/bin/kalvo.dll"
dll_entries=$(x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' |
  grep -E '^(AvisynthPluginInit3|avisynth_c_plugin_init2?)$' | sort | tr '\n' ' ')
[ "$dll_entries" = "avisynth_c_plugin_init avisynth_c_plugin_init2 " ] ||
  { echo "kalvo.dll offers $dll_entries instead of the C entries alone"; exit 1; }

export WINEPREFIX="$PWD/$wb/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
stop_wineserver() { /usr/lib/wine/wineserver64 -k 2>/dev/null || true; }
trap stop_wineserver EXIT
work="$wb/cases"
rm -rf "$work" && mkdir -p "$work"

# One case: the same script in both hosts; frames byte for byte equal to the
# Linux host's (which the table above proved equal to the library), or the
# same message.
run_win_case() {  # name, script, expected message
  local name=$1 script=$2 message=${3:-}
  local out="$PWD/$work/$name"
  if [ -n "$message" ]; then
    if wine_run "$out.log" 120 "$win_avs_host" "Z:$avs_dll" "Z:$dll" --dump "Z:$out.win.raw" "$script"; then
      echo "$name: no error; expected \"$message\""; return 1
    fi
    got=$(tr -d '\r' <"$out.log" | sed -n 's/^AviSynth error: //p' | head -1)
    [ "$got" = "$message" ] || { echo "$name: message \"$got\", expected \"$message\""; return 1; }
    return 0
  fi
  # wine_run starts once more a host that wine itself cut short.
  local rc=0
  wine_run "$out.log" 180 "$win_avs_host" "Z:$avs_dll" "Z:$dll" --dump "Z:$out.win.raw" "$script" || rc=$?
  [ "$rc" = 0 ] ||
    { tr -d '\r' <"$out.log" | tail -5; echo "$name: the Windows host failed (status $rc)"; return 1; }
  "$host" "$avs_lib" "$PWD/build-ci/avs-own/libkalvo.so" --dump "$out.linux.raw" "$script" >>"$out.log" 2>&1 ||
    { echo "$name: the Linux host failed"; return 1; }
  [ -s "$out.win.raw" ] && cmp -s "$out.win.raw" "$out.linux.raw" ||
    { echo "$name: frames differ from the Linux host's"; return 1; }
}
. tests/hosts/wine_run.sh
export -f run_win_case wine_run
# The project's host program (tests/hosts/avs_host.cpp), built for Windows
# against the Windows host's header, loads AviSynth.dll and kalvo.dll.
win_avs_host="$PWD/$wb/avs_host.exe"
avs_dll="$win_avs/bin/AviSynth.dll"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -Wall -Werror -I. -I"$win_avs/include/avisynth" \
  tests/hosts/avs_host.cpp -static -o "$win_avs_host"
export wine win_avs_host avs_dll dll host avs_lib work

start=$(date +%s)
timeout 120 "$wine" wineboot --init >"$wb/wineboot.log" 2>&1 || { cat "$wb/wineboot.log"; exit 1; }
mt_log="$PWD/$work/mt-mode.log"
if wine_run "$mt_log" 180 "$win_avs_host" "Z:$avs_dll" "Z:$dll" --dump "Z:$PWD/$work/mt-mode.raw" "$mt_mode_script" &&
     fault=$(check_mt_mode_log "$mt_log" "$warned_c"); then
  echo "kalvo.dll in AviSynth+ (Windows, wine), C entry: the filter asks for one object per thread of the host's"
else
  tr -d '\r' <"$mt_log" | tail -20; echo "${fault:-the Windows host failed}"
  echo "kalvo.dll in AviSynth+ (Windows, wine): multithreading mode FAILED"
  exit 1
fi
# The program's own cases: frames requested at once by many threads, even
# source frames failing, and the same under Prefetch(8), inside
# AviSynth.dll under wine.
threads_log="$PWD/$work/failing-source.log"
if wine_run "$threads_log" 180 "$win_avs_host" "Z:$avs_dll" "Z:$dll" --only failing-source; then
  echo "kalvo.dll in AviSynth+ (Windows, wine), C entry: $(tr -d '\r' <"$threads_log" | tail -1) (requests at once, failing source frames)"
else
  tr -d '\r' <"$threads_log" | grep -v '^PASS' | tail -20
  echo "kalvo.dll in AviSynth+ (Windows, wine): requests at once with failing source frames FAILED"
  exit 1
fi
# The whole table, a few cases at a time.
"$host" --list >"$work/cases.tsv"
total=$(wc -l <"$work/cases.tsv")
failed=0
while IFS=$'\t' read -r name script message; do
  printf '%s\0%s\0%s\0' "$name" "$script" "$message"
done <"$work/cases.tsv" |
  xargs -0 -n 3 -P "$(( KALVO_JOBS < 6 ? KALVO_JOBS : 6 ))" bash -c 'run_win_case "$@" || echo FAILED' _ \
  >"$work/results.log" 2>&1 || true
failed=$(grep -c 'FAILED' "$work/results.log" || true)
if [ "$failed" != 0 ]; then
  cat "$work/results.log"
  echo "kalvo.dll in AviSynth+ (Windows, wine): $failed of $total cases FAILED"
  exit 1
fi
echo "kalvo.dll in AviSynth+ (Windows, wine), C entry: $total passed, 0 failed ($(( $(date +%s) - start ))s)"
cat "$work"/*.retries 2>/dev/null || true
