# Installs the plug-in where VapourSynth loads plug-ins at start-up (as root,
# or with sudo, for a host installed for all users). A host built from source
# may have no such folder yet, hence the mkdir -p.
prefix=$HOME/kalvo
dir="$(pkg-config --variable=libdir vapoursynth)/vapoursynth"
mkdir -p "$dir"
cp "$prefix/lib/libkalvo.so" "$dir/"
