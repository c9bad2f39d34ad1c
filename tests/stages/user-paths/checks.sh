# The checks' vocabulary of the stages that run what users run (sourced by
# 70-user-paths.sh and 75-farm.sh): a line per check, the stage's status,
# and an example with one line changed.
status=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; status=1; }
# The file with one line changed; fails when the line is not there once.
substitute() {  # file, exact line, new line
  local count
  count=$(grep -cxF -- "$2" "$1" || true)
  [ "$count" = 1 ] || { echo "$1: expected the line '$2' once, found it $count times" >&2; return 1; }
  awk -v old="$2" -v new="$3" '$0 == old { print new; next } { print }' "$1"
}
# A chunk script of docs/examples/ run as printed but for its chunk length,
# for a film of several chunks, of exactly one and shorter than one: it
# runs, cuts the chunks expected, and its joined output equals one run over
# the film. Needs `fresh` (a folder with the inputs) and `examples`.
check_chunk_script() {  # script name, the joined output's name, one run's file
  local name=$1 joined=$2 whole=$3 case length expected what dir chunks
  for case in "20 3" "48 1" "100 1"; do
    read -r length expected <<<"$case"
    what="$name, chunks of $length"
    dir=$(fresh "${name%.sh}-$length")
    substitute "$examples/$name" 'chunk=2400' "chunk=$length" >"$dir/run.sh"
    if (cd "$dir" && bash -e run.sh) </dev/null >"$dir/log" 2>&1; then pass "$what: runs"
    else tail -5 "$dir/log"; fail "$what: failed"
    fi
    chunks=$(find "$dir" -name 'chunk*.y4m' | wc -l)
    [ "$chunks" = "$expected" ] && pass "$what: chunks cut: $expected" || fail "$what: chunks cut: $chunks, not $expected"
    if cmp -s "$dir/$joined" "$whole"; then pass "$what: the joined chunks equal one run over the film"
    else fail "$what: the joined chunks differ from one run over the film"
    fi
  done
}
