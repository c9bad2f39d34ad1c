#!/usr/bin/env bash
# kalvo on one test host with a fault, in place of the installed program
# (moved to kalvo.real beside it). A chunk is named by its first frame (the
# value of --first-frame), as the farm's pipe reads and writes y4m streams.
# ~/fault names the fault:
#   lost FILE    a chunk is debanded from the start of its input, and the
#                rest never comes: kalvo stays running, FILE (outside the
#                host) gets the chunk's first frame and kalvo's process id,
#                and the stage kills the host, which it does not do before
#                FILE is there
#   short FIRST  the output of that chunk is cut in the middle of a frame,
#                status 0
#   fail FIRST   that chunk is refused, status 1
#   version      another version
#   absent       no kalvo on the PATH
real=$(dirname "$0")/kalvo.real
read -r fault what <"$HOME/fault"
case $fault in
  absent) echo "bash: line 1: kalvo: command not found" >&2; exit 127 ;;
  version) [ "$1" = --version ] && { echo "kalvo 0.9.0 (interface version 149532)"; exit 0; } ;;
esac
[ "$1" = --version ] && exec "$real" "$@"
first='' previous=''
for a in "$@"; do [ "$previous" != --first-frame ] || first=$a; previous=$a; done
case $fault in
  lost)
    rm -f "$HOME/latch" && mkfifo "$HOME/latch"
    # (A command put in the background reads /dev/null unless told otherwise.)
    { head -c 65536 <&3; timeout 60 cat "$HOME/latch"; } 3<&0 | "$real" "$@" &
    echo "$first $!" >"$what.new" && mv "$what.new" "$what"
    wait
    exit 1 ;;
  short)
    [ "$first" = "$what" ] || exec "$real" "$@"
    "$real" "$@" >"$HOME/short.y4m" || exit
    header=$(head -1 "$HOME/short.y4m" | wc -c)
    head -c $(( header + ($(stat -c %s "$HOME/short.y4m") - header) / 2 + 100 )) "$HOME/short.y4m"
    rm -f "$HOME/short.y4m" ;;
  fail)
    [ "$first" = "$what" ] || exec "$real" "$@"
    echo "kalvo: the chunk from frame $first refused here" >&2
    exit 1 ;;
  *) exec "$real" "$@" ;;
esac
