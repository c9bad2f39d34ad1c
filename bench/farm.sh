#!/usr/bin/env bash
# The farm recipe (docs/examples/farm.sh) on one host and on three, timed:
# the hosts are those of the farm stage (tests/farm/hosts.sh), sshd servers
# on 127.0.0.2 to 127.0.0.4 of this machine, so that the three share its
# processors; each has kalvo installed from BUILD (a configured and built
# kalvo folder, such as build-ci/farm/build after the farm stage).
#
#   bench/farm.sh BUILD [FRAMES [WIDTHxHEIGHT [CHUNK]]]
#
# Prints, for each run, the recipe's whole time and the time from the first
# chunk sent to the last one back (from parallel's job log), and the time of
# one local kalvo run over the film with the threads of one host (2 chunks
# at a time with 2 threads each: --threads 4). Needs root, as the stage.
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,13p' "$0"; exit 2; }
build=$(cd "$1" && pwd)
frames=${2:-480} size=${3:-1920x1080} chunk=${4:-40}
root=$(cd "$(dirname "$0")/.." && pwd)
B=$root/build-ci/farm-bench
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
  -frames:v "$frames" -c:v libx264 -preset veryfast -crf 16 "$B/in.mkv"
ffmpeg -nostdin -v error -i "$B/in.mkv" -f yuv4mpegpipe "$B/in.y4m"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
t0=$(now)
kalvo --threads 4 --dynamic-grain --preset medium "$B/in.y4m" "$B/whole.y4m" 2>/dev/null
echo "one local run, --threads 4: $(since "$t0") s"
for hosts in "h1" "h1 h2 h3"; do
  dir=$B/controller/${hosts// /-}
  mkdir -p "$dir" && cp "$B/in.mkv" "$dir/"
  sed -e "s/^chunk=2400\$/chunk=$chunk/" -e "s/^hosts=\"host1 host2 host3\" .*/hosts=\"$hosts\"/" \
      -e "s|^ssh=ssh .*|ssh=\"ssh -F $FARM_SSH_CONFIG\"|" "$root/docs/examples/farm.sh" >"$dir/run.sh"
  t0=$(now)
  (cd "$dir" && PARALLEL="--joblog $dir/joblog" timeout 600 bash run.sh) </dev/null >"$dir/log" 2>&1 ||
    { tail -5 "$dir/log"; exit 1; }
  total=$(since "$t0")
  span=$(awk 'NR > 1 { s = $3; e = $3 + $4; if (!lo || s < lo) lo = s; if (e > hi) hi = e } END { printf "%.1f", hi - lo }' "$dir/joblog")
  cmp -s "$dir/out.y4m" "$B/whole.y4m" || { echo "$hosts: the joined output differs from one run"; exit 1; }
  echo "hosts $hosts: the recipe $total s, the chunks out and back $span s ($(( $(wc -l <"$dir/joblog") - 1 )) jobs), the output equal to one run"
done
