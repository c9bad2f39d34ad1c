# The user paths of a second pass that need no host, sourced by
# tests/stages/70-user-paths.sh after its own such checks, with its helpers,
# folders and inputs at hand (second-pass-hosts.sh has the hosts' part):
# - pipe-10bit-two-pass.sh: kalvo --second-pass in a pipe into x264 at 10
#   bits; every program exits 0, a High 10 stream of every frame, and kalvo's
#   part equals the two-process pipe (the first pass at 16 bits into a second
#   kalvo with --num-frames) on the decoded file, byte for byte;
# - chunks-two-pass.sh, on the films of chunk_cases (checks.sh): the chunks
#   joined equal one run over the film, and that run (on the 48-frame film)
#   equals the two-process pipe.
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
check_chunk_script chunks-two-pass.sh out-10bit.y4m \
  kalvo "${second_pass_first[@]}" --output-depth 10 --second-pass "$second_pass_params"
