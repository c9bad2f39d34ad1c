#!/usr/bin/env bash
# The Windows x64 build, cross-compiled with mingw-w64: kalvo.dll must export
# exactly the library's entry points and need no MinGW runtime DLL, and the
# unit tests must pass under wine.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
B=build-ci/windows
triple=x86_64-w64-mingw32

# Debian's GoogleTest sources, compiled for the target.
gtest_src=/usr/src/googletest
[ -f "$gtest_src/CMakeLists.txt" ] || { echo "GoogleTest sources missing in $gtest_src"; exit 1; }

cmake -S . -B "$B" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_BENCH=OFF \
  -DKALVO_GTEST_FROM_SOURCE="$gtest_src" >/dev/null
# Everything: the DLL, the command-line programs and every test program, all
# into $B/bin (Windows finds a program's DLLs beside it).
cmake --build "$B" -j "$KALVO_JOBS"

bin="$B/bin"
dll="$bin/kalvo.dll"
tests_exe="$bin/kalvo_tests.exe"
programs=("$dll")
while IFS= read -r exe; do programs+=("$exe"); done < <(find "$bin" -maxdepth 1 -name '*.exe' | sort)
tool_exe=""
if [ -f tools/CMakeLists.txt ]; then
  tool_exe="$bin/kalvo.exe"
  [ -f "$tool_exe" ] || { echo "the tools folder is built but no kalvo.exe came out"; exit 1; }
fi

# Exports: the library functions of core/exports.map and the entry points of
# the adapters that are built, by their plain names, and nothing else.
. tests/library_exports.sh
expected=$(library_exports | grep '^kalvo_')
[ -f vapoursynth/CMakeLists.txt ] && expected+=" VapourSynthPluginInit VapourSynthPluginInit2"
# AviSynth through its C interface, which works in hosts of every compiler;
# not AvisynthPluginInit3, which a host would try first and which cannot
# work across the compilers' C++ ABIs.
[ -f avisynth/CMakeLists.txt ] && expected+=" avisynth_c_plugin_init avisynth_c_plugin_init2"
expected=$(echo $expected | tr ' ' '\n' | sort)
exports=$($triple-objdump -p "$dll" |
          awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort)
if [ "$exports" != "$expected" ]; then
  echo "kalvo.dll exports differ from its entry points:"
  diff <(echo "$expected") <(echo "$exports") || true
  exit 1
fi

# Imports: system DLLs only (and kalvo.dll for the programs linked to it),
# so that nothing of the MinGW runtime has to travel with the files.
system_dll='^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|ntdll|user32|advapi32|shell32|ole32|ws2_32|bcrypt)\.dll$'
for f in "${programs[@]}"; do
  bad=$($triple-objdump -p "$f" | awk '/DLL Name:/ {print $3}' |
        grep -v -i -E "$system_dll" | grep -v -x -i 'kalvo.dll' || true)
  if [ -n "$bad" ]; then
    echo "$(basename "$f") needs DLLs that Windows does not have:"; echo "$bad"; exit 1
  fi
done
echo "kalvo.dll: exports $(echo $exports), imports only system DLLs"

# The AVX2 kernels: the Windows stack is only 16-byte aligned, so no aligned
# 256-bit move may be left in their object (the assembler makes them
# unaligned); an aligned spill would fault on a processor with AVX2.
avx2_object=$(find "$B" -name 'vector_kernel_avx2.cpp.obj' | head -n 1)
if [ -n "$avx2_object" ]; then
  aligned=$($triple-objdump -d "$avx2_object" | grep -E 'vmov(dqa|aps|apd|ntdqa)[^,]*,?.*%ymm' || true)
  if [ -n "$aligned" ]; then
    echo "the AVX2 kernels keep aligned 256-bit moves:"; echo "$aligned" | head -n 5; exit 1
  fi
  echo "AVX2 kernels: no aligned 256-bit move"
fi

# wine: Debian keeps the 64-bit loader outside PATH.
if command -v wine64 >/dev/null; then wine=$(command -v wine64)
elif [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64
elif command -v wine >/dev/null; then wine=$(command -v wine)
else echo "wine64 is not installed"; exit 1
fi
if [ -x "$(dirname "$wine")/wineserver64" ]; then wineserver=$(dirname "$wine")/wineserver64
else wineserver=$(command -v wineserver || echo true)
fi

# A fresh prefix each run, created before the tests so that its first-start
# work is timed apart. No display, no .NET or HTML engine prompts.
export WINEPREFIX="$PWD/$B/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
stop_wineserver() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wineserver EXIT
start=$(date +%s)
"$wine" wineboot --init >"$B/wineboot.log" 2>&1 || { cat "$B/wineboot.log"; exit 1; }
echo "wine prefix made in $(( $(date +%s) - start ))s"

# Only failures are printed; a hanging test ends the run after ten minutes.
log="$B/kalvo_tests.log"
status=0
. tests/hosts/wine_run.sh
wine_run "$log" 600 "$tests_exe" --gtest_color=no --gtest_brief=1 || status=$?
if [ "$status" -ne 0 ] || grep -q '^\[  FAILED  \]' "$log" || ! grep -q '^\[  PASSED  \]' "$log"; then
  cat "$log"
  echo "kalvo_tests.exe under wine: FAILED (exit status $status)"
  exit 1
fi
grep '^\[  PASSED  \]' "$log"
# The other test programs (the command-line program's unit tests), by CTest
# with wine as the emulator.
ctest --test-dir "$B" -E '^kalvo_tests$' --output-on-failure --timeout 600 -j "$KALVO_JOBS"

# The command-line programs on Windows: kalvo.exe finds kalvo.dll beside
# itself, reads and writes streams (files and pipes) in binary, and gives the
# same bytes as the Linux build, also for the settings that use the maths
# library (Gaussian draws) and threads.
if [ -n "$tool_exe" ]; then
  make_sample="$bin/kalvo-make-sample.exe"
  native_dir=build-ci/native/tools
  work="$B/cli-check"
  rm -rf "$work" && mkdir -p "$work"
  compare=1
  [ -x "$native_dir/kalvo" ] && [ -x "$native_dir/kalvo-make-sample" ] || compare=0
  [ "$compare" = 1 ] || echo "no Linux build of the programs in $native_dir: checking the Windows programs alone"
  check_case() {  # name, sample options, then the filter's options
    local name=$1 sample_opts=$2; shift 2
    local in="$work/$name.in.y4m" out="$work/$name.out.y4m"
    wine_run "$work/$name.sample.log" 300 "$make_sample" $sample_opts "$in" ||
      { cat "$work/$name.sample.log"; echo "kalvo-make-sample.exe under wine: $name FAILED"; return 1; }
    wine_run "$work/$name.log" 300 "$tool_exe" "$@" "$in" "$out" ||
      { cat "$work/$name.log"; echo "kalvo.exe under wine: $name FAILED"; return 1; }
    [ "$(head -c 9 "$out")" = YUV4MPEG2 ] || { echo "kalvo.exe: $name wrote no stream"; return 1; }
    if [ "$compare" = 1 ]; then
      "$native_dir/kalvo-make-sample" $sample_opts "$work/$name.in.linux.y4m" &&
        "$native_dir/kalvo" "$@" "$in" "$work/$name.out.linux.y4m" >/dev/null 2>&1 ||
        { echo "the Linux kalvo failed on $name"; return 1; }
      cmp "$in" "$work/$name.in.linux.y4m" &&
        cmp "$out" "$work/$name.out.linux.y4m" ||
        { echo "kalvo.exe: $name differs from the Linux build"; return 1; }
    fi
  }
  check_case defaults "--width 320 --height 180 --frames 3"
  check_case gaussian-ordered-16 "--width 160 --height 90 --frames 2 --colour 422p10" \
    --random-algo-ref 2 --random-algo-grain 2 --dynamic-grain --dither-algo 2 --output-depth 16 --threads 2
  check_case portable-diffusion-8 "--width 160 --height 90 --frames 2 --colour 422p10" \
    --opt 0 --sample-mode 1 --random-algo-ref 2 --random-param-ref 1.7 --dither-algo 3 --output-depth 8
  # Standard input and output are binary streams too.
  "$wine" "$tool_exe" - - <"$work/defaults.in.y4m" >"$work/pipe.out.y4m" 2>"$work/pipe.log" ||
    { cat "$work/pipe.log"; echo "kalvo.exe - - under wine FAILED"; exit 1; }
  cmp "$work/pipe.out.y4m" "$work/defaults.out.y4m" ||
    { echo "kalvo.exe through pipes differs from files"; exit 1; }
  if [ "$compare" = 1 ]; then echo "kalvo.exe under wine: same streams as the Linux build"
  else echo "kalvo.exe under wine: streams written"
  fi
fi
cat "$B"/*.retries "$B"/cli-check/*.retries 2>/dev/null || true
