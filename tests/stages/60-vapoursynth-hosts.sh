#!/usr/bin/env bash
# The VapourSynth plug-in inside real VapourSynth hosts, from every build:
# the project's own host declarations (how kalvo.dll is always built), each
# host's own headers, and a build without the API-4 entry (hosts use
# VapourSynthPluginInit2 when it is there, so only that build proves the
# API-3 entry in a real host).
#
# Linux: the project's declarations are compared with each host's headers
# (tests/hosts/vs_abi_probe.py), and a host program of the project's own
# (tests/hosts/vs_host_check.cpp, compiled against each host) loads each build
# with std.LoadPlugin, checks through which API kalvo.Deband is registered and
# runs its table of cases, comparing every plane with the library and every
# error with its message.
# Windows: kalvo.dll inside the Windows builds of the same hosts under wine:
# the same host program built for Windows runs the same table (compared with
# kalvo.dll's own kalvo_process_plane), and a second host program of the
# project's own (tests/hosts/vs_run.cpp, built for Windows) runs a table of its own, its dumped planes compared with the Linux library on
# its dumped source planes.
#
# The hosts are built from the folder KALVO_HOST_SOURCES names, by default
# ../shared/hosts (tests/hosts/real_hosts.sh); without it a host found by
# pkg-config serves the Linux part, and without either the stage says what
# it leaves out and how to include it.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
B=build-ci
mkdir -p "$B"
. tests/hosts/real_hosts.sh

# --- the hosts -------------------------------------------------------------------

# NAME=PKG_CONFIG_PATH for each Linux host.
hosts=()
if [ -n "$KALVO_LINUX_HOSTS" ]; then
  for v in R65 R77; do
    pc="$KALVO_LINUX_HOSTS/vapoursynth-$v/lib/pkgconfig"
    [ -f "$pc/vapoursynth.pc" ] && hosts+=("vapoursynth-$v=$pc")
  done
elif pkg-config --exists vapoursynth 2>/dev/null; then
  hosts+=("vapoursynth-R$(pkg-config --modversion vapoursynth)=${PKG_CONFIG_PATH:-}")
fi
if [ ${#hosts[@]} -eq 0 ]; then
  kalvo_left_out "the plug-in in VapourSynth R65 and R77, Linux and Windows (nor does pkg-config find a vapoursynth)"
  exit 0
fi
host_name() { echo "${1%%=*}"; }
host_pc() { echo "${1#*=}"; }

windows=0
triple=x86_64-w64-mingw32
wine=/usr/lib/wine/wine64
if [ -n "$KALVO_WIN_HOSTS" ]; then
  if command -v $triple-g++-posix >/dev/null && [ -x "$wine" ]; then windows=1
  else echo "Windows hosts built, but no mingw-w64 or $wine: the Windows part is skipped"
  fi
elif [ "${KALVO_NO_WIN_HOSTS:-0}" = 1 ]; then
  echo "KALVO_NO_WIN_HOSTS=1: the Windows part is skipped"
else
  kalvo_left_out "kalvo.dll in the Windows VapourSynth hosts under wine"
fi

# --- the builds ------------------------------------------------------------------

# Each build: a folder, the PKG_CONFIG_PATH it sees, what its configure step
# must report for the two bindings, and its options. Only the library is built.
builds=()        # NAME
declare -A build_pc build_api build_expect build_opts build_what
add_build() {  # name pkg_config_path api expected-configure-lines what options...
  local name=$1; builds+=("$name")
  build_pc[$name]=$2; build_api[$name]=$3; build_expect[$name]=$4; build_what[$name]=$5
  shift 5; build_opts[$name]="$*"
}
own="the project's own host declarations"
add_build own "" 4 "adapter: $own|API-4 binding: $own" "own declarations" -DKALVO_USE_VAPOURSYNTH_H=OFF
add_build api3 "" 3 "adapter: $own|API-4 binding: left out" "own declarations, no API-4 entry" \
  -DKALVO_USE_VAPOURSYNTH_H=OFF -DKALVO_VAPOURSYNTH_API4=OFF
for h in "${hosts[@]}"; do
  name=$(host_name "$h"); pc=$(host_pc "$h")
  inc=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=includedir vapoursynth)
  api3_line="adapter: $own"
  [ -f "$inc/VapourSynth.h" ] && api3_line="adapter: host header in"
  add_build "hdr-$name" "$pc" 4 "$api3_line|API-4 binding: host header in" "$name headers"
done

common=(-DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=OFF
        -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF)
build_one() {  # name dir pkg_config_path options...
  local name=$1 dir=$2 pc=$3; shift 3
  PKG_CONFIG_PATH="$pc" cmake -S . -B "$dir" "${common[@]}" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" --target kalvo >>"$dir.log" 2>&1
}
count=$(( ${#builds[@]} + 2 * windows ))
jobs=$(( KALVO_JOBS / count )); [ "$jobs" -ge 1 ] || jobs=1
start=$(date +%s)
pids=()
for name in "${builds[@]}"; do
  build_one "$name" "$B/vs-$name" "${build_pc[$name]}" ${build_opts[$name]} & pids+=($!)
done
if [ "$windows" = 1 ]; then
  win_tool=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -G "Unix Makefiles")
  build_one win "$B/vs-win" "" "${win_tool[@]}" & pids+=($!)
  build_one win-api3 "$B/vs-win-api3" "" "${win_tool[@]}" -DKALVO_VAPOURSYNTH_API4=OFF & pids+=($!)
fi
failed_builds=0
for pid in "${pids[@]}"; do wait "$pid" || failed_builds=1; done
if [ "$failed_builds" = 1 ]; then
  for log in "$B"/vs-*.log; do
    grep -q "Built target kalvo" "$log" || { echo "== $log"; tail -30 "$log"; }
  done
  echo "a build of the plug-in failed"; exit 1
fi
# Each build compiled against what it claims.
for name in "${builds[@]}"; do
  IFS='|' read -r -a lines <<<"${build_expect[$name]}"
  for line in "${lines[@]}"; do
    grep -q "VapourSynth $line" "$B/vs-$name.log" ||
      { echo "build $name: its configure step did not report \"VapourSynth $line\""; exit 1; }
  done
done
echo "built ${#builds[@]} Linux and $(( 2 * windows )) Windows configurations in $(( $(date +%s) - start ))s"

# --- Linux: every build in every host ------------------------------------------------

status=0
checker=""
mkdir -p "$B/vs-check"
for h in "${hosts[@]}"; do
  name=$(host_name "$h"); pc=$(host_pc "$h")
  inc=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=includedir vapoursynth)

  # The project's declarations against the host's headers: every enumerator,
  # record member and table member with the same value, offset and type.
  for pair in vs_host_api.h:VapourSynth.h vs4_host_api.h:VapourSynth4.h; do
    own=${pair%%:*} theirs=${pair#*:}
    [ -f "$inc/$theirs" ] || continue
    probe="$B/vs-check/abi-$name-${own%.h}"
    python3 tests/hosts/vs_abi_probe.py "vapoursynth/$own" >"$probe.cpp"
    g++ -std=c++17 -w -I. -DHOST_HEADER="\"vapoursynth/$own\"" "$probe.cpp" -o "$probe-own"
    g++ -std=c++17 -w -I"$inc" -DHOST_HEADER="<$theirs>" "$probe.cpp" -o "$probe-host"
    if diff <("$probe-own") <("$probe-host") >"$probe.diff"; then
      echo "Linux $name: vapoursynth/$own declares what $theirs does ($(grep -c . <("$probe-own")) values, offsets and types)"
    else
      echo "Linux $name: vapoursynth/$own differs from $theirs:"; head -20 "$probe.diff"; status=1
    fi
  done

  prog="$B/vs-check/vs_host_check-$name"
  libdir=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir vapoursynth)
  # The host's headers as system headers: their warnings are not ours.
  # shellcheck disable=SC2046
  g++ -std=c++17 -O2 -Wall -Wextra -Werror -I. \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags vapoursynth | sed 's/-I/-isystem /g') \
    tests/hosts/vs_host_check.cpp $(PKG_CONFIG_PATH="$pc" pkg-config --libs vapoursynth) \
    -Wl,-rpath,"$libdir" -ldl -pthread -o "$prog"
  [ -n "$checker" ] || checker=$prog
  guard=""
  [ "$(PKG_CONFIG_PATH="$pc" pkg-config --variable=guard_pattern vapoursynth)" = yes ] &&
    guard=", guard pattern on"
  if [ -n "$guard" ]; then
    # The guard works: a filter that writes a byte before its frame makes
    # the host abort with its message (tests/hosts/vs_run.cpp --write-before).
    run_prog="$B/vs-check/vs_run-$name"
    g++ -std=c++17 -O2 -Wall -Wextra -Werror -isystem "$inc" tests/hosts/vs_run.cpp -ldl -pthread -o "$run_prog"
    log="$B/vs-check/guard-$name.log"
    # (The shell's own word of the abort goes into the log too.)
    rc=$( { (ulimit -c 0; timeout 60 "$run_prog" "$libdir/libvapoursynth.so" --write-before) >"$log" 2>&1
            echo $?; } 2>>"$log" )
    if [ "$rc" != 0 ] && grep -q 'Guard memory corrupted in frame 0 returned from vs_run_source' "$log"; then
      echo "Linux $name$guard: a write before a frame aborts the host (status $rc)"
    else
      cat "$log"; echo "Linux $name$guard: a write before a frame went unseen (status $rc): guard FAILED"; status=1
    fi
  fi
  for build in "${builds[@]}"; do
    log="$B/vs-check/$build-in-$name.log"
    if timeout 300 "$prog" run "$PWD/$B/vs-$build/libkalvo.so" "${build_api[$build]}" >"$log" 2>&1; then
      echo "Linux $name$guard: kalvo (${build_what[$build]}), API ${build_api[$build]}: $(tail -1 "$log")"
    else
      echo "Linux $name$guard: kalvo (${build_what[$build]}), API ${build_api[$build]}: FAILED"
      grep -v '^ok ' "$log" | head -40
      status=1
    fi
  done
done

# --- Windows: kalvo.dll inside the Windows hosts under wine ---------------------------

if [ "$windows" = 1 ]; then
  for dll in win win-api3; do
    exports=$($triple-objdump -p "$B/vs-$dll/bin/kalvo.dll" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
              on && NF == 0 {on = 0} on {print $NF}' | grep VapourSynth | sort | tr '\n' ' ')
    want="VapourSynthPluginInit VapourSynthPluginInit2 "
    [ "$dll" = win-api3 ] && want="VapourSynthPluginInit "
    [ "$exports" = "$want" ] || { echo "$dll/kalvo.dll exports $exports, expected $want"; exit 1; }
  done

  # wine_run starts again a run that wine itself cut short.
  . tests/hosts/wine_run.sh
  wine_prefix "$PWD/$B/vs-wine/prefix"
  work="$B/vs-wine/work"
  rm -rf "$work" && mkdir -p "$work"
  winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
  # The table of cases and vs_format (tests/hosts/vs_cases.sh).
  . tests/hosts/vs_cases.sh
  reference="$PWD/$B/vs-own/libkalvo.so"
  for host in vs65 vs77; do
    core_dll="$KALVO_WIN_HOSTS/vapoursynth-R${host#vs}/bin/libvapoursynth.dll"
    [ -f "$core_dll" ] || { echo "no $core_dll"; status=1; continue; }

    # The project's host program, built for Windows against the host's
    # header: the whole table of cases, compared with kalvo.dll's own
    # kalvo_process_plane, and the API each DLL registers through.
    inc="$KALVO_WIN_HOSTS/vapoursynth-R${host#vs}/include/vapoursynth"
    prog="$B/vs-check/vs_host_check-$host.exe"
    $triple-g++-posix -std=c++17 -O2 -Wall -Wextra -Werror -I. -isystem "$inc" tests/hosts/vs_host_check.cpp \
      -static -o "$prog"
    for dll in win win-api3; do
      api=4; what="own declarations"
      [ "$dll" = win-api3 ] && { api=3; what="own declarations, no API-4 entry"; }
      log="$work/$host-$dll-table.log"
      if wine_run "$log" 300 "$prog" run "$(winpath "$B/vs-$dll/bin/kalvo.dll")" "$api" \
           "$(winpath "$core_dll")"; then
        echo "Windows $host under wine: kalvo.dll ($what), API $api, the project's host program: $(tail -1 "$log")"
      else
        echo "Windows $host under wine: kalvo.dll ($what), API $api, the project's host program: FAILED"
        grep -v '^ok ' "$log" | head -40
        status=1
      fi
    done

    # vs_run.exe, built for Windows against the host's header: its dumped
    # planes compared with the Linux library on its dumped source planes.
    exe=("$B/vs-check/vs_run-$host.exe" "$(winpath "$core_dll")")
    $triple-g++-posix -std=c++17 -O2 -Wall -Wextra -Werror -isystem "$inc" tests/hosts/vs_run.cpp -static \
      -o "${exe[0]}"
    for dll in win win-api3; do
      indices=("${!vs_host_cases[@]}")
      [ "$dll" = win-api3 ] && indices=("${vs_api3_cases[@]}")
      passed=0; failed=0
      for i in "${indices[@]}"; do
        IFS='|' read -r cname format width height frames args error <<<"${vs_host_cases[$i]}"
        size=(--format "$format" --width "$width" --height "$height" --frames "$frames")
        log="$work/$host-$dll-$i.log"
        ok=1
        # shellcheck disable=SC2086
        if [ -n "$error" ]; then
          wine_run "$log" 120 "${exe[@]}" --plugin "$(winpath "$B/vs-$dll/bin/kalvo.dll")" --ns kalvo \
            --func Deband "${size[@]}" --expect-error $args || ok=0
          [ "$ok" = 1 ] && grep -qxF "expected error: $error" "$log" || ok=0
        else
          src="$work/$host-src-$format-$width-$height-$frames.raw"
          [ -f "$src" ] || wine_run "$log.source" 120 "${exe[@]}" "${size[@]}" --dump "$(winpath "$src")" || ok=0
          out="$work/$host-$dll-$i.raw"
          [ "$ok" = 1 ] && wine_run "$log" 120 "${exe[@]}" --plugin "$(winpath "$B/vs-$dll/bin/kalvo.dll")" \
            --ns kalvo --func Deband "${size[@]}" --dump "$(winpath "$out")" $args || ok=0
          plain_args=$(echo "$args" | sed 's/--threads [0-9]*//')
          [ "$ok" = 1 ] && "$checker" compare "$reference" "$(vs_format "$format")" "$width" "$height" \
            "$frames" "$src" "$out" $plain_args >>"$log" 2>&1 || ok=0
        fi
        [ -f "$log.source" ] && [ "$ok" = 0 ] && cat "$log.source" >>"$log"
        if [ "$ok" = 1 ]; then passed=$((passed + 1))
        else failed=$((failed + 1)); echo "FAIL $host $dll: $cname"; tail -5 "$log"
        fi
      done
      what="own declarations"; [ "$dll" = win-api3 ] && what="own declarations, no API-4 entry"
      echo "Windows $host under wine: kalvo.dll ($what), vs_run.exe, same planes as the Linux library: $passed passed, $failed failed"
      [ "$failed" = 0 ] || status=1
    done
  done
  cat "$work"/*.retries 2>/dev/null || true
fi
# --- the unit tests against a host's headers ---------------------------------------

# A user with VapourSynth's development files installed builds the tests
# against the host's headers (the fake hosts included): they must compile and
# pass there too. The first host with both API headers serves.
for h in "${hosts[@]}"; do
  name=$(host_name "$h"); pc=$(host_pc "$h")
  inc=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=includedir vapoursynth)
  [ -f "$inc/VapourSynth.h" ] && [ -f "$inc/VapourSynth4.h" ] || continue
  dir="$B/vs-tests-$name"
  if PKG_CONFIG_PATH="$pc" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON \
       -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF >"$dir.log" 2>&1 &&
     cmake --build "$dir" -j "$KALVO_JOBS" >>"$dir.log" 2>&1 &&
     ctest --test-dir "$dir" -j "$KALVO_JOBS" >>"$dir.log" 2>&1; then
    echo "unit tests against the $name headers: $(grep -E 'tests passed' "$dir.log")"
  else
    tail -30 "$dir.log"; echo "unit tests against the $name headers FAILED"; status=1
  fi
  break
done

exit $status
