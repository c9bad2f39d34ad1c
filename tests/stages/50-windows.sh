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
cmake --build "$B" -j "$KALVO_JOBS" --target kalvo kalvo_tests
# The command-line program, once it is there: everything of the tools folder.
if [ -f "$B/tools/Makefile" ]; then
  make -C "$B/tools" --no-print-directory -j "$KALVO_JOBS"
fi

dll="$B/kalvo.dll"
tests_exe="$B/tests/kalvo_tests.exe"
programs=("$dll" "$tests_exe")
if [ -f tools/CMakeLists.txt ]; then
  tool_exe=$(find "$B/tools" -name kalvo.exe -print -quit 2>/dev/null || true)
  [ -n "$tool_exe" ] || { echo "the tools folder is built but no kalvo.exe came out"; exit 1; }
  programs+=("$tool_exe")
fi

# Exports: the six library functions and the entry points of the adapters that
# are built, by their plain names, and nothing else.
expected="kalvo_create kalvo_destroy kalvo_params_fill_by_string kalvo_params_fill_preset
kalvo_params_init_defaults kalvo_process_plane"
[ -f vapoursynth/CMakeLists.txt ] && expected+=" VapourSynthPluginInit"
[ -f avisynth/CMakeLists.txt ] && expected+=" AvisynthPluginInit3"
expected=$(echo $expected | tr ' ' '\n' | sort)
exports=$($triple-objdump -p "$dll" |
          awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort)
if [ "$exports" != "$expected" ]; then
  echo "kalvo.dll exports differ from its entry points:"
  diff <(echo "$expected") <(echo "$exports") || true
  exit 1
fi

# Imports: system DLLs only (and kalvo.dll itself for a program linked to it),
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

log="$B/kalvo_tests.log"
status=0
"$wine" "$tests_exe" --gtest_color=no >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q '^\[  FAILED  \]' "$log" || ! grep -q '^\[  PASSED  \]' "$log"; then
  cat "$log"
  echo "kalvo_tests.exe under wine: FAILED (exit status $status)"
  exit 1
fi
grep '^\[  PASSED  \]' "$log"
