# The user paths of a second pass in the real hosts, sourced by
# tests/stages/70-user-paths.sh after its VapourSynth and AviSynth+ checks
# (only with the hosts), with its helpers, folders and inputs at hand, and
# the definitions of second-pass.sh:
# - deband-two-pass.vpy in vspipe and deband-two-pass.avs in AviSynth+: the
#   two calls chained at 16 bits give the frames of kalvo --second-pass.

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
substitute "$examples/deband-two-pass.avs" 'LoadPlugin("/home/me/.local/lib/libkalvo.so")' "LoadPlugin(\"$lib\")" >"$avs_dir/two-pass.tmp"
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
