# The same chunks debanded by GNU parallel, four at a time on this machine:
# chunk k ({1}) starts at frame k * chunk ({2}) of the film.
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
# parallel's status is the number of chunks that failed.
parallel -j 4 --link kalvo --threads 2 --num-frames "$frames" --first-frame {2} --dynamic-grain \
         --preset medium chunk{1}.y4m out{1}.y4m ::: $(seq 0 "$last") ::: $(seq 0 "$chunk" $((frames - 1))) ||
  { echo "parallel: status $? (chunks failed): nothing joined" >&2; exit 1; }
# The join: the first output whole, then the others without their header
# line, into a file no output of a chunk is named; out.y4m once it is whole.
cp out0.y4m joined.part
for k in $(seq 1 "$last"); do tail -n +2 out$k.y4m >>joined.part; done
mv joined.part out.y4m
