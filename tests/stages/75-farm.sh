#!/usr/bin/env bash
# The farm recipe (docs/examples/farm.sh) as users run it, across ssh hosts
# made on this machine (tests/farm/hosts.sh): h1, h2 and h3 are sshd servers
# on 127.0.0.2, 127.0.0.3 and 127.0.0.4, each with its own home on a private
# tmpfs and kalvo installed there over ssh by cmake --install, as docs/
# examples/install.sh does; h4 (127.0.0.5) has nothing listening. A 66-frame
# H.264 film with a keyframe every 3 frames goes out cut at keyframes, in
# chunks of 2 frames asked for (so 22 chunks of 3, none starting where its
# cut was asked), and comes back encoded by the recipe's lossless encoder:
# - over h1, h2 and h3, every host debands chunks (parallel's job log), the
#   joined film decodes byte for byte to one run over the film, and
#   --cleanup leaves nothing on the hosts;
# - with h4 down from the start and h3 killed (its sshd and its running
#   kalvo, the whole host) while it debands a chunk, the run completes on h1
#   and h2 with the same bytes, h3's chunk debanded again there. The kill
#   waits for h3's kalvo to say it has started and h3's kalvo waits for the
#   kill, so no timing decides it;
# - the film in one chunk longer than the film: the same bytes;
# - a film with open GOPs (a chunk's first frames refer to the chunk before):
#   the recipe finds a piece short and joins nothing; with the cut that
#   docs/cli.md gives for such a film (the decoded range, compressed
#   losslessly with ffv1), the same bytes as one run;
# - a chunk that comes back short, a chunk refused on every try, a host with
#   another version of kalvo or none: the recipe fails, names the fault and
#   joins nothing.
# Every wait is bounded; the hosts and the runs are stopped on any exit, and
# the stage fails if a process or a namespace of theirs remains. When it
# cannot make hosts (without root for the hosts' mount namespaces, without
# namespaces, or without sshd, rsync or GNU parallel after .ci/install) it
# says so and is left out (status 77, listed by tests/run_all.sh).
set -Eeuo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
root=$PWD
B=$root/build-ci/farm
R=$B/run
started=$(date +%s)

# --- what it needs ---------------------------------------------------------------
need=(/usr/sbin/sshd ssh ssh-keygen rsync parallel ffmpeg ffprobe cmake python3 unshare timeout)
missing() { for t in "${need[@]}"; do command -v "$t" >/dev/null || echo "$t"; done; }
. tests/stage_left_out.sh
if [ "$(id -u)" != 0 ]; then
  kalvo_stage_left_out "the farm's hosts need root for their mount namespaces (run as root, as CI does)"
fi
if [ -n "$(missing)" ]; then
  echo "installing what is missing ($(missing | tr '\n' ' '))"
  bash .ci/install || true
fi
if [ -n "$(missing)" ]; then
  kalvo_stage_left_out "no $(missing | tr '\n' ' ')after .ci/install (Debian's openssh-server, rsync and parallel)"
fi
if ! why=$(unshare --mount --pid --fork true 2>&1); then
  kalvo_stage_left_out "the farm's hosts need mount and PID namespaces of their own, and unshare --mount --pid --fork could not make them here ($why; in a chroot whose root is no mount point, bind the root onto itself before entering it)"
fi

# --- kalvo, built once and installed here as a user does -----------------------------
# The build folder is kept between runs; every host installs from it.
build=$B/build
mkdir -p "$B"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCH=OFF >"$B/cmake.log" 2>&1 ||
  { tail -20 "$B/cmake.log"; exit 1; }
cmake --build "$build" -j "$KALVO_JOBS" >>"$B/cmake.log" 2>&1 || { tail -20 "$B/cmake.log"; exit 1; }
rm -rf "$R"
mkdir -p "$R/signals"
cmake --install "$build" --prefix "$R/local" >/dev/null
export PATH="$R/local/bin:$PATH"
export PARALLEL_HOME=$R/parallel  # not ~/.parallel

. tests/stages/user-paths/checks.sh

# --- the hosts ---------------------------------------------------------------------
. tests/farm/hosts.sh
runs=()
cleanup() {
  local pid
  pid=$(farm_child "$watchdog")  # its sleep; then it ends by itself
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  for pid in "${runs[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  farm_stop || status=1
  for pid in "${runs[@]}"; do wait "$pid" 2>/dev/null || true; done
}
# A command that fails stops the stage (set -e): it is named, and the stage
# fails. The hosts and the runs are stopped on every way out.
trap 'echo "FAILED: stopped at line $LINENO by: $BASH_COMMAND"' ERR
trap 'rc=$?; cleanup; exit $(( rc ? rc : 1 ))' EXIT
trap 'exit 1' INT TERM
# At most 3 minutes from here (the build is done), whatever hangs.
( sleep 180 && echo "FAILED: the stage ran for 3 minutes: stopped" && kill -TERM $$ ) 2>/dev/null &  # no "Terminated" when its sleep is ended
watchdog=$!
farm_init "$R/farm" "$R/controller"
farm=(h1:127.0.0.2 h2:127.0.0.3 h3:127.0.0.4)
for host in "${farm[@]}"; do farm_start "${host%%:*}" "${host#*:}"; done
farm_down h4 127.0.0.5
on() { timeout 60 ssh -F "$FARM_SSH_CONFIG" "$@"; }  # a command on a host
for host in "${farm[@]}"; do
  name=${host%%:*}
  on "$name" "cmake --install '$build' --prefix \"\$HOME/kalvo\" >/dev/null &&
    echo 'export PATH=\$HOME/kalvo/bin:\$PATH' >\"\$HOME/.bashrc\""
  if [ "$(on "$name" kalvo --version)" = "$(kalvo --version)" ] && [ -z "$(on "$name" ls -A "$R/controller")" ]; then
    pass "$name: listens on ${host#*:}, kalvo installed in its own home, the controller's folder out of its sight"
  else
    fail "$name: no kalvo $(kalvo --version) over ssh, or the controller's files in sight"
  fi
done

# --- the film ------------------------------------------------------------------------
input=$R/input
mkdir -p "$input"
frames=66
ffmpeg -nostdin -v error -f lavfi \
  -i "gradients=s=160x120:r=24:speed=0.01:seed=7,format=yuv420p,lutyuv=y='bitand(val,248)':u='bitand(val,252)':v='bitand(val,252)'" \
  -frames:v $frames -c:v libx264 -preset veryfast -crf 16 -x264-params keyint=3:min-keyint=1:scenecut=0 "$input/in.mkv"
ffmpeg -nostdin -v error -i "$input/in.mkv" -f yuv4mpegpipe "$input/in.y4m"
kalvo --num-frames $frames --dynamic-grain --preset medium "$input/in.y4m" "$input/whole.y4m" 2>/dev/null

# --- the runs --------------------------------------------------------------------------
# A run: the recipe with its chunk length, hosts and ssh command changed, in
# a folder of its own under the controller's, in the background (its pid in
# $run) under a bound on its time and on what it writes.
start_recipe() {  # name, hosts, chunk length[, the film's folder[, the recipe]]
  local dir=$R/controller/$1 script=${5:-$root/docs/examples/farm.sh}
  mkdir -p "$dir" && cp "${4:-$input}/in.mkv" "$dir/"
  substitute "$script" 'chunk=2400' "chunk=$3" >"$dir/step1"
  substitute "$dir/step1" 'hosts="host1 host2 host3"   # ssh names of the machines' "hosts=\"$2\"" >"$dir/step2"
  substitute "$dir/step2" 'ssh=ssh                     # how parallel and the check reach them' \
    "ssh=\"ssh -F $FARM_SSH_CONFIG\"" >"$dir/run.sh"
  # parallel takes options from $PARALLEL too: a job log, which the recipe
  # does not keep, tells which host ran which chunk.
  (cd "$dir" && ulimit -f $recipe_bound_kb && PARALLEL="--joblog $dir/joblog" exec timeout -k 10 60 bash run.sh) \
    </dev/null >"$dir/log" 2>&1 &
  run=$!
  runs+=("$run")
}
finish_recipe() {  # the recipe's status in $rc
  rc=0
  wait "$run" || rc=$?
}
joined_whole() {  # name, what[, the film's folder]
  local dir=$R/controller/$1
  if [ -s "$dir/out.mkv" ] &&
     cmp -s <(ffmpeg -nostdin -v error -i "$dir/out.mkv" -f yuv4mpegpipe -) "${3:-$input}/whole.y4m"; then
    pass "$2: the joined film decodes to one run over the film, byte for byte"
  else
    fail "$2: the joined film does not decode to one run over the film"
  fi
}
jobs_on() {  # name, host, status: the chunks (their first frames) the host ran with that exit status
  awk -F'\t' -v host="$2" -v rc="$3" 'NR > 1 && $2 == host && $7 == rc { print $NF }' "$R/controller/$1/joblog" |
    { grep -ao -- '--first-frame [0-9]*' || true; } | sed 's/.* //' | sort -un | tr '\n' ' '
}
# Files a host keeps after a run, beyond what it had before.
leftovers() { on "$1" 'ls -A "$HOME"' | grep -vxE 'kalvo|\.bashrc|\.parallel|fault' || true; }
fault() {  # host, fault: kalvo on the host replaced by tests/farm/faulty-kalvo.sh
  on "$1" "cd \"\$HOME/kalvo/bin\" && mv kalvo kalvo.real && cat >kalvo && chmod +x kalvo && echo '$2' >\"\$HOME/fault\"" \
    <tests/farm/faulty-kalvo.sh
}
repaired() { on "$1" 'cd "$HOME/kalvo/bin" && mv kalvo.real kalvo && rm -f "$HOME/fault"'; }

# Three hosts.
start_recipe three "h1 h2 h3" 2
finish_recipe
if [ "$rc" = 0 ]; then pass "three hosts: the recipe exits 0"; else tail -5 "$R/controller/three/log"; fail "three hosts: status $rc"; fi
chunks=$(find "$R/controller/three" -name 'chunk*.mkv' | wc -l)
[ "$chunks" = 22 ] && pass "three hosts: 22 chunks, cut at keyframes" || fail "three hosts: $chunks chunks, not 22"
joined_whole three "three hosts"
for host in h1 h2 h3; do
  done_here=$(jobs_on three $host 0)
  [ -n "$done_here" ] && pass "three hosts: $host debanded the chunks from frames $done_here" ||
    fail "three hosts: $host debanded no chunk"
done
# The film in one chunk, longer than the film.
start_recipe one "h1 h2" 100
finish_recipe
chunks=$(find "$R/controller/one" -name 'chunk*.mkv' | wc -l)
if [ "$rc" = 0 ] && [ "$chunks" = 1 ]; then pass "chunks of 100: the recipe exits 0, 1 chunk"
else tail -5 "$R/controller/one/log"; fail "chunks of 100: status $rc, $chunks chunks"
fi
joined_whole one "chunks of 100"

# A film with open GOPs, in chunks of 24 (cut at its keyframes, every 24
# frames): a chunk decoded alone loses the frames that refer to the one
# before, and the recipe sees it; cut from the decoded film as docs/cli.md
# says, it joins to one run.
open_gop=$R/open-gop
mkdir -p "$open_gop"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=320x240:r=24" -frames:v 96 -c:v libx264 -preset veryfast -crf 16 \
  -x264-params keyint=24:scenecut=0:open-gop=1:bframes=3 "$open_gop/in.mkv"
ffmpeg -nostdin -v error -i "$open_gop/in.mkv" -f yuv4mpegpipe - |
  kalvo --num-frames 96 --dynamic-grain --preset medium - "$open_gop/whole.y4m" 2>/dev/null
start_recipe open-gop "h1 h2" 24 "$open_gop"
finish_recipe
log=$R/controller/open-gop/log
short=$(grep -xE 'out[0-9]+\.mkv has [0-9]+ frames, chunk[0-9]+\.mkv [0-9]+: nothing joined' "$log" || true)
if [ "$rc" != 0 ] && [ -n "$short" ] && [ ! -e "$R/controller/open-gop/out.mkv" ]; then
  pass "open GOPs, cut at keyframes: status $rc, \"$short\", no out.mkv"
else
  tail -5 "$log"; fail "open GOPs, cut at keyframes: status $rc, no short piece named, or an out.mkv"
fi
substitute "$root/docs/examples/farm.sh" \
  'ffmpeg -nostdin -v error -i in.mkv -map 0:v:0 -c copy -f segment -segment_format matroska \' \
  'ffmpeg -nostdin -v error -i in.mkv -map 0:v:0 -c:v ffv1 -g 1 -f segment -segment_format matroska \' \
  >"$R/farm-decoded-range.sh"
grep -qF -- "-c:v ffv1 -g 1 -f segment -segment_format matroska" "$root/docs/cli.md" ||
  fail "docs/cli.md gives no cut of the decoded range with ffv1 -g 1"
start_recipe open-gop-decoded "h1 h2" 24 "$open_gop" "$R/farm-decoded-range.sh"
finish_recipe
if [ "$rc" = 0 ]; then pass "open GOPs, the decoded range cut: the recipe exits 0"
else tail -5 "$R/controller/open-gop-decoded/log"; fail "open GOPs, the decoded range cut: status $rc"
fi
joined_whole open-gop-decoded "open GOPs, the decoded range cut" "$open_gop"
for host in h1 h2 h3; do
  left=$(leftovers $host)
  [ -z "$left" ] && pass "$host: --cleanup left no chunk behind" || fail "$host: left behind: $left"
done

# h4 down, h3 lost in the middle of a chunk.
fault h3 "lost $R/signals/h3"
start_recipe lost "h1 h2 h3 h4" 2
for i in $(seq 600); do  # at most 60 s for h3 to start its chunk
  [ -f "$R/signals/h3" ] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$R/signals/h3" ]; then
  read -r chunk kalvo_pid <"$R/signals/h3"
  if on h3 "kill -0 $kalvo_pid"; then
    farm_kill h3
    pass "h3 killed (its sshd, its sessions and its kalvo) while kalvo ran on the chunk from frame $chunk"
  else
    farm_kill h3
    fail "h3: its kalvo was not running on the chunk from frame $chunk when h3 was killed"
  fi
else
  fail "h3 never started a chunk"
fi
finish_recipe
if [ "$rc" = 0 ]; then pass "h3 lost, h4 down: the recipe exits 0"; else tail -5 "$R/controller/lost/log"; fail "h3 lost, h4 down: status $rc"; fi
grep -qx 'h4 does not answer: left out' "$R/controller/lost/log" && pass "h4: left out as not answering" ||
  fail "h4: not said to be left out"
timeout 20 ssh -F "$FARM_SSH_CONFIG" h3 true 2>/dev/null && fail "h3 still answers" || pass "h3: gone"
joined_whole lost "h3 lost, h4 down"
# The chunk h3 held was debanded again on h1 or h2 (the job log keeps each
# job's last try).
redone="$(jobs_on lost h1 0)$(jobs_on lost h2 0)"
if [ -f "$R/signals/h3" ] && [[ " $redone " == *" $chunk "* ]] && [ -z "$(jobs_on lost h3 0)" ]; then
  pass "the chunk from frame $chunk, lost with h3: debanded again on h1 or h2; h3 finished no chunk"
else
  fail "the chunk lost with h3: h1 and h2 finished $redone, h3 finished $(jobs_on lost h3 0)"
fi

# Faults the recipe must refuse: host, fault, hosts of the run, its message.
# In chunks of 24 frames (3 chunks, from frames 0, 24 and 48).
mine=$(kalvo --version | sed -n 1p)
refused=(
  "h1|short 24|h1|out1.mkv has 12 frames, chunk1.mkv 24: nothing joined"
  "h1|fail 48|h1|parallel: status 1 (chunks failed): nothing joined"
  "h2|version|h1 h2|h2 runs 'kalvo 0.9.0 (interface version 149532)' (status 0), not '$mine'"
  "h2|absent|h1 h2|h2 runs '' (status 127), not '$mine'"
)
n=0
for case in "${refused[@]}"; do
  IFS='|' read -r host what hosts message <<<"$case"
  n=$((n + 1))
  fault "$host" "$what"
  start_recipe refused$n "$hosts" 24
  finish_recipe
  repaired "$host"
  log=$R/controller/refused$n/log
  if [ "$rc" != 0 ] && grep -qxF -- "$message" "$log" && [ ! -e "$R/controller/refused$n/out.mkv" ]; then
    pass "$host with '$what': status $rc, \"$message\", no out.mkv"
  else
    tail -5 "$log"; fail "$host with '$what': status $rc, expected \"$message\" and no out.mkv"
  fi
done

# --- nothing left behind -----------------------------------------------------------------
trap - EXIT
cleanup
left=$(farm_left)
[ -z "$left" ] && pass "the hosts' processes are gone" || fail "left behind: $left"
# A namespace lives while a process is in it (the hosts pin none otherwise).
live=$(echo "$left" | sed -n 's/.* in //p' | sort -u)
[ -z "$live" ] && pass "the hosts' namespaces are gone" || fail "namespaces left: $live"
grep -q ' farm-' /proc/self/mountinfo && fail "a host's mount is in sight: $(grep ' farm-' /proc/self/mountinfo)" ||
  pass "no host's mount in this namespace"
echo "farm stage: $(( $(date +%s) - started ))s"
exit $status
