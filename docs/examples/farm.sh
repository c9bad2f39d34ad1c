# Deband in.mkv on several machines and encode it there: GNU parallel sends
# each chunk, cut from in.mkv as it is (not decoded), over ssh to a machine
# with a free slot, which decodes it, debands it and encodes it with
# $encode; the encoded pieces come back and join up to out.mkv. With a
# lossless encoder out.mkv decodes to what one run over the whole film gives.
set -e
chunk=2400
hosts="host1 host2 host3"   # ssh names of the machines
slots=2                     # chunks at a time on each
ssh=ssh                     # how parallel and the check reach them
# The encoder on the machines: reads y4m on its input and writes the
# Matroska file named after these words. Lossless here (x264 --qp 0); name
# your own, for example x264 --preset slow --crf 18 --demuxer y4m - -o
encode="x264 --preset veryfast --qp 0 --demuxer y4m --quiet --no-progress - -o"
# Every machine that answers must run this machine's version of kalvo, the
# first line of --version (the second names the processor's kernels, which
# change the speed, not the output). One that does not answer (ssh's status
# 255) is left out.
mine=$(kalvo --version | sed -n 1p)
logins=
for host in $hosts; do
  status=0
  theirs=$($ssh "$host" kalvo --version) || status=$?
  theirs=$(echo "$theirs" | sed -n 1p)
  if [ "$status" = 255 ]; then echo "$host does not answer: left out" >&2; continue; fi
  [ "$status" = 0 ] && [ "$theirs" = "$mine" ] ||
    { echo "$host runs '$theirs' (status $status), not '$mine'" >&2; exit 1; }
  logins=$logins${logins:+,}$slots/$host
done
[ -n "$logins" ] || { echo "no machine answers" >&2; exit 1; }
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
         -show_entries stream=nb_read_frames -of csv=p=0 in.mkv)
[ "$frames" -gt 0 ] 2>/dev/null || { echo "in.mkv: no frames counted ('$frames')" >&2; exit 1; }
last=$(( (frames - 1) / chunk ))
# A cut after every chunk; the one after the last is at or past the end, so
# the list is never empty, also for a film of one chunk or less.
cuts=$(seq -s , "$chunk" "$chunk" $(( (last + 1) * chunk )))
rm -f chunk[0-9]*.mkv out[0-9]*.mkv joined.list joined.part out.mkv
# Cut without decoding (-c copy), so a chunk goes out as small as in.mkv
# has it: each cut falls on the first keyframe at or after its frame, and a
# chunk's first frame is the count of the frames (packets) before it.
ffmpeg -nostdin -v error -i in.mkv -map 0:v:0 -c copy -f segment -segment_format matroska \
       -reset_timestamps 1 -segment_frames "$cuts" chunk%d.mkv
count() { ffprobe -v error -count_packets -select_streams v:0 \
                  -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null; }
ids='' firsts='' first=0
for k in $(seq 0 "$last"); do
  [ -f chunk$k.mkv ] || break
  ids="$ids $k" firsts="$firsts $first" first=$(( first + $(count chunk$k.mkv) ))
done
[ "$first" = "$frames" ] || { echo "the chunks hold $first frames, in.mkv $frames: nothing sent" >&2; exit 1; }
# A chunk whose machine is lost runs again on another (--retries);
# parallel's status is the number of chunks that failed on every try.
parallel --ssh "$ssh" --sshlogin "$logins" --retries 3 \
         --transferfile chunk{1}.mkv --return out{1}.mkv --cleanup --link \
         "set -o pipefail; ffmpeg -nostdin -v error -i chunk{1}.mkv -f yuv4mpegpipe - |
          kalvo --threads 2 --num-frames $frames --first-frame {2} --dynamic-grain --preset medium - - |
          $encode out{1}.mkv" ::: $ids ::: $firsts ||
  { echo "parallel: status $? (chunks failed): nothing joined" >&2; exit 1; }
# Join only when every chunk came back with all its frames, into a file no
# piece is named; out.mkv once it is whole.
for k in $ids; do
  [ -f out$k.mkv ] || { echo "out$k.mkv did not come back: nothing joined" >&2; exit 1; }
  [ "$(count out$k.mkv)" = "$(count chunk$k.mkv)" ] ||
    { echo "out$k.mkv has $(count out$k.mkv) frames, chunk$k.mkv $(count chunk$k.mkv): nothing joined" >&2; exit 1; }
  echo "file 'out$k.mkv'"
done >joined.list
ffmpeg -nostdin -v error -f concat -i joined.list -c copy -f matroska joined.part
mv joined.part out.mkv
