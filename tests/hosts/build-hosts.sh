#!/usr/bin/env bash
# Builds one real host from its release sources and installs it into a
# prefix:
#
#   tests/hosts/build-hosts.sh --sources DIR --prefix PREFIX [options] HOST
#
# HOST is one of
#   vapoursynth-R65     VapourSynth R65 as users run it: the core, the Python
#                       module, VSScript and vspipe (needs python3-dev and
#                       cython3), with PREFIX/vs-env.sh, which sets PATH,
#                       PYTHONPATH, LD_LIBRARY_PATH and a private
#                       XDG_CONFIG_HOME for the prefix; plug-ins in
#                       PREFIX/lib/vapoursynth are loaded at start
#   vapoursynth-R77     the VapourSynth R77 core library
#                       (tests/hosts/vapoursynth-core)
#   avisynthplus-3.7.5  AviSynth+ 3.7.5, the core without its bundled plug-ins
# built for this machine, or with --target TRIPLE cross-built for another:
#   aarch64-linux-gnu    64-bit ARM Linux (Debian's cross compilers; run the
#                        programs under qemu-aarch64 -L /usr/aarch64-linux-gnu)
#   x86_64-w64-mingw32   64-bit Windows (mingw-w64, posix threads; the DLLs
#                        land in PREFIX/bin, with the compiler's run-time DLLs
#                        where a host needs them; run under wine)
# A cross-built VapourSynth R65 is its core library alone.
# VapourSynth needs zimg 3.0.6 too, built from its archive in DIR and
# installed into PREFIX as a static library that the core links in. DIR
# holds the release archives (tests/hosts/host_sources.sh says which names
# and layouts are taken); PREFIX gets bin/, include/, lib/ and
# lib/pkgconfig/{vapoursynth,avisynth}.pc, so that
#
#   PKG_CONFIG_PATH=PREFIX/lib/pkgconfig pkg-config --cflags --libs vapoursynth
#
# builds against it. Options:
#   --guard-pattern  (R77) the core puts guard bytes around every plane and
#                    aborts with "Guard memory corrupted ..." when a filter
#                    wrote outside its frame; vapoursynth.pc then says
#                    guard_pattern=yes
#   --work DIR       keep the unpacked sources and build trees there (by
#                    default a temporary folder, removed at the end)
#   --jobs N         parallel compile jobs (default: the processor count)
#   --target TRIPLE  cross-build for TRIPLE (above)
# A prefix that already holds the same host built from the same archives
# with the same options and compilers (PREFIX/share/kalvo-hosts/HOST.stamp)
# is left as it is. On success it prints one line: HOST PREFIX MODULE
# VERSION. Exit status 2: bad usage or sources; 1: a build step failed (the
# end of its log is printed).
set -euo pipefail
{ # read whole before it runs: an edit of this file during a build is safe

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/host_sources.sh"
recipe=1

usage() {
  echo "usage: ${0##*/} --sources DIR --prefix PREFIX [--target TRIPLE] [--guard-pattern] [--work DIR] [--jobs N] HOST" >&2
  echo "HOST: vapoursynth-R65, vapoursynth-R77 or avisynthplus-3.7.5" >&2
  exit 2
}
sources="" prefix="" work="" jobs=$(nproc) guard=0 host="" target=""
while [ $# -gt 0 ]; do
  case $1 in
    --sources) [ $# -ge 2 ] || usage; sources=$2; shift 2 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || usage; work=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --target) [ $# -ge 2 ] || usage; target=$2; shift 2 ;;
    --guard-pattern) guard=1; shift ;;
    -h | --help) sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [ -z "$host" ] || { echo "one host at a time: $host, then $1" >&2; usage; }; host=$1; shift ;;
  esac
done
[ -n "$host" ] && [ -n "$sources" ] && [ -n "$prefix" ] || usage
case $host in vapoursynth-R65 | vapoursynth-R77 | avisynthplus-3.7.5) ;; *) echo "unknown host: $host" >&2; usage ;; esac
case $jobs in '' | *[!0-9]* | 0) echo "--jobs: a positive whole number, not \"$jobs\"" >&2; exit 2 ;; esac
[ "$guard" = 0 ] || [ "$host" = vapoursynth-R77 ] || { echo "--guard-pattern: only for vapoursynth-R77" >&2; exit 2; }
case $target in
  "") cc=cc cxx=c++ toolchain="" ;;
  aarch64-linux-gnu) cc=$target-gcc cxx=$target-g++ toolchain=aarch64-linux-gnu.cmake ;;
  x86_64-w64-mingw32) cc=$target-gcc-posix cxx=$target-g++-posix toolchain=mingw-w64-x86_64.cmake ;;
  *) echo "--target: aarch64-linux-gnu or x86_64-w64-mingw32, not \"$target\"" >&2; exit 2 ;;
esac
[ -d "$sources" ] || { echo "--sources: no folder \"$sources\"" >&2; exit 2; }
sources=$(cd "$sources" && pwd)

# The archives this host needs, each checked.
needs=("$host")
case $host in vapoursynth-*) needs+=(zimg-3.0.6) ;; esac
declare -A archive
for h in "${needs[@]}"; do
  archive[$h]=$(host_archive "$sources" "$h") ||
    { echo "no archive of $h in $sources (one of: $(host_archive_names "$h" | tr ' ' '\n' | sed -n 's/:.*//p' | paste -sd ' '))" >&2
      exit 2; }
  host_archive_check "${archive[$h]}" "$h" || exit 2
done

for tool in "$cc" "$cxx" make cmake pkg-config tar sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
case $host in vapoursynth-*)
  for tool in autoreconf libtoolize; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (autoconf, automake, libtool)" >&2; exit 2; }
  done ;;
esac
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
sys_python=/usr/bin/python3
if [ "$host" = vapoursynth-R65 ] && [ -z "$target" ]; then
  [ -x "$sys_python" ] && "$sys_python" -c 'import sysconfig, sys; sys.exit(not sysconfig.get_config_var("INCLUDEPY"))' &&
    [ -f "$("$sys_python" -c 'import sysconfig; print(sysconfig.get_config_var("INCLUDEPY"))')/Python.h" ] ||
    { echo "vapoursynth-R65 needs $sys_python with its headers (python3-dev)" >&2; exit 2; }
  command -v cython3 >/dev/null || command -v cython >/dev/null ||
    { echo "vapoursynth-R65 needs Cython (cython3)" >&2; exit 2; }
fi

# --- up to date? ---------------------------------------------------------------------
stamp_dir="$prefix/share/kalvo-hosts"
stamp_file="$stamp_dir/$host.stamp"
stamp=$(
  echo "recipe $recipe"
  for h in "${needs[@]}"; do echo "$h $(sha256sum "${archive[$h]}" | cut -d' ' -f1)"; done
  echo "guard $guard target $target"
  "$cc" --version | head -n 1; "$cxx" --version | head -n 1
  [ "$host" = vapoursynth-R77 ] && sha256sum "$here/vapoursynth-core/CMakeLists.txt" | cut -d' ' -f1
  true
)
module=vapoursynth version=${host##*-R}
[ "$host" = avisynthplus-3.7.5 ] && module=avisynth version=3.7.5
installed() {
  if [ "$target" = x86_64-w64-mingw32 ]; then
    case $module in vapoursynth) [ -f "$prefix/bin/libvapoursynth.dll" ] ;; *) [ -f "$prefix/bin/AviSynth.dll" ] ;; esac ||
      return 1
  fi
  [ -f "$prefix/lib/pkgconfig/$module.pc" ] &&
    [ "$(PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --modversion "$module" 2>/dev/null)" = "$version" ]
}
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] && installed; then
  echo "$host: $prefix is up to date" >&2
  echo "$host $prefix $module $version"
  exit 0
fi
rm -f "$stamp_file"

# --- the work folder and the steps -----------------------------------------------------
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-hosts.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
log="$work/$host.log"
: >"$log"
step() {  # what, command...: the command's output into the log; its end shown on failure
  local what=$1; shift
  echo "$host: $what" >&2
  echo "== $what: $*" >>"$log"
  "$@" >>"$log" 2>&1 </dev/null || {
    tail -n 30 "$log" >&2
    echo "$host: $what failed (log: $log)" >&2
    exit 1
  }
}
# The system's own tools and Python (not a python3 of a virtual environment
# earlier on PATH, whose headers and Cython differ).
sys_path=/usr/local/bin:/usr/bin:/bin
src="$work/src${target:+/$target}/$host"
root=$(cd "$here/../.." && pwd)
# What a cross build adds: autotools' --host, CMake's toolchain file, and
# pkg-config reading only the prefix's own files. On Windows the stack of a
# thread is only 16-byte aligned: the assembler makes the 256-bit moves of
# the hosts' AVX2 code unaligned, so that a spill cannot fault.
host_option=() cmake_cross=() vec_flags=""
if [ -n "$target" ]; then
  host_option=(--host="$target")
  cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain")
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
else
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi
[ "$target" = x86_64-w64-mingw32 ] && vec_flags="-Wa,-muse-unaligned-vector-move"

# zimg: built once per work folder and target into a prefix of its own, then
# copied into each VapourSynth prefix with its pkg-config file pointing there.
install_zimg() {
  local sum zsrc zpfx
  sum=$(sha256sum "${archive[zimg-3.0.6]}" | cut -d' ' -f1)
  zsrc="$work/src${target:+/$target}/zimg-$sum" zpfx="$work/zimg-${target:-native}-$sum"
  if [ ! -f "$zpfx/.complete" ]; then
    rm -rf "$zpfx"
    step "unpacking zimg" host_archive_unpack "${archive[zimg-3.0.6]}" "$zsrc"
    (cd "$zsrc" && step "zimg: autogen" ./autogen.sh)
    (cd "$zsrc" && step "zimg: configure" ./configure "${host_option[@]}" CC="$cc" CXX="$cxx" \
      CFLAGS="-O2 $vec_flags" CXXFLAGS="-O2 $vec_flags" --prefix="$zpfx" --libdir="$zpfx/lib" \
      --disable-shared --enable-static --with-pic)
    step "zimg: build" make -C "$zsrc" -j "$jobs"
    step "zimg: install" make -C "$zsrc" install
    touch "$zpfx/.complete"
  fi
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp "$zpfx/lib/libzimg.a" "$prefix/lib/"
  cp "$zpfx"/include/zimg* "$prefix/include/"
  sed "s|^prefix=.*|prefix=$prefix|; s|$zpfx|\${prefix}|g" "$zpfx/lib/pkgconfig/zimg.pc" \
    >"$prefix/lib/pkgconfig/zimg.pc"
}
# The expression compiler of VapourSynth (jitasm.h) defines its tables as
# weak symbols; GNU ld for Windows gives weak definitions of such objects
# wrong addresses, which corrupts the C run time's thread-exit data. One
# unit includes the header, so plain definitions do on Windows.
plain_jitasm_tables() {
  local h="$src/src/core/expr/jitasm.h"
  grep -q '^#define JITASM_ATTRIBUTE_WEAK __attribute__((weak))$' "$h" ||
    { echo "$host: $h has no weak attribute to take off (another release?)" >&2; exit 1; }
  sed -i 's/^#define JITASM_ATTRIBUTE_WEAK __attribute__((weak))$/#define JITASM_ATTRIBUTE_WEAK/' "$h"
}
# The compiler's run-time DLLs, beside a Windows host built with libtool
# (which links them dynamically).
windows_runtime() {
  local f
  for f in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$("$cxx" -print-file-name="$f")" "$prefix/bin/" ||
      { echo "$host: no $f of $cxx" >&2; exit 1; }
  done
}

case $host in
  vapoursynth-R65)
    install_zimg
    step "unpacking" host_archive_unpack "${archive[$host]}" "$src"
    export PATH="$sys_path"
    (cd "$src" && step "autogen" ./autogen.sh)
    if [ -z "$target" ]; then
      (cd "$src" && step "configure" ./configure --prefix="$prefix" --libdir="$prefix/lib" --disable-static \
        PYTHON="$sys_python")
    else
      # Only the core; libtool would drop the static zimg from a DLL's link
      # without pass_all.
      extra=()
      [ "$target" = aarch64-linux-gnu ] && extra=(--disable-x86-asm)
      [ "$target" = x86_64-w64-mingw32 ] && { plain_jitasm_tables; extra=(lt_cv_deplibs_check_method=pass_all); }
      (cd "$src" && step "configure" ./configure "${host_option[@]}" CC="$cc" CXX="$cxx" \
        CFLAGS="-O2 $vec_flags" CXXFLAGS="-O2 $vec_flags" --prefix="$prefix" --libdir="$prefix/lib" \
        --disable-static --enable-shared --disable-vsscript --disable-vspipe --disable-python-module "${extra[@]}")
    fi
    step "build" make -C "$src" -j "$jobs"
    step "install" make -C "$src" install
    if [ -z "$target" ]; then
      mkdir -p "$prefix/lib/vapoursynth"
      py=$("$sys_python" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
      [ -f "$prefix/lib/$py/site-packages/vapoursynth.so" ] && [ -x "$prefix/bin/vspipe" ] ||
        { echo "$host: no Python module or no vspipe after the install (log: $log)" >&2; exit 1; }
      cat >"$prefix/vs-env.sh" <<ENV
# Source this file to run VapourSynth $version of this prefix: vspipe and
# Python's "import vapoursynth" then use it, with no user configuration.
export PATH="$prefix/bin:\$PATH"
export PYTHONPATH="$prefix/lib/$py/site-packages\${PYTHONPATH:+:\$PYTHONPATH}"
export LD_LIBRARY_PATH="$prefix/lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
export XDG_CONFIG_HOME="$prefix/xdg-config"
ENV
    fi
    [ "$target" = x86_64-w64-mingw32 ] && windows_runtime
    ;;
  vapoursynth-R77)
    install_zimg
    step "unpacking" host_archive_unpack "${archive[$host]}" "$src"
    [ "$target" = x86_64-w64-mingw32 ] && plain_jitasm_tables
    guard_option=-DVS_GUARD_PATTERN=OFF
    [ "$guard" = 1 ] && guard_option=-DVS_GUARD_PATTERN=ON
    rm -rf "$work/build${target:+/$target}/$host"
    step "configure" cmake -S "$here/vapoursynth-core" -B "$work/build${target:+/$target}/$host" "${cmake_cross[@]}" \
      -DVS_SOURCE_DIR="$src" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_C_FLAGS="$vec_flags" -DCMAKE_CXX_FLAGS="$vec_flags" "$guard_option"
    step "build" cmake --build "$work/build${target:+/$target}/$host" -j "$jobs"
    step "install" cmake --install "$work/build${target:+/$target}/$host"
    if [ "$guard" = 1 ] && ! grep -aq 'Guard memory corrupted' "$prefix"/lib*/libvapoursynth.so "$prefix"/bin/libvapoursynth.dll 2>/dev/null; then
      echo "$host: built without its guard pattern" >&2; exit 1
    fi
    ;;
  avisynthplus-3.7.5)
    step "unpacking" host_archive_unpack "${archive[$host]}" "$src"
    rm -rf "$work/build${target:+/$target}/$host"
    # On Windows its CMakeLists sets the shared linker flags itself: the
    # static run time goes in through the release flags.
    extra=()
    [ "$target" = x86_64-w64-mingw32 ] && extra=(-DCMAKE_SHARED_LINKER_FLAGS_RELEASE=-static)
    step "configure" cmake -S "$src" -B "$work/build${target:+/$target}/$host" "${cmake_cross[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_CXX_FLAGS="$vec_flags" -DENABLE_PLUGINS=OFF -DHEADERS_ONLY=OFF "${extra[@]}"
    step "build" cmake --build "$work/build${target:+/$target}/$host" -j "$jobs"
    step "install" cmake --install "$work/build${target:+/$target}/$host"
    ;;
esac

installed || { echo "$host: pkg-config finds no $module $version in $prefix/lib/pkgconfig (log: $log)" >&2; exit 1; }
mkdir -p "$stamp_dir"
echo "$stamp" >"$stamp_file"
echo "$host $prefix $module $version"
exit 0
}
