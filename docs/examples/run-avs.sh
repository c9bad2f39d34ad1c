# Runs an AviSynth script on Linux and encodes its frames. The project's host
# program (tests/hosts/avs_host.cpp, compiled against the installed AviSynth+)
# writes the raw planes of every frame, and ffmpeg reads them as raw video of
# the script's format: for deband.avs 640x360, 4:2:0, 16 bits, 24 frames a second.
c++ -std=c++17 -O2 -I. $(pkg-config --cflags avisynth) tests/hosts/avs_host.cpp -ldl \
    -Wl,--export-dynamic-symbol=kalvo_create -o avs_host
./avs_host "$(pkg-config --variable=libdir avisynth)/libavisynth.so" "$HOME/.local/lib/libkalvo.so" \
    --dump deband.raw 'Import("/path/to/deband.avs")'
ffmpeg -f rawvideo -pix_fmt yuv420p16le -s 640x360 -r 24 -i deband.raw -c:v ffv1 deband.mkv
