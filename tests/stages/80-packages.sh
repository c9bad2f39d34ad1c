#!/usr/bin/env bash
# The packages, installed where users install them:
#   1. the Debian package for amd64 (CPack, target package of the native
#      build): on a fresh Debian 12 root (debootstrap --variant=minbase
#      bookworm from this machine's mirror, with cmake, gcc, make,
#      pkg-config and man-db installed by apt-get), apt-get install
#      ./kalvo_*_amd64.deb brings in what it needs; then kalvo --version,
#      man -w kalvo, pkg-config --libs kalvo, a CMake project with
#      find_package(kalvo CONFIG REQUIRED) and the C example
#      (docs/examples/example.c) build and run against the installed package
#      (the example's frames equal the installed kalvo's), and apt-get remove
#      leaves no file of the package behind;
#   2. the Debian package for arm64 (the cross build): the same files, for
#      aarch64, and the same dependencies as dpkg-shlibdeps found for amd64;
#      its programs, unpacked, run under qemu-user and write the same bytes
#      as the amd64 package's. (qemu-user rather than an arm64 root under
#      qemu-user-static: the two conflict in Debian 12, the arm64 stage uses
#      qemu-user, and an emulated root would run apt and dpkg under the
#      emulator, many times slower.)
#   3. the Windows zip (the mingw-w64 build): its files; unpacked, kalvo.exe
#      and kalvo-make-sample.exe run under wine beside kalvo.dll and write
#      the same bytes as the amd64 programs; kalvo.dll from the zip's own
#      folder loads and filters in the Windows VapourSynth R65 and R77 and
#      AviSynth+ under wine (left out without the host sources).
# The packages come from the builds of the native, Windows and arm64 stages
# (build-ci/native, build-ci/windows, build-ci/arm64) when those are there,
# otherwise from builds of this stage's own under build-ci/packages/.
# The Debian root is made afresh each run (debootstrap takes some 30 s from
# a near mirror) and removed at the end, its mounts (/proc, and /dev bound
# non-recursively) taken down first, also when the stage fails. Needs root
# (debootstrap, chroot, mount): without it the stage checks the packages'
# files only, and is counted as left out.
set -euo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
B=build-ci/packages
mkdir -p "$B"
start=$(date +%s)
# No file this stage writes (the builds, the root, the packages) grows
# beyond 1 GiB.
ulimit -f $((1024 * 1024))
. tests/stages/user-paths/checks.sh
version=$(sed -n 's/^project(kalvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# --- the packages -----------------------------------------------------------------------
# package NAME DIR PROGRAM CONFIGURE-OPTIONS...: the package of the build in
# DIR when it has PROGRAM built, otherwise of a lean build in $B/NAME.
package() {
  local name=$1 dir=$2 program=$3; shift 3
  if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$dir/$program" ]; then
    dir=$B/$name
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=OFF \
      -DKALVO_BUILD_BENCH=OFF "$@" >"$B/$name.configure.log" 2>&1 ||
      { cat "$B/$name.configure.log"; echo "configuring the $name build failed"; return 1; } >&2
  fi
  # The target package builds what is missing, then runs CPack.
  timeout 1200 cmake --build "$dir" -j "$KALVO_JOBS" --target package >"$B/$name.build.log" 2>&1 ||
    { grep -E 'error|warning' "$B/$name.build.log" | head -20; tail -20 "$B/$name.build.log"; echo "the $name package failed"; return 1; } >&2
  echo "$dir"
}
t=$(date +%s)
amd64_dir=$(package amd64 build-ci/native tools/kalvo)
arm64_dir=$(package arm64 build-ci/arm64 tools/kalvo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
windows_dir=$(package windows build-ci/windows bin/kalvo.exe -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake")
deb_amd64=$amd64_dir/kalvo_${version}_amd64.deb
deb_arm64=$arm64_dir/kalvo_${version}_arm64.deb
zip=$windows_dir/kalvo-$version-win64.zip
for f in "$deb_amd64" "$deb_arm64" "$zip"; do
  [ -f "$f" ] || { echo "no $f made"; exit 1; }
done
zip=$(realpath "$zip")
echo "packages: $deb_amd64, $deb_arm64, $zip ($(( $(date +%s) - t ))s)"

# --- the packages' files ----------------------------------------------------------------
files_of() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort; }
want=(/usr/bin/kalvo /usr/bin/kalvo-make-sample /usr/bin/kalvo-shader /usr/include/kalvo.h /usr/lib/libkalvo.so
      /usr/lib/libkalvo.so.1 /usr/lib/pkgconfig/kalvo.pc /usr/lib/cmake/kalvo/kalvoConfig.cmake
      /usr/lib/cmake/kalvo/kalvoConfigVersion.cmake /usr/lib/cmake/kalvo/kalvoTargets.cmake
      /usr/share/man/man1/kalvo.1.gz /usr/share/man/man1/kalvo-make-sample.1.gz /usr/share/man/man1/kalvo-shader.1.gz
      /usr/share/doc/kalvo/README.md /usr/share/doc/kalvo/docs/cli.md
      /usr/share/doc/kalvo/docs/examples/example.c)
for deb in "$deb_amd64" "$deb_arm64"; do
  missing=$(comm -23 <(printf '%s\n' "${want[@]}" | sort) <(files_of "$deb"))
  if [ -z "$missing" ]; then pass "${deb##*/}: the programs, the library, kalvo.h, kalvo.pc, the CMake package, the man pages, the docs"
  else fail "${deb##*/}: missing $(echo "$missing" | tr '\n' ' ')"
  fi
done
if diff <(files_of "$deb_amd64") <(files_of "$deb_arm64") >"$B/files.diff"; then
  pass "the arm64 package has the amd64 package's files, no more and no fewer"
else
  cat "$B/files.diff"; fail "the arm64 package's files differ from the amd64 package's"
fi
depends_amd64=$(dpkg-deb -f "$deb_amd64" Depends)
depends_arm64=$(dpkg-deb -f "$deb_arm64" Depends)
if [ -n "$depends_amd64" ] && [ "$depends_amd64" = "$depends_arm64" ] &&
   [ "$(dpkg-deb -f "$deb_amd64" Architecture) $(dpkg-deb -f "$deb_arm64" Architecture)" = "amd64 arm64" ]; then
  pass "architectures amd64 and arm64; the arm64 package depends on what dpkg-shlibdeps found for amd64: $depends_arm64"
else
  fail "dependencies: amd64 \"$depends_amd64\", arm64 \"$depends_arm64\""
fi

# The amd64 and arm64 programs, unpacked, on the same sample clip.
unpacked=$B/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
dpkg-deb -x "$deb_amd64" "$unpacked/amd64"
dpkg-deb -x "$deb_arm64" "$unpacked/arm64"
for f in usr/bin/kalvo usr/bin/kalvo-make-sample usr/lib/libkalvo.so.1; do
  file -L "$unpacked/arm64/$f" | grep -q 'ARM aarch64' || fail "arm64 package: $f is no aarch64 program: $(file -L "$unpacked/arm64/$f")"
done
qemu=(timeout 120 qemu-aarch64 -L /usr/aarch64-linux-gnu)
sample_opts=(--width 96 --height 64 --frames 3 --colour 420p10)
kalvo_opts=(--preset medium --output-depth 8 --threads 2)
env -u LD_LIBRARY_PATH "$unpacked/amd64/usr/bin/kalvo-make-sample" "${sample_opts[@]}" "$unpacked/in.y4m"
env -u LD_LIBRARY_PATH "$unpacked/amd64/usr/bin/kalvo" "${kalvo_opts[@]}" "$unpacked/in.y4m" "$unpacked/out.amd64.y4m"
if env -u LD_LIBRARY_PATH "${qemu[@]}" "$unpacked/arm64/usr/bin/kalvo" --version >"$unpacked/arm64.version" &&
   env -u LD_LIBRARY_PATH "${qemu[@]}" "$unpacked/arm64/usr/bin/kalvo-make-sample" "${sample_opts[@]}" "$unpacked/in.arm64.y4m" &&
   env -u LD_LIBRARY_PATH "${qemu[@]}" "$unpacked/arm64/usr/bin/kalvo" "${kalvo_opts[@]}" "$unpacked/in.y4m" "$unpacked/out.arm64.y4m" &&
   cmp -s "$unpacked/in.y4m" "$unpacked/in.arm64.y4m" && cmp -s "$unpacked/out.amd64.y4m" "$unpacked/out.arm64.y4m"; then
  pass "arm64 package under qemu: $(head -1 "$unpacked/arm64.version"), $(tail -1 "$unpacked/arm64.version"); its sample and kalvo's output equal the amd64 package's"
else
  fail "arm64 package under qemu: the programs fail or write other bytes than the amd64 package's"
fi

# --- the amd64 package in a fresh Debian 12 --------------------------------------------
if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null; then
  [ "$status" = 0 ] || exit "$status"
  . tests/stage_left_out.sh
  kalvo_stage_left_out "the Debian 12 root needs root and debootstrap (.ci/packages); only the packages' files were checked"
fi
# The mirror this machine installs from (KALVO_DEBIAN_MIRROR overrides it),
# in either format of apt's sources: a machine may have files of only one
# format, or none, and then the search finds nothing rather than ending the
# stage.
mirror=${KALVO_DEBIAN_MIRROR:-$(
  { grep -hsE '^deb +(\[[^]]*\] +)?https?://' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '$0 ~ / bookworm / {print ($2 ~ /^\[/ ? $3 : $2)}'
    awk '/^URIs:/ {u = $2} /^Suites:/ && / bookworm( |$)/ {print u}' /etc/apt/sources.list.d/*.sources 2>/dev/null
  } | head -1 || true)}
mirror=${mirror:-http://deb.debian.org/debian}
root=$(mktemp -d "$PWD/$B/root.XXXXXX")
mounts=("$root/proc" "$root/dev")
# Takes down the root: ends what still runs inside it, unmounts /proc and
# /dev, and deletes the folder only when nothing is mounted below it.
cleanup() {
  local p m left
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  for m in "${mounts[@]}"; do
    if mountpoint -q "$m" 2>/dev/null; then umount "$m" 2>/dev/null || umount -l "$m" || true; fi
  done
  left=$(awk -v r="$root/" 'index($5, r) == 1 {print $5}' /proc/self/mountinfo)
  if [ -n "$left" ]; then
    echo "FAILED: still mounted in the Debian root, kept: $left"; return 1
  fi
  rm -rf --one-file-system "$root"
}
trap 'rc=$?; cleanup || rc=1; exit $rc' EXIT
trap 'exit 1' INT TERM HUP
t=$(date +%s)
timeout 300 debootstrap --variant=minbase bookworm "$root" "$mirror" >"$B/debootstrap.log" 2>&1 ||
  { tail -20 "$B/debootstrap.log"; echo "debootstrap of bookworm from $mirror failed"; exit 1; }
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
# No service starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod +x "$root/usr/sbin/policy-rc.d"
in_root() {  # seconds, command: runs the command in the root as its root user
  local seconds=$1; shift
  timeout "$seconds" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
    DEBIAN_FRONTEND=noninteractive bash -c "$*"
}
apt_in_root='apt-get -o DPkg::Lock::Timeout=120 -o Acquire::Retries=3 -y --no-install-recommends'
in_root 300 "$apt_in_root install cmake gcc libc6-dev make pkg-config man-db" >"$B/apt-tools.log" 2>&1 ||
  { tail -20 "$B/apt-tools.log"; echo "installing the build tools in the Debian root failed"; exit 1; }
echo "a fresh Debian 12 root from $mirror with cmake, gcc, make, pkg-config and man-db ($(( $(date +%s) - t ))s)"

work=$root/root/work
mkdir -p "$work"
cp "$deb_amd64" docs/examples/example.c "$work/"
if in_root 300 "cd /root/work && $apt_in_root install ./${deb_amd64##*/}" >"$B/apt-kalvo.log" 2>&1 &&
   in_root 30 "dpkg-query -W -f='\${Status}' kalvo" | grep -qx 'install ok installed'; then
  pass "apt-get install ./${deb_amd64##*/}: installed, with what it depends on"
else
  tail -20 "$B/apt-kalvo.log"; fail "apt-get install ./${deb_amd64##*/}"
fi
in_root 30 'dpkg-query -L kalvo' | while read -r f; do if [ ! -d "$root$f" ]; then echo "$f"; fi; done >"$work/files"
check_in_root() {  # what, command
  if in_root 120 "cd /root/work && $2" >"$work/check.log" 2>&1; then pass "$1: $(tail -1 "$work/check.log")"
  else tail -10 "$work/check.log"; fail "$1"
  fi
}
check_in_root "kalvo --version" 'kalvo --version | head -1 | grep -x "kalvo '"$version"' (interface version [0-9]*)"'
check_in_root "kalvo-make-sample --version" 'kalvo-make-sample --version | grep -x "kalvo-make-sample '"$version"' .*"'
check_in_root "man -w kalvo" 'man -w kalvo-make-sample | grep -qx /usr/share/man/man1/kalvo-make-sample.1.gz && man -w kalvo | grep -x /usr/share/man/man1/kalvo.1.gz'
check_in_root "man kalvo shows the options" 'MANPAGER=cat man kalvo 2>/dev/null | grep -q -- "--output-depth" && echo "--output-depth is in it"'
check_in_root "pkg-config --libs kalvo" 'pkg-config --libs kalvo | grep -q -- -lkalvo && pkg-config --libs kalvo'
check_in_root "the C example, compiled with pkg-config, equal to the installed kalvo" \
  'cc example.c $(pkg-config --cflags --libs kalvo) -o example && kalvo-make-sample --frames 3 in.y4m &&
   ./example in.y4m out.y4m && kalvo --preset medium --params range=20:y=48 in.y4m cli.y4m 2>/dev/null &&
   cmp out.y4m cli.y4m && echo "example.c: 3 frames, equal to the program"'
mkdir -p "$work/app"
cp docs/examples/CMakeLists.txt docs/examples/example.c "$work/app/"
check_in_root "a CMake project with find_package(kalvo CONFIG REQUIRED) and kalvo::kalvo" \
  'cmake -S app -B app/build >/dev/null && cmake --build app/build >/dev/null && app/build/app in.y4m app.y4m &&
   cmp app.y4m cli.y4m && echo "built against kalvo $(sed -n "s/^set(PACKAGE_VERSION \"\(.*\)\")/\1/p" /usr/lib/cmake/kalvo/kalvoConfigVersion.cmake), its output equal to the program"'
if [ -s "$work/files" ] && in_root 300 "$apt_in_root remove kalvo" >"$B/apt-remove.log" 2>&1; then
  left=$(while read -r f; do if [ -e "$root$f" ] || [ -L "$root$f" ]; then echo "$f"; fi; done <"$work/files")
  kept=$(in_root 30 "dpkg-query -W -f='\${Status}' kalvo 2>/dev/null" || true)
  if [ -z "$left" ] && [ "$kept" != "install ok installed" ]; then
    pass "apt-get remove kalvo: none of its $(wc -l <"$work/files") files left"
  else
    fail "apt-get remove kalvo left: $left (status \"$kept\")"
  fi
else
  tail -10 "$B/apt-remove.log"; fail "apt-get remove kalvo"
fi
cleanup && trap - EXIT INT TERM HUP || exit 1
echo "the Debian root taken down ($(( $(date +%s) - t ))s)"

# --- the Windows zip ------------------------------------------------------------------------
zip_dir=$B/zip
rm -rf "$zip_dir" && mkdir -p "$zip_dir"
unzip -q "$zip" -d "$zip_dir"
top=$PWD/$zip_dir/kalvo-$version-win64
missing=""
for f in kalvo.dll kalvo.exe kalvo-make-sample.exe kalvo-shader.exe README.txt README-VapourSynth.txt README-AviSynth.txt \
         include/kalvo.h lib/kalvo.dll.a; do
  [ -f "$top/$f" ] || missing="$missing $f"
done
[ -z "$missing" ] && pass "${zip##*/}: kalvo.dll, kalvo.exe, kalvo-make-sample.exe and a README for each host at the top" ||
  fail "${zip##*/}: missing$missing"
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "no $wine (.ci/packages): the zip's programs are not run"; exit 1
fi
. tests/hosts/wine_run.sh
wine_prefix "$PWD/$B/wineprefix"
winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
w=$PWD/$zip_dir/work
mkdir -p "$w"
if wine_run "$w/version.log" 120 "$top/kalvo.exe" --version && grep -q "^kalvo $version " "$w/version.log" &&
   wine_run "$w/sample.log" 120 "$top/kalvo-make-sample.exe" "${sample_opts[@]}" "$(winpath "$w/in.y4m")" &&
   wine_run "$w/kalvo.log" 120 "$top/kalvo.exe" "${kalvo_opts[@]}" "$(winpath "$unpacked/in.y4m")" "$(winpath "$w/out.y4m")" &&
   cmp -s "$w/in.y4m" "$unpacked/in.y4m" && cmp -s "$w/out.y4m" "$unpacked/out.amd64.y4m"; then
  pass "the zip's kalvo.exe and kalvo-make-sample.exe under wine: $(head -1 "$w/version.log" | tr -d '\r'); their bytes equal the amd64 package's"
else
  tail -5 "$w"/*.log; fail "the zip's programs under wine"
fi

# kalvo.dll from the zip's folder in the Windows hosts, each run by the
# project's host programs built for Windows against the host's own headers
# (tests/hosts/vs_run.cpp, tests/hosts/avs_host.cpp).
. tests/hosts/real_hosts.sh
if [ -z "$KALVO_WIN_HOSTS" ]; then
  if [ -n "$KALVO_LINUX_HOSTS" ]; then echo "no Windows hosts built (KALVO_NO_WIN_HOSTS): the hosts' part is not run"
  else kalvo_left_out "the zip's kalvo.dll in the Windows VapourSynth and AviSynth+ hosts under wine"
  fi
  echo "stage time: $(( $(date +%s) - start ))s"
  exit $status
fi
triple=x86_64-w64-mingw32
dll=$(winpath "$top/kalvo.dll")
size=(--format YUV420P8 --width 80 --height 48 --frames 3)
for host in vs65 vs77; do
  prefix="$KALVO_WIN_HOSTS/vapoursynth-R${host#vs}"
  exe="$w/vs_run-$host.exe"
  core=$(winpath "$prefix/bin/libvapoursynth.dll")
  if [ -f "$prefix/bin/libvapoursynth.dll" ] &&
     $triple-g++-posix -std=c++17 -O2 -Wall -Wextra -Werror -isystem "$prefix/include/vapoursynth" \
       tests/hosts/vs_run.cpp -static -o "$exe" &&
     wine_run "$w/$host-src.log" 120 "$exe" "$core" "${size[@]}" --dump "$(winpath "$w/$host-src.raw")" &&
     wine_run "$w/$host.log" 120 "$exe" "$core" --plugin "$dll" --ns kalvo --func Deband "${size[@]}" \
       --dump "$(winpath "$w/$host.raw")" preset=medium &&
     [ "$(stat -c %s "$w/$host.raw")" = $((3 * 80 * 48 * 3 / 2)) ] && ! cmp -s "$w/$host.raw" "$w/$host-src.raw" &&
     wine_run "$w/$host-error.log" 120 "$exe" "$core" --plugin "$dll" --ns kalvo --func Deband "${size[@]}" \
       --expect-error preset=sharp && grep -qxF "expected error: kalvo: Invalid preset" <(tr -d '\r' <"$w/$host-error.log"); then
    pass "VapourSynth $host (Windows, wine): the zip's kalvo.dll loads, debands 3 frames and refuses preset=sharp with \"kalvo: Invalid preset\""
  else
    tail -5 "$w/$host"*.log 2>/dev/null; fail "VapourSynth $host (Windows, wine): the zip's kalvo.dll"
  fi
done
avs="$KALVO_WIN_HOSTS/avisynthplus-3.7.5"
avs_exe="$w/avs_host.exe"
script='BlankClip(length=3, width=80, height=48, pixel_type="YV12", color_yuv=$3C788C)'
if [ -f "$avs/bin/AviSynth.dll" ] &&
   $triple-g++-posix -std=c++17 -O2 -Wall -Werror -I. -I"$avs/include/avisynth" tests/hosts/avs_host.cpp \
     -static -o "$avs_exe" &&
   wine_run "$w/avs-src.log" 120 "$avs_exe" "$(winpath "$avs/bin/AviSynth.dll")" "$dll" \
     --dump "$(winpath "$w/avs-src.raw")" "$script" &&
   wine_run "$w/avs.log" 120 "$avs_exe" "$(winpath "$avs/bin/AviSynth.dll")" "$dll" \
     --dump "$(winpath "$w/avs.raw")" "$script.kalvo(preset=\"medium\", grainY=200)" &&
   [ "$(stat -c %s "$w/avs.raw")" = "$(stat -c %s "$w/avs-src.raw")" ] && ! cmp -s "$w/avs.raw" "$w/avs-src.raw"; then
  pass "AviSynth+ (Windows, wine): the zip's kalvo.dll loads through its C entry and filters 3 frames"
else
  tail -5 "$w"/avs*.log 2>/dev/null; fail "AviSynth+ (Windows, wine): the zip's kalvo.dll"
fi
echo "stage time: $(( $(date +%s) - start ))s"
exit $status
