#!/usr/bin/env bash
# The farm recipe (docs/examples/farm.sh) as users run it, across ssh hosts
# made on this machine (tests/farm/hosts.sh): h1, h2 and h3 are sshd servers
# on 127.0.0.2, 127.0.0.3 and 127.0.0.4, each with its own home on a private
# tmpfs and kalvo installed there over ssh by cmake --install, as docs/
# examples/install.sh does; h4 (127.0.0.5) has nothing listening. A 48-frame
# H.264 film goes out in 6 chunks of 8 frames, and:
# - over h1, h2 and h3, every host debands chunks (parallel's job log), the
#   joined output is byte for byte one run over the film, and --cleanup
#   leaves nothing on the hosts;
# - with h4 down from the start and h3 killed (its sshd and its running
#   kalvo, the whole host) while it debands a chunk, the run completes on h1
#   and h2 with the same bytes, h3's chunk debanded again there. The kill
#   waits for h3's kalvo to say it has started and h3's kalvo waits for the
#   kill, so no timing decides it;
# - a chunk that comes back short or not at all, a host with another version
#   of kalvo or none: the recipe fails, names the fault and joins nothing.
# Every wait is bounded; the hosts and the runs are stopped on any exit, and
# the stage fails if a process or a namespace of theirs remains. Skips with a
# plain message when it cannot make hosts: without root (the hosts' mount
# namespaces), or without sshd, rsync or GNU parallel after .ci/install.
set -Eeuo pipefail
KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
root=$PWD
B=$root/build-ci/farm
R=$B/run
started=$(date +%s)

# --- what it needs ---------------------------------------------------------------
need=(/usr/sbin/sshd ssh ssh-keygen rsync parallel ffmpeg ffprobe cmake python3 unshare timeout)
missing() { for t in "${need[@]}"; do command -v "$t" >/dev/null || echo "$t"; done; }
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the farm's hosts need root for their mount namespaces (run as root, as CI does)"
  exit 0
fi
if [ -n "$(missing)" ]; then
  echo "installing what is missing ($(missing | tr '\n' ' '))"
  bash .ci/install || true
fi
if [ -n "$(missing)" ]; then
  echo "skipped: no $(missing | tr '\n' ' ')after .ci/install (Debian's openssh-server, rsync and parallel)"
  exit 0
fi
if ! why=$(unshare --mount --pid --fork true 2>&1); then
  echo "skipped: the farm's hosts need mount and PID namespaces of their own, and unshare --mount --pid --fork could not make them here: $why"
  echo "  (in a chroot whose root is no mount point, bind the root onto itself before entering it)"
  exit 0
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
# At most 2 minutes from here (the build is done), whatever hangs.
( sleep 120 && echo "FAILED: the stage ran for 2 minutes: stopped" && kill -TERM $$ ) 2>/dev/null &  # no "Terminated" when its sleep is ended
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
frames=48
ffmpeg -nostdin -v error -f lavfi \
  -i "gradients=s=320x240:r=24:speed=0.01:seed=7,format=yuv420p,lutyuv=y='bitand(val,248)':u='bitand(val,252)':v='bitand(val,252)'" \
  -frames:v $frames -c:v libx264 -preset veryfast -crf 16 "$input/in.mkv"
ffmpeg -nostdin -v error -i "$input/in.mkv" -f yuv4mpegpipe "$input/in.y4m"
kalvo --num-frames $frames --dynamic-grain --preset medium "$input/in.y4m" "$input/whole.y4m" 2>/dev/null

# --- the runs --------------------------------------------------------------------------
# A run: the recipe with its chunk length, hosts and ssh command changed, in
# a folder of its own under the controller's, in the background (its pid in
# $run) under a bound.
start_recipe() {  # name, hosts
  local dir=$R/controller/$1 script=$root/docs/examples/farm.sh
  mkdir -p "$dir" && cp "$input/in.mkv" "$dir/"
  substitute "$script" 'chunk=2400' 'chunk=8' >"$dir/step1"
  substitute "$dir/step1" 'hosts="host1 host2 host3"   # ssh names of the machines' "hosts=\"$2\"" >"$dir/step2"
  substitute "$dir/step2" 'ssh=ssh                     # how parallel and the check reach them' \
    "ssh=\"ssh -F $FARM_SSH_CONFIG\"" >"$dir/run.sh"
  # parallel takes options from $PARALLEL too: a job log, which the recipe
  # does not keep, tells which host ran which chunk.
  (cd "$dir" && PARALLEL="--joblog $dir/joblog" exec timeout -k 10 60 bash run.sh) </dev/null >"$dir/log" 2>&1 &
  run=$!
  runs+=("$run")
}
finish_recipe() {  # the recipe's status in $rc
  rc=0
  wait "$run" || rc=$?
}
joined_whole() {  # name, what
  local dir=$R/controller/$1
  if cmp -s "$dir/out.y4m" "$input/whole.y4m"; then pass "$2: the joined chunks equal one run over the film"
  else fail "$2: the joined chunks differ from one run over the film"
  fi
}
jobs_on() {  # name, host, status: the chunks the host ran with that exit status
  awk -F'\t' -v host="$2" -v rc="$3" 'NR > 1 && $2 == host && $7 == rc { print $NF }' "$R/controller/$1/joblog" |
    { grep -o 'chunk[0-9]*\.y4m' || true; } | sort -u | tr '\n' ' '
}
# Files a host keeps after a run, beyond what it had before.
leftovers() { on "$1" 'ls -A "$HOME"' | grep -vxE 'kalvo|\.bashrc|\.parallel|fault' || true; }
fault() {  # host, fault: kalvo on the host replaced by tests/farm/faulty-kalvo.sh
  on "$1" "cd \"\$HOME/kalvo/bin\" && mv kalvo kalvo.real && cat >kalvo && chmod +x kalvo && echo '$2' >\"\$HOME/fault\"" \
    <tests/farm/faulty-kalvo.sh
}
repaired() { on "$1" 'cd "$HOME/kalvo/bin" && mv kalvo.real kalvo && rm -f "$HOME/fault"'; }

# Three hosts.
start_recipe three "h1 h2 h3"
finish_recipe
if [ "$rc" = 0 ]; then pass "three hosts: the recipe exits 0"; else tail -5 "$R/controller/three/log"; fail "three hosts: status $rc"; fi
chunks=$(find "$R/controller/three" -name 'chunk*.y4m' | wc -l)
[ "$chunks" = 6 ] && pass "three hosts: 6 chunks" || fail "three hosts: $chunks chunks, not 6"
joined_whole three "three hosts"
for host in h1 h2 h3; do
  done_here=$(jobs_on three $host 0)
  [ -n "$done_here" ] && pass "three hosts: $host debanded $done_here" || fail "three hosts: $host debanded no chunk"
done
for host in h1 h2 h3; do
  left=$(leftovers $host)
  [ -z "$left" ] && pass "$host: --cleanup left no chunk behind" || fail "$host: left behind: $left"
done

# h4 down, h3 lost in the middle of a chunk.
fault h3 "lost $R/signals/h3"
start_recipe lost "h1 h2 h3 h4"
for i in $(seq 600); do  # at most 60 s for h3 to start its chunk
  [ -f "$R/signals/h3" ] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$R/signals/h3" ]; then
  read -r chunk kalvo_pid <"$R/signals/h3"
  if on h3 "kill -0 $kalvo_pid"; then
    farm_kill h3
    pass "h3 killed (its sshd, its sessions and its kalvo) while kalvo ran on $chunk"
  else
    farm_kill h3
    fail "h3: its kalvo was not running on $chunk when h3 was killed"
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
  pass "$chunk, lost with h3: debanded again on h1 or h2; h3 finished no chunk"
else
  fail "the chunk lost with h3: h1 and h2 finished $redone, h3 finished $(jobs_on lost h3 0)"
fi

# Faults the recipe must refuse: host, fault, hosts of the run, its message.
mine=$(kalvo --version | sed -n 1p)
refused=(
  "h1|short chunk1.y4m|h1|out1.y4m has 4 frames, chunk1.y4m 8: nothing joined"
  "h1|drop chunk2.y4m|h1|out2.y4m did not come back: nothing joined"
  "h2|version|h1 h2|h2 runs 'kalvo 0.9.0 (interface version 149532)' (status 0), not '$mine'"
  "h2|absent|h1 h2|h2 runs '' (status 127), not '$mine'"
)
n=0
for case in "${refused[@]}"; do
  IFS='|' read -r host what hosts message <<<"$case"
  n=$((n + 1))
  fault "$host" "$what"
  start_recipe refused$n "$hosts"
  finish_recipe
  repaired "$host"
  log=$R/controller/refused$n/log
  if [ "$rc" != 0 ] && grep -qxF -- "$message" "$log" && [ ! -e "$R/controller/refused$n/out.y4m" ]; then
    pass "$host with '$what': status $rc, \"$message\", no out.y4m"
  else
    tail -5 "$log"; fail "$host with '$what': status $rc, expected \"$message\" and no out.y4m"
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
