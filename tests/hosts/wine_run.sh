# wine_run LOG SECONDS PROGRAM ARGS...: runs a Windows program under wine
# ($wine), its output and errors into LOG, for at most SECONDS.
#
# A run that wine itself cut short is started once more: the process ended
# without printing anything (wine failing to start it on a loaded machine),
# or wine lost its connection to the wine server ("wine client error"). Each
# retry is noted in LOG.retries. A program that ran and failed fails: a
# crash inside it ("wine: Unhandled page fault") is never retried. Returns
# the program's status.
wine_run() {
  local log=$1 seconds=$2 rc=0 try
  shift 2
  for try in 1 2; do
    rc=0
    timeout "$seconds" "${wine:?wine_run needs \$wine}" "$@" >"$log" 2>&1 || rc=$?
    [ "$rc" = 0 ] && return 0
    if [ -s "$log" ] && ! grep -q '^wine client error' "$log"; then
      return "$rc"
    fi
    echo "try $try of $(basename "$1"): status $rc, $(if [ -s "$log" ]; then head -1 "$log"; else echo "no output"; fi)" \
      >>"$log.retries"
  done
  return "$rc"
}

# wine_prefix DIR: runs Windows programs in the 64-bit wine prefix DIR, made
# there by wineboot when it is not there yet (its log DIR.wineboot.log), with
# no display and no Mono or Gecko installer; the wine server this starts is
# stopped when the stage exits.
wine_prefix() {
  export WINEPREFIX="$1" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  wineserver=/usr/lib/wine/wineserver64
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo true)
  trap '"$wineserver" -k 2>/dev/null || true' EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    timeout 300 "${wine:?wine_prefix needs \$wine}" wineboot --init >"$WINEPREFIX.wineboot.log" 2>&1 ||
      { cat "$WINEPREFIX.wineboot.log"; exit 1; }
  fi
}
