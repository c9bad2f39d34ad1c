# The same chunks debanded by GNU parallel, four at a time on this machine:
# chunk k ({1}) starts at frame k * chunk ({2}) of the film.
chunk=2400
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
         -show_entries stream=nb_read_frames -of csv=p=0 in.mkv)
last=$(( (frames - 1) / chunk ))
# A cut after every chunk; the one after the last is at or past the end, so
# the list is never empty, also for a film of one chunk or less.
ffmpeg -i in.mkv -f segment -segment_format yuv4mpegpipe \
       -segment_frames "$(seq -s , "$chunk" "$chunk" $(( (last + 1) * chunk )))" chunk%d.y4m
parallel -j 4 --link kalvo --threads 2 --num-frames "$frames" --first-frame {2} --dynamic-grain \
         --preset medium chunk{1}.y4m out{1}.y4m ::: $(seq 0 "$last") ::: $(seq 0 "$chunk" $((frames - 1)))
{ cat out0.y4m; for k in $(seq 1 "$last"); do tail -n +2 out$k.y4m; done; } > out.y4m
