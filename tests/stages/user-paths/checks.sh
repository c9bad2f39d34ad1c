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
# Anything a recipe writes is bounded: a join that read its own output would
# stop at 64 MB (status 153, "File size limit exceeded") instead of filling
# the disk.
recipe_bound_kb=65536
# The films the chunk recipes are run on, one a line: its name, its frames
# and its size; each film's folder under $chunk_films has its in.mkv, its
# decoded in.y4m and, once made, one run's output of each recipe.
chunk_films=$B/chunk-films
make_chunk_film() {  # name, frames, WIDTHxHEIGHT
  local d=$chunk_films/$1
  mkdir -p "$d"
  ffmpeg -nostdin -v error -f lavfi \
    -i "gradients=s=$3:r=24:speed=0.01:seed=7,format=yuv420p,lutyuv=y='bitand(val,248)':u='bitand(val,252)'" \
    -frames:v "$2" -c:v libx264 -preset veryfast -crf 16 "$d/in.mkv"
  ffmpeg -nostdin -v error -i "$d/in.mkv" -f yuv4mpegpipe "$d/in.y4m"
  echo "$2" >"$d/frames"
}
# Each film in chunks of a length: film, chunk length, the chunks it cuts.
# The 48-frame film in several chunks, in one chunk and a frame, in exactly
# one and in one longer than the film; a film of one frame; 101 chunks, more
# than 10 (chunk 10's output is no longer a name the join may take) and
# more than 100.
chunk_cases=(
  "film48 20 3" "film48 47 2" "film48 48 1" "film48 100 1"
  "frame1 20 1"
  "many 2 101"
)
# A chunk script of docs/examples/ run as printed but for its chunk length,
# under the bound, on every case: it runs, cuts the chunks expected, and its
# joined output equals one run over the film with the same options (the
# command given, with --num-frames added). Needs `examples`.
check_chunk_script() {  # script name, the joined output's name, one run's command...
  local name=$1 joined=$2 case film length expected what dir chunks film_dir whole rc
  shift 2
  for case in "${chunk_cases[@]}"; do
    read -r film length expected <<<"$case"
    film_dir=$chunk_films/$film
    whole=$film_dir/whole-${name%.sh}.y4m
    [ -f "$whole" ] || "$@" --num-frames "$(cat "$film_dir/frames")" "$film_dir/in.y4m" "$whole" 2>/dev/null
    what="$name, $film in chunks of $length"
    dir=$B/${name%.sh}-$film-$length
    rm -rf "$dir" && mkdir -p "$dir" && cp "$film_dir/in.mkv" "$dir/"
    substitute "$examples/$name" 'chunk=2400' "chunk=$length" >"$dir/run.sh"
    if (cd "$dir" && ulimit -f $recipe_bound_kb && bash run.sh) </dev/null >"$dir/log" 2>&1; then pass "$what: runs"
    else tail -5 "$dir/log"; fail "$what: failed"
    fi
    chunks=$(find "$dir" -name 'chunk*.y4m' | wc -l)
    [ "$chunks" = "$expected" ] && pass "$what: chunks cut: $expected" || fail "$what: chunks cut: $chunks, not $expected"
    if cmp -s "$dir/$joined" "$whole"; then pass "$what: the joined chunks equal one run over the film"
    else fail "$what: the joined chunks differ from one run over the film"
    fi
  done
  # A film that is no video: the recipe stops before it cuts, with a message
  # naming in.mkv.
  dir=$B/${name%.sh}-no-film
  rm -rf "$dir" && mkdir -p "$dir" && echo "no video" >"$dir/in.mkv"
  substitute "$examples/$name" 'chunk=2400' "chunk=20" >"$dir/run.sh"
  rc=0
  (cd "$dir" && ulimit -f $recipe_bound_kb && bash run.sh) </dev/null >"$dir/log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] && grep -q 'in.mkv' "$dir/log" && [ -z "$(find "$dir" -name 'chunk[0-9]*')" ] && [ ! -e "$dir/$joined" ]; then
    pass "$name, in.mkv no video: status $rc, \"$(grep -m1 'in.mkv' "$dir/log")\", nothing cut"
  else
    tail -5 "$dir/log"; fail "$name, in.mkv no video: status $rc"
  fi
  # A chunk that fails (kalvo refuses chunk1.y4m): the recipe stops with a
  # message and a status other than 0, and leaves no joined film, not even
  # one an earlier run left.
  dir=$B/${name%.sh}-failing
  rm -rf "$dir" && mkdir -p "$dir/bin" && cp "$chunk_films/film48/in.mkv" "$dir/"
  cat >"$dir/bin/kalvo" <<FAILING
#!/usr/bin/env bash
for a in "\$@"; do [ "\$a" != chunk1.y4m ] || { echo "kalvo: chunk1.y4m: refused here" >&2; exit 1; }; done
exec "$(command -v kalvo)" "\$@"
FAILING
  chmod +x "$dir/bin/kalvo"
  echo "an earlier run's film" >"$dir/$joined"
  substitute "$examples/$name" 'chunk=2400' "chunk=20" >"$dir/run.sh"
  rc=0
  (cd "$dir" && ulimit -f $recipe_bound_kb && PATH="$dir/bin:$PATH" bash run.sh) </dev/null >"$dir/log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] && grep -q ': nothing joined$' "$dir/log" && [ ! -e "$dir/$joined" ]; then
    pass "$name, chunk1.y4m refused: status $rc, \"$(grep ': nothing joined$' "$dir/log")\", no $joined"
  else
    tail -5 "$dir/log"; fail "$name, chunk1.y4m refused: status $rc, a joined $joined or no message"
  fi
}
