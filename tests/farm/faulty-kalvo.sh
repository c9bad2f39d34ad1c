#!/usr/bin/env bash
# kalvo on one test host with a fault, in place of the installed program
# (moved to kalvo.real beside it). ~/fault names the fault:
#   lost FILE    a chunk is debanded from half its input, and the rest never
#                comes: kalvo stays running, FILE (outside the host) gets the
#                chunk's name and kalvo's process id, and the stage kills the
#                host, which it does not do before FILE is there
#   short CHUNK  the output of CHUNK is cut in the middle of a frame, status 0
#   drop CHUNK   no output for CHUNK, status 0
#   version      another version
#   absent       no kalvo on the PATH
real=$(dirname "$0")/kalvo.real
read -r fault what <"$HOME/fault"
case $fault in
  absent) echo "bash: line 1: kalvo: command not found" >&2; exit 127 ;;
  version) [ "$1" = --version ] && { echo "kalvo 0.9.0 (interface version 149532)"; exit 0; } ;;
esac
[ "$1" = --version ] && exec "$real" "$@"
args=("$@")
input=${args[$# - 2]} output=${args[$# - 1]}
case $fault in
  lost)
    rm -f "$HOME/latch" && mkfifo "$HOME/latch"
    { head -c $(( $(stat -c %s "$input") / 2 )) "$input"; timeout 60 cat "$HOME/latch"; } |
      "$real" "${args[@]:0:$# - 2}" - "$output" &
    echo "$input $!" >"$what.new" && mv "$what.new" "$what"
    wait
    exit 1 ;;
  short|drop)
    "$real" "$@" || exit
    [ "$input" = "$what" ] || exit 0
    if [ "$fault" = drop ]; then rm -f "$output"; exit 0; fi
    header=$(head -1 "$output" | wc -c)
    truncate -s $(( header + ($(stat -c %s "$output") - header) / 2 + 100 )) "$output" ;;
  *) exec "$real" "$@" ;;
esac
