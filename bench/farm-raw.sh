# The farm as it was before each machine encoded its chunk, kept for
# bench/farm.sh to measure against docs/examples/farm.sh: GNU parallel sends
# each chunk decoded (raw y4m) over ssh to a machine with a free slot, runs
# kalvo there and brings the raw output back; the outputs join up to out.y4m.
# Its first lines, the settings and the check of the machines, are
# farm.sh's: bench/farm.sh puts them before these.
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
         -show_entries stream=nb_read_frames -of csv=p=0 in.mkv)
rm -f chunk[0-9]*.y4m out[0-9]*.y4m out.y4m
ffmpeg -i in.mkv -f segment -segment_format yuv4mpegpipe \
       -segment_frames "$(seq -s , "$chunk" "$chunk" $(( (frames - 1) / chunk * chunk + chunk )))" chunk%d.y4m
last=$(( (frames - 1) / chunk ))
# A chunk whose machine is lost runs again on another (--retries).
parallel --ssh "$ssh" --sshlogin "$logins" --retries 3 \
         --transferfile chunk{1}.y4m --return out{1}.y4m --cleanup \
         --link kalvo --threads 2 --num-frames "$frames" --first-frame {2} --dynamic-grain \
         --preset medium chunk{1}.y4m out{1}.y4m ::: $(seq 0 "$last") ::: $(seq 0 "$chunk" $((frames - 1)))
# Join only when every chunk came back with all its frames.
count() { ffprobe -v error -count_frames -select_streams v:0 \
                  -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2>/dev/null; }
for k in $(seq 0 "$last"); do
  [ -f out$k.y4m ] || { echo "out$k.y4m did not come back: nothing joined" >&2; exit 1; }
  [ "$(count out$k.y4m)" = "$(count chunk$k.y4m)" ] ||
    { echo "out$k.y4m has $(count out$k.y4m) frames, chunk$k.y4m $(count chunk$k.y4m): nothing joined" >&2; exit 1; }
done
{ cat out0.y4m; for k in $(seq 1 "$last"); do tail -n +2 out$k.y4m; done; } > out.y4m
