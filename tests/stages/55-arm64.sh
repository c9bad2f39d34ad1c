#!/usr/bin/env bash
# The aarch64 Linux build, cross-compiled with Debian's cross compilers
# (cmake/aarch64-linux-gnu.cmake) and run under qemu user-mode emulation:
#   1. the library, the programs, the tests and the benchmarks build for
#      aarch64, and the library exports its entry points and nothing else;
#   2. the unit tests pass under qemu;
#   3. kalvo --version names the kernel family that opt -1 runs;
#   4. the aarch64 kalvo writes, for sample clips of every layout and depth,
#      at every --opt, with dynamic grain and each dither, the same bytes as
#      the x86-64 build;
#   5. the aarch64 plug-ins inside real aarch64 hosts (VapourSynth R65 and R77,
#      the latter with its guard pattern; AviSynth+ 3.7.5, cross-built by
#      tests/hosts/build-hosts.sh from their release archives): the same tables of cases and
#      messages as the x86-64 host stages, every plane compared with the
#      aarch64 library and with the x86-64 library's output. Without the
#      host sources (KALVO_HOST_SOURCES, by default ../shared/hosts) this
#      part says so and is left out.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
B=build-ci/arm64
triple=aarch64-linux-gnu
sysroot=/usr/$triple
qemu=(qemu-aarch64 -L "$sysroot")
mkdir -p build-ci
start=$(date +%s)

for tool in $triple-g++ qemu-aarch64; do
  command -v $tool >/dev/null || { echo "$tool is not installed (.ci/packages)"; exit 1; }
done
gtest_src=/usr/src/googletest
[ -f "$gtest_src/CMakeLists.txt" ] || { echo "GoogleTest sources missing in $gtest_src"; exit 1; }

# --- 1. the cross build --------------------------------------------------------------
target_root=build-ci/target/arm64
[ -d "$target_root/usr/lib/$triple" ] ||
  echo "no Google Benchmark for arm64 in $target_root (bash .ci/install unpacks it): no benchmarks"
cmake -S . -B "$B" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DKALVO_WERROR=ON -DKALVO_GTEST_FROM_SOURCE="$gtest_src" -DKALVO_TARGET_ROOT="$PWD/$target_root" \
  >"$B.configure.log" 2>&1 || { cat "$B.configure.log"; echo "configuring the aarch64 build failed"; exit 1; }
cmake --build "$B" -j "$KALVO_JOBS" >"$B.build.log" 2>&1 ||
  { grep -E 'error|warning' "$B.build.log" | head -40; tail -20 "$B.build.log"; echo "the aarch64 build failed"; exit 1; }

programs=("$B/libkalvo.so" "$B/tools/kalvo" "$B/tools/kalvo-make-sample" "$B/tests/kalvo_tests")
[ -d "$target_root/usr/lib/$triple" ] && programs+=("$B/bench/kalvo_bench")
for f in "${programs[@]}"; do
  [ -f "$f" ] || { echo "the aarch64 build made no $f"; exit 1; }
  file -L "$f" | grep -q 'ARM aarch64' || { echo "$f is not an aarch64 program: $(file -L "$f")"; exit 1; }
done
. tests/library_exports.sh  # the entry points of core/exports.map
extra=$($triple-nm -D --defined-only "$B/libkalvo.so" | awk '{print $3}' |
        grep -v -E "$(library_exports_pattern)" || true)
[ -z "$extra" ] || { echo "the aarch64 libkalvo.so exports more than its entry points:"; echo "$extra"; exit 1; }
echo "aarch64 build: ${programs[*]##*/}, exports only the entry points ($(( $(date +%s) - start ))s)"

# --- 2. the unit tests under qemu ------------------------------------------------------
t=$(date +%s)
ctest --test-dir "$B" --output-on-failure --timeout 900 -j "$KALVO_JOBS" >"$B.ctest.log" 2>&1 ||
  { cat "$B.ctest.log"; echo "the aarch64 unit tests under qemu FAILED"; exit 1; }
echo "aarch64 unit tests under qemu: $(grep -E 'tests passed' "$B.ctest.log") ($(( $(date +%s) - t ))s)"
if [ -f "$B/bench/kalvo_bench" ]; then
  # Under qemu a benchmark measures the emulator, not a processor: this only
  # shows that the program runs.
  timeout 300 "${qemu[@]}" "$B/bench/kalvo_bench" --benchmark_filter='BM_kernel/opt:1/mode:2/dither:3/in:8' \
    --benchmark_min_time=0 >"$B.bench.log" 2>&1 || { cat "$B.bench.log"; echo "kalvo_bench under qemu FAILED"; exit 1; }
  echo "aarch64 kalvo_bench runs under qemu (its figures measure the emulator)"
fi

# --- 3. the kernel family ----------------------------------------------------------------
family=reference
compgen -G "kernels/arm/*.cpp" >/dev/null && family=NEON
version=$("${qemu[@]}" "$B/tools/kalvo" --version)
echo "$version" | grep -qx "kernels: $family" ||
  { echo "$version"; echo "the aarch64 kalvo --version does not name the $family kernels"; exit 1; }
echo "aarch64 kalvo --version: $(echo "$version" | tail -1)"

# --- 4. the command-line program against the x86-64 build -----------------------------
native=build-ci/native
if [ ! -x "$native/tools/kalvo" ] || [ ! -x "$native/tools/kalvo-make-sample" ] || [ ! -f "$native/libkalvo.so" ]; then
  native=build-ci/arm64-native
  echo "no complete x86-64 build in build-ci/native: building one in $native"
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=OFF \
    -DKALVO_BUILD_BENCH=OFF >"$native.log" 2>&1 && cmake --build "$native" -j "$KALVO_JOBS" >>"$native.log" 2>&1 ||
    { tail -30 "$native.log"; echo "the x86-64 build failed"; exit 1; }
fi
work="$B/cli-check"
rm -rf "$work" && mkdir -p "$work"
# One case: the clip made by both builds' kalvo-make-sample (the same bytes),
# then filtered by both builds' kalvo with the same options.
cli_case() {  # name, sample options, then kalvo's options
  local name=$1 sample_opts=$2; shift 2
  local d="$work/$name"
  # shellcheck disable=SC2086
  "$native/tools/kalvo-make-sample" $sample_opts "$d.in.y4m" 2>"$d.log" &&
    "${qemu[@]}" "$B/tools/kalvo-make-sample" $sample_opts "$d.in.arm.y4m" 2>>"$d.log" &&
    cmp -s "$d.in.y4m" "$d.in.arm.y4m" || { echo "$name: the sample clips differ"; return 1; }
  "$native/tools/kalvo" "$@" "$d.in.y4m" "$d.out.y4m" 2>>"$d.log" &&
    "${qemu[@]}" "$B/tools/kalvo" "$@" "$d.in.y4m" "$d.out.arm.y4m" 2>>"$d.log" ||
    { cat "$d.log"; echo "$name: kalvo failed"; return 1; }
  cmp -s "$d.out.y4m" "$d.out.arm.y4m" || { echo "$name: the aarch64 output differs from the x86-64 one"; return 1; }
  rm -f "$d.in.arm.y4m" "$d.out.arm.y4m" "$d.in.y4m" "$d.out.y4m"
}
export -f cli_case
export native B work
export qemu_cmd="${qemu[*]}"
t=$(date +%s)
cases="$work/cases.txt"
: >"$cases"
i=0
for colour in 420jpeg 422 444 mono 420p10 422p10 444p10 mono10 420p12 444p16 mono16 420p9; do
  for opt in -1 0 1 2 3; do
    for dither in 1 2 3 4; do
      # Output depths and the four kernel variants spread over the table.
      case $dither in 1) depth=16 ;; 2) depth=10 ;; 3) depth=8 ;; 4) depth=-1 ;; esac
      mode=$(( i % 2 + 1 )); blur=--blur-first; [ $(( i / 2 % 2 )) = 1 ] && blur=--no-blur-first
      printf '%s\0%s\0%s\0' "$colour.opt$opt.d$dither" "--width 72 --height 40 --frames 3 --colour $colour --seed $i" \
        "--opt $opt --dither-algo $dither --output-depth $depth --sample-mode $mode $blur --dynamic-grain --seed $i --threads 2" >>"$cases"
      i=$((i + 1))
    done
  done
done
xargs -0 -n 3 -P "$KALVO_JOBS" bash -c 'qemu=($qemu_cmd); name=$1 sample=$2; read -r -a opts <<<"$3"; cli_case "$name" "$sample" "${opts[@]}" || echo FAILED' _ \
  <"$cases" >"$work/results.log" 2>&1 || true
failed=$(grep -c FAILED "$work/results.log" || true)
if [ "$failed" != 0 ]; then
  cat "$work/results.log"; echo "aarch64 kalvo against x86-64: $failed of $i cases FAILED"; exit 1
fi
echo "aarch64 kalvo against x86-64 (12 layouts and depths, opt -1..3, dithers 1..4, dynamic grain): $i passed, 0 failed ($(( $(date +%s) - t ))s)"

# --- 5. the plug-ins inside the aarch64 hosts -------------------------------------------
# (The x86-64 Linux hosts, for the x86-64 side of the comparisons, come
# with them.)
KALVO_NO_WIN_HOSTS=1 . tests/hosts/real_hosts.sh
if [ ${#kalvo_linux_hosts[@]} != 3 ]; then
  kalvo_left_out "the aarch64 plug-ins in the aarch64 VapourSynth and AviSynth+ hosts under qemu"
  echo "stage time: $(( $(date +%s) - start ))s"
  exit 0
fi
t=$(date +%s)
arm_hosts=build-ci/armhosts
kalvo_build_hosts "$arm_hosts" $triple || exit 1
[ -n "$KALVO_LINUX_HOSTS" ] || { echo "the x86-64 Linux hosts were not built"; exit 1; }
arm_pfx="$PWD/$arm_hosts"
echo "aarch64 hosts and x86-64 hosts ready ($(( $(date +%s) - t ))s)"

# The plug-in builds beside the full one: without the VapourSynth API-4
# entry, and with the AviSynth C entry. Only the library.
t=$(date +%s)
lean=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON
      -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF)
plugin_build() {  # folder, options...
  local dir=$1; shift
  cmake -S . -B "$dir" "${lean[@]}" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$(( KALVO_JOBS / 2 > 0 ? KALVO_JOBS / 2 : 1 ))" --target kalvo >>"$dir.log" 2>&1
}
plugin_build "$B-api3" -DKALVO_VAPOURSYNTH_API4=OFF & p1=$!
plugin_build "$B-avs-c" -DKALVO_AVISYNTH_ENTRY=c & p2=$!
wait $p1 && wait $p2 || { tail -20 "$B-api3.log" "$B-avs-c.log"; echo "an aarch64 plug-in build failed"; exit 1; }
entries() { $triple-nm -D --defined-only "$1" | awk '{print $3}' |
            grep -E '^(VapourSynthPluginInit2?|AvisynthPluginInit3|avisynth_c_plugin_init2?)$' | sort | tr '\n' ' '; }
[ "$(entries "$B/libkalvo.so")" = "AvisynthPluginInit3 VapourSynthPluginInit VapourSynthPluginInit2 " ] &&
  [ "$(entries "$B-api3/libkalvo.so")" = "AvisynthPluginInit3 VapourSynthPluginInit " ] &&
  [ "$(entries "$B-avs-c/libkalvo.so")" = "VapourSynthPluginInit VapourSynthPluginInit2 avisynth_c_plugin_init avisynth_c_plugin_init2 " ] ||
  { echo "entries: $(entries "$B/libkalvo.so")/ $(entries "$B-api3/libkalvo.so")/ $(entries "$B-avs-c/libkalvo.so")"
    echo "the aarch64 plug-in builds do not offer the entries they should"; exit 1; }
echo "aarch64 plug-in builds: full, without the API-4 entry, with the AviSynth C entry ($(( $(date +%s) - t ))s)"

status=0
check="$B/host-check"
rm -rf "$check" && mkdir -p "$check"
x86_lib="$PWD/$native/libkalvo.so"

# VapourSynth. The project's host program, built for aarch64 against each
# host: the table of cases of the x86-64 stage with its exact messages, every
# plane compared with the aarch64 library. Then a second host program of the
# project's own (tests/hosts/vs_run.cpp, built for aarch64) runs
# the table of tests/hosts/vs_cases.sh, its dumped planes compared with the
# x86-64 library on its dumped source planes.
. tests/hosts/vs_cases.sh
x86_checker="$check/vs_host_check-x86"
x86_vs="$KALVO_LINUX_HOSTS/vapoursynth-R77"
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -Wall -Wextra -Werror -I. \
  $(PKG_CONFIG_PATH="$x86_vs/lib/pkgconfig" pkg-config --cflags vapoursynth | sed 's/-I/-isystem /g') \
  tests/hosts/vs_host_check.cpp $(PKG_CONFIG_PATH="$x86_vs/lib/pkgconfig" pkg-config --libs vapoursynth) \
  -Wl,-rpath,"$x86_vs/lib" -ldl -pthread -o "$x86_checker"
vs_one_case() {  # host, build, case index
  local host=$1 build=$2 i=$3 cname format width height frames args error
  IFS='|' read -r cname format width height frames args error <<<"${vs_host_cases[$i]}"
  local exe=("$check/vs_run-$host" "$arm_pfx/vapoursynth-R${host#vs}/lib/libvapoursynth.so")
  local log="$check/$host-${build##*/}-$i.log"
  local size=(--format "$format" --width "$width" --height "$height" --frames "$frames")
  # shellcheck disable=SC2086
  if [ -n "$error" ]; then
    timeout 300 "${qemu[@]}" "${exe[@]}" --plugin "$PWD/$build/libkalvo.so" --ns kalvo --func Deband "${size[@]}" \
      --expect-error $args >"$log" 2>&1 && grep -qxF "expected error: $error" "$log" && return 0
  else
    local src="$check/$host-src-$i.raw" out="$check/$host-${build##*/}-$i.raw"
    timeout 300 "${qemu[@]}" "${exe[@]}" "${size[@]}" --dump "$src" >"$log" 2>&1 &&
      timeout 300 "${qemu[@]}" "${exe[@]}" --plugin "$PWD/$build/libkalvo.so" --ns kalvo --func Deband "${size[@]}" \
        --dump "$out" $args >>"$log" 2>&1 &&
      "$x86_checker" compare "$x86_lib" "$(vs_format "$format")" "$width" "$height" "$frames" "$src" "$out" \
        $(echo "$args" | sed 's/--threads [0-9]*//') >>"$log" 2>&1 && return 0
  fi
  echo "FAIL $host ${build##*/}: $cname"; tail -5 "$log"; return 1
}
for v in R65 R77; do
  host=vs${v#R}
  inc="$arm_pfx/vapoursynth-$v/include/vapoursynth"
  lib="$arm_pfx/vapoursynth-$v/lib"
  prog="$check/vs_host_check-$host"
  $triple-g++ -std=c++17 -O2 -Wall -Wextra -Werror -I. -isystem "$inc" tests/hosts/vs_host_check.cpp \
    -L"$lib" -lvapoursynth -Wl,-rpath,"$lib" -ldl -pthread -o "$prog"
  $triple-g++ -std=c++17 -O2 -Wall -Wextra -Werror -isystem "$inc" tests/hosts/vs_run.cpp -ldl -pthread \
    -o "$check/vs_run-$host"
  guard=""
  grep -q '^guard_pattern=yes' "$lib/pkgconfig/vapoursynth.pc" && guard=", guard pattern on"
  if [ -n "$guard" ]; then
    # The guard works: a write before a frame aborts the host.
    log="$check/guard-$host.log"
    rc=$( { (ulimit -c 0; timeout 120 "${qemu[@]}" "$check/vs_run-$host" "$lib/libvapoursynth.so" --write-before) \
            >"$log" 2>&1; echo $?; } 2>>"$log" )
    if [ "$rc" != 0 ] && grep -q 'Guard memory corrupted in frame 0 returned from vs_run_source' "$log"; then
      echo "aarch64 VapourSynth $v$guard: a write before a frame aborts the host (status $rc)"
    else
      cat "$log"; echo "aarch64 VapourSynth $v$guard: a write before a frame went unseen (status $rc): guard FAILED"
      status=1
    fi
  fi
  for entry in "$B:4:full" "$B-api3:3:no API-4 entry"; do
    IFS=: read -r build api what <<<"$entry"
    log="$check/$host-${build##*/}-table.log"
    if timeout 900 "${qemu[@]}" "$prog" run "$PWD/$build/libkalvo.so" "$api" >"$log" 2>&1; then
      echo "aarch64 VapourSynth $v$guard: kalvo ($what), API $api, the project's host program: $(tail -1 "$log")"
    else
      echo "aarch64 VapourSynth $v$guard: kalvo ($what), API $api, the project's host program: FAILED"
      grep -v '^ok ' "$log" | head -40; status=1
    fi
  done
  for entry in "$B:full" "$B-api3:no API-4 entry"; do
    IFS=: read -r build what <<<"$entry"
    indices=("${!vs_host_cases[@]}")
    [ "$build" = "$B-api3" ] && indices=("${vs_api3_cases[@]}")
    passed=0; failed=0
    pids=()
    for i in "${indices[@]}"; do
      vs_one_case "$host" "$build" "$i" >"$check/$host-${build##*/}-$i.result" 2>&1 & pids+=($!)
      if [ ${#pids[@]} -ge "$KALVO_JOBS" ]; then wait "${pids[0]}" || true; pids=("${pids[@]:1}"); fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || true; done
    for i in "${indices[@]}"; do
      r="$check/$host-${build##*/}-$i.result"
      if [ -s "$r" ]; then failed=$((failed + 1)); cat "$r"; else passed=$((passed + 1)); fi
    done
    echo "aarch64 VapourSynth $v$guard: kalvo ($what), vs_run, same planes as the x86-64 library: $passed passed, $failed failed"
    [ "$failed" = 0 ] || status=1
  done
done

# AviSynth+. The project's host program, built for aarch64 against the
# host's header: its table of cases with their messages, every plane
# compared with the aarch64 library (the C++ entry and the C entry). Then
# every case's frames byte for byte equal to the x86-64 host's with the
# x86-64 library.
avs_arm="$arm_pfx/avisynthplus-3.7.5"
avs_x86="$KALVO_LINUX_HOSTS/avisynthplus-3.7.5"
arm_avs_host="$check/avs_host-arm"
x86_avs_host="$check/avs_host-x86"
# shellcheck disable=SC2046
$triple-g++ -std=c++17 -O2 -Wall -Werror -I. $(PKG_CONFIG_LIBDIR="$avs_arm/lib/pkgconfig" pkg-config --cflags avisynth) \
  tests/hosts/avs_host.cpp -ldl -Wl,--export-dynamic-symbol=kalvo_create -o "$arm_avs_host"
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -Wall -Werror -I. $(PKG_CONFIG_PATH="$avs_x86/lib/pkgconfig" pkg-config --cflags avisynth) \
  tests/hosts/avs_host.cpp -ldl -Wl,--export-dynamic-symbol=kalvo_create -o "$x86_avs_host"
for entry in "$B:C++ entry" "$B-avs-c:C entry"; do
  IFS=: read -r build what <<<"$entry"
  log="$check/avs-${build##*/}-table.log"
  if timeout 900 "${qemu[@]}" "$arm_avs_host" "$avs_arm/lib/libavisynth.so" "$PWD/$build/libkalvo.so" >"$log" 2>&1; then
    echo "aarch64 AviSynth+ 3.7.5: kalvo ($what), the project's host program: $(tail -1 "$log")"
  else
    grep -v '^PASS' "$log" | head -40
    echo "aarch64 AviSynth+ 3.7.5: kalvo ($what), the project's host program: FAILED"; status=1
  fi
done
avs_case() {  # name, script, expected message
  local name=$1 script=$2 message=${3:-}
  [ -z "$message" ] || return 0  # the messages are checked by the table
  local out="$check/avs-$name"
  timeout 300 "${qemu[@]}" "$arm_avs_host" "$avs_arm/lib/libavisynth.so" "$PWD/$B/libkalvo.so" --dump "$out.arm.raw" \
    "$script" >"$out.log" 2>&1 || { tail -5 "$out.log"; echo "$name: the aarch64 host failed"; return 1; }
  "$x86_avs_host" "$avs_x86/lib/libavisynth.so" "$x86_lib" --dump "$out.x86.raw" "$script" >>"$out.log" 2>&1 ||
    { tail -5 "$out.log"; echo "$name: the x86-64 host failed"; return 1; }
  [ -s "$out.arm.raw" ] && cmp -s "$out.arm.raw" "$out.x86.raw" ||
    { echo "$name: frames differ from the x86-64 host's"; return 1; }
  rm -f "$out.arm.raw" "$out.x86.raw"
}
export -f avs_case
export check arm_avs_host x86_avs_host avs_arm avs_x86 x86_lib
"$x86_avs_host" --list >"$check/avs-cases.tsv"
total=$(grep -c -v -P '\t.*\t' "$check/avs-cases.tsv" || true)
while IFS=$'\t' read -r name script message; do
  printf '%s\0%s\0%s\0' "$name" "$script" "$message"
done <"$check/avs-cases.tsv" |
  xargs -0 -n 3 -P "$KALVO_JOBS" bash -c 'qemu=($qemu_cmd); avs_case "$@" || echo FAILED' _ >"$check/avs-results.log" 2>&1 || true
failed=$(grep -c FAILED "$check/avs-results.log" || true)
if [ "$failed" != 0 ]; then
  cat "$check/avs-results.log"; echo "aarch64 AviSynth+ against x86-64: $failed of $total cases FAILED"; status=1
else
  echo "aarch64 AviSynth+ 3.7.5: frames of every case equal to the x86-64 host's: $total passed, 0 failed"
fi

echo "stage time: $(( $(date +%s) - start ))s"
exit $status
