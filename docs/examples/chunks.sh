# Deband in.mkv in chunks of $chunk frames, one after another, and join them:
# out.y4m is byte for byte what one run over the whole film gives.
set -e
chunk=2400
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
         -show_entries stream=nb_read_frames -of csv=p=0 in.mkv)
[ "$frames" -gt 0 ] 2>/dev/null || { echo "in.mkv: no frames counted ('$frames')" >&2; exit 1; }
last=$(( (frames - 1) / chunk ))
# A cut after every chunk; the one after the last is at or past the end, so
# the list is never empty, also for a film of one chunk or less.
cuts=$(seq -s , "$chunk" "$chunk" $(( (last + 1) * chunk )))
rm -f chunk[0-9]*.y4m out[0-9]*.y4m joined.part out.y4m
ffmpeg -nostdin -v error -i in.mkv -f segment -segment_format yuv4mpegpipe -segment_frames "$cuts" chunk%d.y4m
for k in $(seq 0 "$last"); do
  kalvo --num-frames "$frames" --first-frame $((k * chunk)) --dynamic-grain \
        --preset medium chunk$k.y4m out$k.y4m || { echo "chunk$k.y4m failed: nothing joined" >&2; exit 1; }
done
# The join: the first output whole, then the others without their header
# line, into a file no output of a chunk is named; out.y4m once it is whole.
cp out0.y4m joined.part
for k in $(seq 1 "$last"); do tail -n +2 out$k.y4m >>joined.part; done
mv joined.part out.y4m
