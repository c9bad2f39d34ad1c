# Test hosts on this machine for the farm stage and the farm benchmark:
# each host is its own sshd, listening on a loopback address of its own
# (127.0.0.2, 127.0.0.3, ...) on a free port, with a host key and a client
# key made for the run, in a mount and a PID namespace of its own. There the
# login user's home and /run are private tmpfs mounts (the farm machine's own
# disk: a file reaches it only through ssh), and the controller's folder is
# hidden under an empty one, so a job that used the controller's files by
# path would fail. The rest of the file system is this machine's, as the
# same operating system would be on every machine of a farm. The host's home
# is a folder of its own (/run/farm-home, named in a copy of /etc/passwd
# that the namespace sees), not a mount over the user's real home, which may
# hold the project's folder that the host installs kalvo from.
#
# Killing a host kills the PID namespace's first process: the kernel then
# kills every process in it (the sshd, its sessions, a running kalvo), as a
# machine that loses power, and the namespaces and their mounts go with the
# last of them. Every host also runs under a timeout, so that a stage that is
# itself killed leaves nothing behind for long.
#
# Source this file, then:
#   farm_init DIR CONTROLLER   keys, ssh config and known hosts in DIR;
#                              CONTROLLER is hidden from the hosts
#   farm_start NAME ADDRESS    an sshd on ADDRESS; "ssh -F $FARM_SSH_CONFIG NAME" reaches it
#   farm_down NAME ADDRESS     an alias to ADDRESS on a port where nothing listens
#   farm_kill NAME             the host and everything running on it, at once
#   farm_stop                  every host killed; fails if a process or namespace remains
# The host's sshd logs to DIR/NAME/sshd.log.
farm_lifetime=${FARM_LIFETIME:-300}
farm_names=()

farm_init() {  # folder, the controller's folder
  FARM=$1 FARM_CONTROLLER=$2
  FARM_SSH_CONFIG=$FARM/ssh_config
  mkdir -p "$FARM" "$FARM_CONTROLLER"
  chmod 755 "$FARM"
  rm -f "$FARM/client_key" "$FARM/client_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C farm-client -f "$FARM/client_key"
  : >"$FARM/known_hosts"
  # ssh reads this file alone (not ~/.ssh/config), keeps its known hosts in
  # the folder, uses no agent and no other key, and never asks.
  cat >"$FARM_SSH_CONFIG" <<CONFIG
Host *
  User $(id -un)
  IdentityFile $FARM/client_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $FARM/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  BatchMode yes
  ControlMaster no
  ConnectTimeout 5
  ServerAliveInterval 2
  ServerAliveCountMax 3
  LogLevel ERROR
CONFIG
}

farm_free_port() {  # address: a port nothing listens on now
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

farm_alias() {  # name, address, port
  # Host blocks go before "Host *": ssh takes the first value of each option.
  local block
  block=$(printf 'Host %s\n  HostName %s\n  Port %s\n' "$1" "$2" "$3")
  printf '%s\n%s\n' "$block" "$(cat "$FARM_SSH_CONFIG")" >"$FARM_SSH_CONFIG.new"
  mv "$FARM_SSH_CONFIG.new" "$FARM_SSH_CONFIG"
}

farm_child() {  # pid: its one child, or nothing
  local kids
  kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null) || return 0
  echo "${kids%% *}"
}

farm_start() {  # name, address
  local name=$1 address=$2 dir=$FARM/$1 port try tpid upid ipid
  mkdir -p "$dir"
  rm -f "$dir/host_key" "$dir/host_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C "farm-$name" -f "$dir/host_key"
  for try in 1 2 3; do
    port=$(farm_free_port "$address")
    cat >"$dir/sshd_config" <<CONFIG
ListenAddress $address:$port
HostKey $dir/host_key
AuthorizedKeysFile /run/farm/authorized_keys
AllowUsers $(id -un)
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
MaxStartups 100
MaxSessions 100
ClientAliveInterval 2
ClientAliveCountMax 3
CONFIG
    : >"$dir/sshd.log"
    # The private mounts, then sshd in place of the shell, as the PID
    # namespace's first process. The client's key is copied into the private
    # /run: sshd takes a key file only when no folder above it can be
    # written by others, which a folder under /tmp can.
    timeout -s KILL "$farm_lifetime" \
      unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
      sh -c 'mount -t tmpfs -o mode=755,size=16m farm-run /run && mkdir -m 755 /run/sshd &&
             mkdir -m 700 /run/farm && cp "$3/../client_key.pub" /run/farm/authorized_keys &&
             mkdir -m 700 /run/farm-home && mount -t tmpfs -o mode=700,size=2g farm-home /run/farm-home &&
             awk -F: -v OFS=: -v user="$1" "\$1 == user { \$6 = \"/run/farm-home\" } { print }" \
               /etc/passwd >/run/farm/passwd && mount --bind /run/farm/passwd /etc/passwd &&
             mount -t tmpfs -o ro,mode=755,size=1m farm-hidden "$2" &&
             exec /usr/sbin/sshd -D -f "$3/sshd_config" -E "$3/sshd.log"' \
      farm-host "$(id -un)" "$FARM_CONTROLLER" "$dir" </dev/null >>"$dir/sshd.log" 2>&1 &
    tpid=$!
    echo "[$address]:$port $(cut -d' ' -f1-2 "$dir/host_key.pub")" >>"$FARM/known_hosts"
    farm_alias "$name" "$address" "$port"
    # Ready when it answers: at most 10 s.
    local i
    for i in $(seq 50); do
      timeout 10 ssh -F "$FARM_SSH_CONFIG" "$name" true 2>/dev/null && break
      kill -0 "$tpid" 2>/dev/null || break
      sleep 0.2
    done
    upid=$(farm_child "$tpid")
    ipid=${upid:+$(farm_child "$upid")}
    if [ -n "$ipid" ] && timeout 10 ssh -F "$FARM_SSH_CONFIG" "$name" true 2>/dev/null; then
      echo "$tpid $upid $ipid" >"$dir/pids"
      readlink "/proc/$ipid/ns/mnt" "/proc/$ipid/ns/pid" >"$dir/namespaces"
      farm_names+=("$name")
      return 0
    fi
    # Not up (another program took the port first?): stopped, and once more.
    [ -n "$ipid" ] && kill -KILL "$ipid" 2>/dev/null
    [ -n "$upid" ] && kill -KILL "$upid" 2>/dev/null
    wait "$tpid" 2>/dev/null || true
    echo "$name: sshd on $address:$port did not answer (try $try): $(tail -3 "$dir/sshd.log")" >&2
  done
  return 1
}

farm_down() {  # name, address
  farm_alias "$1" "$2" "$(farm_free_port "$2")"
}

farm_kill() {  # name
  local dir=$FARM/$1 tpid upid ipid i
  [ -f "$dir/pids" ] || return 0
  read -r tpid upid ipid <"$dir/pids"
  farm_ticks >"$dir/killed"
  # The first process of the host's PID namespace, while its parent (not
  # yet reaped) still owns it: the kernel kills the rest, and the parent
  # ends when all are gone (at most 10 s; then it is killed, and its child
  # with it).
  if [ "$(farm_child "$upid")" = "$ipid" ]; then kill -KILL "$ipid" 2>/dev/null || true; fi
  for i in $(seq 100); do
    kill -0 "$upid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$upid" 2>/dev/null || true
  wait "$tpid" 2>/dev/null || true
  rm -f "$dir/pids"
}

farm_ticks() {  # the time since boot, in the clock ticks of a process's start time
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", $1 * hz }' /proc/uptime
}

farm_started() {  # pid: its start time in clock ticks since boot, or nothing
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }  # past the command's name, which may hold spaces
  echo "$stat" | awk '{ print $20 }'
}

farm_left() {  # what remains of the hosts: processes in their namespaces
  # The kernel gives a freed namespace's number to the next one it makes, so
  # a process in a namespace of that number that started after the host was
  # killed is in another namespace (another run's host), not left behind.
  local name p ns killed started
  for name in "${farm_names[@]}"; do
    [ -f "$FARM/$name/namespaces" ] || continue
    killed=$(cat "$FARM/$name/killed" 2>/dev/null || farm_ticks)
    while read -r ns; do
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/${ns%%:*}" 2>/dev/null)" = "$ns" ] || continue
        started=$(farm_started "${p#/proc/}")
        [ -n "$started" ] && [ "$started" -le "$killed" ] && echo "$name: process ${p#/proc/} in $ns"
      done
    done <"$FARM/$name/namespaces"
  done
  return 0
}

farm_stop() {
  local name left
  for name in "${farm_names[@]}"; do farm_kill "$name"; done
  left=$(farm_left)
  [ -z "$left" ] || { echo "left behind: $left" >&2; return 1; }
}
