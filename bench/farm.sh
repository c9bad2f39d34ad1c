#!/usr/bin/env bash
# The farm recipe (docs/examples/farm.sh: compressed chunks out, encoded
# pieces back; with its lossless encoder, and with x264 --crf 18 in its
# place) against the raw one it replaced (bench/farm-raw.sh: decoded y4m
# chunks out and back), each on one host and on three, timed: the hosts
# are those of the farm stage (tests/farm/hosts.sh), sshd servers on
# 127.0.0.2 to 127.0.0.4 of this machine, so that the three share its
# processors; each has kalvo installed from BUILD (a configured and built
# kalvo folder, such as build-ci/farm/build after the farm stage).
#
#   bench/farm.sh BUILD [FRAMES [WIDTHxHEIGHT [CHUNK]]]
#
# The film has a keyframe every CHUNK frames, so that both recipes cut the
# same chunks. Prints, for each run, the load average before it, the
# recipe's whole time, the time from the first chunk sent to the last one
# back (from parallel's job log), the bytes of the chunks sent and of the
# outputs received (their files), and the time of one local kalvo run over the
# film with the threads of one host (2 chunks at a time with 2 threads
# each: --threads 4). Every lossless output is checked to decode to the
# local run, the lossy one to have every frame.
# Needs root, as the stage; what it writes is bounded (ulimit -f).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,21p' "$0"; exit 2; }
build=$(cd "$1" && pwd)
frames=${2:-480} size=${3:-1920x1080} chunk=${4:-40}
root=$(cd "$(dirname "$0")/.." && pwd)
B=$root/build-ci/farm-bench
ulimit -f $(( 64 * 1024 * 1024 ))  # 64 GB, in blocks of 1 KB
rm -rf "$B" && mkdir -p "$B"
cmake --install "$build" --prefix "$B/local" >/dev/null
export PATH="$B/local/bin:$PATH" PARALLEL_HOME=$B/parallel
. "$root/tests/farm/hosts.sh"
trap farm_stop EXIT
farm_init "$B/farm" "$B/controller"
for i in 1 2 3; do
  farm_start h$i 127.0.0.$((i + 1))
  timeout 120 ssh -F "$FARM_SSH_CONFIG" h$i "cmake --install '$build' --prefix \"\$HOME/kalvo\" >/dev/null &&
    echo 'export PATH=\$HOME/kalvo/bin:\$PATH' >\"\$HOME/.bashrc\""
done
ffmpeg -nostdin -v error -f lavfi -i "gradients=s=$size:r=24:speed=0.01:seed=7,format=yuv420p" \
  -frames:v "$frames" -c:v libx264 -preset veryfast -crf 16 -x264-params "keyint=$chunk:scenecut=0" "$B/in.mkv"
ffmpeg -nostdin -v error -i "$B/in.mkv" -f yuv4mpegpipe "$B/in.y4m"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
t0=$(now)
kalvo --threads 4 --dynamic-grain --preset medium "$B/in.y4m" "$B/whole.y4m" 2>/dev/null
echo "one local run, --threads 4: $(since "$t0") s; in.mkv $(stat -c %s "$B/in.mkv") bytes"
lossy='encode="x264 --preset veryfast --crf 18 --demuxer y4m --quiet --no-progress - -o"'
for recipe in bench/farm-raw.sh docs/examples/farm.sh docs/examples/farm.sh:crf18; do
  for hosts in "h1" "h1 h2 h3"; do
    dir=$B/controller/$(basename "${recipe%:*}" .sh)${recipe##*.sh}-${hosts// /-}
    mkdir -p "$dir" && cp "$B/in.mkv" "$dir/"
    change=(-e "s/^chunk=2400\$/chunk=$chunk/" -e "s/^hosts=\"host1 host2 host3\" .*/hosts=\"$hosts\"/"
            -e "s|^ssh=ssh .*|ssh=\"ssh -F $FARM_SSH_CONFIG\"|")
    [ "${recipe#*:}" != crf18 ] || change+=(-e "s|^encode=.*|$lossy|")  # x264 --crf 18 for the lossless encoder
    # farm-raw.sh follows farm.sh's settings and check of the machines.
    { [ "$recipe" != bench/farm-raw.sh ] || sed -n '1,/^\[ -n "\$logins" \]/p' "$root/docs/examples/farm.sh"
      cat "$root/${recipe%:*}"; } | sed "${change[@]}" >"$dir/run.sh"
    load=$(cut -d' ' -f1 /proc/loadavg)
    t0=$(now)
    (cd "$dir" && PARALLEL="--joblog $dir/joblog" timeout 900 bash run.sh) </dev/null >"$dir/log" 2>&1 ||
      { tail -5 "$dir/log"; exit 1; }
    total=$(since "$t0")
    read -r span jobs < <(awk -F'\t' 'NR > 1 && $1 ~ /^[0-9]+$/ {
        s = $3; e = $3 + $4; if (!lo || s < lo) lo = s; if (e > hi) hi = e; n++ }
      END { printf "%.1f %d\n", hi - lo, n }' "$dir/joblog")
    sent=$(cat "$dir"/chunk[0-9]* | wc -c) received=$(cat "$dir"/out[0-9]* | wc -c)
    if [ -f "$dir/out.y4m" ]; then
      cmp -s "$dir/out.y4m" "$B/whole.y4m" || { echo "$recipe on $hosts: the joined film differs from one run"; exit 1; }
      what="equal to one run"
    else
      ffmpeg -nostdin -v error -i "$dir/out.mkv" -f yuv4mpegpipe "$dir/decoded.y4m"
      if [ "${recipe#*:}" = crf18 ]; then
        [ "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$dir/out.mkv")" = "$frames" ] ||
          { echo "$recipe on $hosts: the joined film has not $frames frames"; exit 1; }
        what="$frames frames, $(stat -c %s "$dir/out.mkv") bytes"
      else
        cmp -s "$dir/decoded.y4m" "$B/whole.y4m" || { echo "$recipe on $hosts: the joined film differs from one run"; exit 1; }
        what="decodes to one run"
      fi
    fi
    echo "$recipe, hosts $hosts, load $load: the recipe $total s, the chunks out and back $span s ($jobs jobs), sent $(( (sent + 500000) / 1000000 )) MB, received $(( (received + 500000) / 1000000 )) MB, $what"
    rm -f "$dir"/*.y4m "$dir"/*.mkv  # the job log and the log stay
  done
done
