# The user paths of a second pass, sourced by tests/stages/70-user-paths.sh after its own
# checks, with its helpers, folders and inputs at hand:
# - pipe-10bit-two-pass.sh: kalvo --second-pass in a pipe into x264 at 10
#   bits; every program exits 0, a High 10 stream of every frame, and kalvo's
#   part equals the two-process pipe (the first pass at 16 bits into a second
#   kalvo with --num-frames) on the decoded file, byte for byte;
# - chunks-two-pass.sh: the chunks joined equal one run over the film, and
#   that run equals the two-process pipe;
# - deband-two-pass.vpy in vspipe and deband-two-pass.avs in AviSynth+: the
#   two calls chained at 16 bits give the frames of kalvo --second-pass.
# The second pass and the first's options of every recipe, as the examples
# write them.
second_pass_first=(--preset nograin --range 31)
second_pass_params=range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7
two_process_pipe() {  # frames, input y4m, depth, output: the two-pass result as two processes
  kalvo "${second_pass_first[@]}" --num-frames "$1" --output-depth 16 "$2" - 2>/dev/null |
    kalvo --num-frames "$1" --output-depth "$3" --params "$second_pass_params" - "$4" 2>/dev/null
}

# --- in a pipe into x264 ----------------------------------------------------------------
# The pipe cannot be counted: the program assumes 1000 frames.
two_process_pipe 1000 "$input/in.y4m" 10 "$B/two-pass-reference.y4m"
check_pipe pipe-10bit-two-pass.sh $film_frames "$B/two-pass-reference.y4m" "High 10,yuv420p10le"

# --- in chunks ----------------------------------------------------------------------------
two_process_pipe $film_frames "$input/in.y4m" 10 "$B/two-pass-whole-pipe.y4m"
kalvo "${second_pass_first[@]}" --num-frames $film_frames --output-depth 10 \
  --second-pass "$second_pass_params" "$input/in.y4m" "$B/two-pass-whole.y4m" 2>/dev/null
if [ -s "$B/two-pass-whole.y4m" ] && cmp -s "$B/two-pass-whole.y4m" "$B/two-pass-whole-pipe.y4m"; then
  pass "kalvo --second-pass over the film equals the two-process pipe"
else
  fail "kalvo --second-pass over the film differs from the two-process pipe"
fi
dir=$(fresh chunks-two-pass)
substitute "$examples/chunks-two-pass.sh" 'chunk=2400' 'chunk=20' >"$dir/run.sh"
if (cd "$dir" && bash -e run.sh) </dev/null >"$dir/log" 2>&1; then pass "chunks-two-pass.sh: runs"
else tail -5 "$dir/log"; fail "chunks-two-pass.sh: failed"
fi
chunks=$(find "$dir" -name 'chunk*.y4m' | wc -l)
[ "$chunks" = 3 ] && pass "chunks-two-pass.sh: 3 chunks" || fail "chunks-two-pass.sh: $chunks chunks, not 3"
if cmp -s "$dir/out10.y4m" "$B/two-pass-whole.y4m"; then
  pass "chunks-two-pass.sh: the joined chunks equal one run over the film"
else
  fail "chunks-two-pass.sh: the joined chunks differ from one run over the film"
fi

# --- VapourSynth: two calls chained at 16 bits ---------------------------------------------
# The source is that of deband.vpy (the same BlankClip line, made a gradient).
substitute "$examples/deband-two-pass.vpy" "$load_line" "core.std.LoadPlugin(path=\"$lib\")" >"$vs_dir/two-pass.tmp"
substitute "$vs_dir/two-pass.tmp" "$blank" "$gradient_line" >"$vs_dir/deband-two-pass.vpy"
kalvo "${second_pass_first[@]}" --output-depth 10 --second-pass "$second_pass_params" \
  "$vs_dir/source.y4m" "$vs_dir/two-pass-cli.y4m" 2>/dev/null || true
if vsrun "$vs_dir/deband-two-pass.vpy" "$vs_dir/two-pass.y4m" && [ -s "$vs_dir/two-pass-cli.y4m" ] &&
   cmp -s <(payload "$vs_dir/two-pass.y4m") <(payload "$vs_dir/two-pass-cli.y4m") &&
   head -1 "$vs_dir/two-pass.y4m" | grep -q ' C420p10 '; then
  pass "deband-two-pass.vpy: 10 bits, equal to kalvo --second-pass"
else
  tail -5 "$vs_dir/vspipe.log"; fail "deband-two-pass.vpy: its frames differ from kalvo --second-pass"
fi

# --- AviSynth+: two calls chained at 16 bits ---------------------------------------------
# The source is that of deband.avs (the same BlankClip line and Expr).
substitute "$examples/deband-two-pass.avs" 'LoadPlugin("/usr/local/lib/libkalvo.so")' "LoadPlugin(\"$lib\")" >"$avs_dir/two-pass.tmp"
substitute "$avs_dir/two-pass.tmp" "$(grep '^src = BlankClip' "$examples/deband-two-pass.avs")" \
  "$(grep '^src = BlankClip' "$examples/deband.avs").Expr(\"sx 8 / floor 4 * sy 16 / floor 2 * + frameno + 256 %\")" \
  >"$avs_dir/deband-two-pass.avs"
kalvo "${second_pass_first[@]}" --output-depth 10 --second-pass "$second_pass_params" \
  "$avs_dir/source.y4m" "$avs_dir/two-pass-cli.y4m" 2>/dev/null || true
# The program's frames as raw planes, as the host program dumps them.
python3 - "$avs_dir/two-pass-cli.y4m" "$avs_dir/two-pass-cli.raw" <<'PY' || fail "deband-two-pass.avs: the program's output is no y4m stream"
import sys
data = open(sys.argv[1], "rb").read()
start, size = data.index(b"\n") + 1, 640 * 360 * 3
frames = [data[p + 6:p + 6 + size] for p in range(start, len(data), 6 + size)]
open(sys.argv[2], "wb").write(b"".join(f for f in frames if len(f) == size))
PY
if avs_dump "$avs_dir/deband-two-pass.avs" "$avs_dir/two-pass.raw" &&
   [ "$(stat -c %s "$avs_dir/two-pass.raw")" = $((24 * 640 * 360 * 3)) ] &&
   cmp -s "$avs_dir/two-pass.raw" "$avs_dir/two-pass-cli.raw"; then
  pass "deband-two-pass.avs: 24 frames at 10 bits, equal to kalvo --second-pass"
else
  cat "$avs_dir/host.log"; fail "deband-two-pass.avs: its frames differ from kalvo --second-pass"
fi
