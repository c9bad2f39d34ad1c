# Deband in.mkv in chunks of $chunk frames, one after another, and join them:
# out.y4m is byte for byte what one run over the whole film gives.
chunk=2400
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
         -show_entries stream=nb_read_frames -of csv=p=0 in.mkv)
last=$(( (frames - 1) / chunk ))
# A cut after every chunk; the one after the last is at or past the end, so
# the list is never empty, also for a film of one chunk or less.
ffmpeg -i in.mkv -f segment -segment_format yuv4mpegpipe \
       -segment_frames "$(seq -s , "$chunk" "$chunk" $(( (last + 1) * chunk )))" chunk%d.y4m
for k in $(seq 0 "$last"); do
  kalvo --num-frames "$frames" --first-frame $((k * chunk)) --dynamic-grain \
        --preset medium chunk$k.y4m out$k.y4m
done
{ cat out0.y4m; for k in $(seq 1 "$last"); do tail -n +2 out$k.y4m; done; } > out.y4m
