# Sourced by a stage that cannot run where it is: kalvo_stage_left_out WHY
# says so, notes it for the closing lines of tests/run_all.sh (in the file
# $KALVO_STAGES_LEFT_OUT, when set) and ends the stage with status 77, which
# run_all.sh counts as left out, neither passed nor failed.
kalvo_stage_left_out() {  # why
  echo "left out: $(basename "$0") cannot run here: $1"
  if [ -n "${KALVO_STAGES_LEFT_OUT:-}" ]; then echo "$(basename "$0"): $1" >>"$KALVO_STAGES_LEFT_OUT"; fi
  exit 77
}
