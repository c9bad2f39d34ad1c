#!/usr/bin/env bash
# Builds kalvo and runs every test stage in tests/stages/, in name order.
# Each stage uses a build folder of its own under build-ci/. The host checks
# that a stage leaves out for want of the host sources (tests/hosts/real_hosts.sh)
# are listed at the end, and so are the stages that cannot run here: such a
# stage says why in the file $KALVO_STAGES_LEFT_OUT (tests/stage_left_out.sh)
# and exits with status 77, and counts as left out, neither passed nor failed.
set -euo pipefail
cd "$(dirname "$0")/.."
export KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
mkdir -p build-ci
export KALVO_LEFT_OUT="$PWD/build-ci/left-out.txt"
: >"$KALVO_LEFT_OUT"
export KALVO_STAGES_LEFT_OUT="$PWD/build-ci/stages-left-out.txt"
: >"$KALVO_STAGES_LEFT_OUT"
status=0
passed=0
failed=0
skipped=0
for stage in tests/stages/*.sh; do
  echo "=== stage: $(basename "$stage")"
  start=$(date +%s)
  rc=0
  bash "$stage" || rc=$?
  if [ "$rc" = 0 ]; then
    echo "=== stage $(basename "$stage") passed in $(( $(date +%s) - start ))s"
    passed=$((passed + 1))
  elif [ "$rc" = 77 ]; then
    echo "=== stage $(basename "$stage") LEFT OUT: it cannot run here"
    grep -q "^$(basename "$stage"): " "$KALVO_STAGES_LEFT_OUT" ||
      echo "$(basename "$stage"): it gave no reason" >>"$KALVO_STAGES_LEFT_OUT"
    skipped=$((skipped + 1))
  else
    echo "=== stage $(basename "$stage") FAILED"
    status=1
    failed=$((failed + 1))
  fi
done
if [ "$skipped" != 0 ]; then
  echo "stages left out, which cannot run here:"
  sed 's/^/  /' "$KALVO_STAGES_LEFT_OUT"
fi
left_out=$(wc -l <"$KALVO_LEFT_OUT")
if [ "$left_out" != 0 ]; then
  echo "host checks left out, without the host sources (${KALVO_HOST_SOURCES:-../shared/hosts}; set KALVO_HOST_SOURCES to include them):"
  sed 's/^/  /' "$KALVO_LEFT_OUT"
fi
echo "stages: $passed passed, $failed failed; stages left out: $skipped; host checks left out: $left_out"
exit $status
