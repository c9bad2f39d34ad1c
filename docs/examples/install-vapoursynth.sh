# Installs the plug-in where VapourSynth loads plug-ins at start-up (as root,
# or with sudo, for a host installed for all users). A host built from source
# may have no such folder yet, hence the mkdir -p.
prefix=$HOME/.local
libdir=$(pkg-config --variable=libdir vapoursynth) && [ -n "$libdir" ] || {
  echo "pkg-config finds no VapourSynth: set PKG_CONFIG_PATH to the folder of its vapoursynth.pc" >&2
  exit 1
}
dir="$libdir/vapoursynth"
mkdir -p "$dir"
cp "$prefix/lib/libkalvo.so" "$dir/"
