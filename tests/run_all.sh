#!/usr/bin/env bash
# Builds kalvo and runs every test stage in tests/stages/, in name order.
# Each stage uses a build folder of its own under build-ci/. The host checks
# that a stage leaves out for want of the host sources (tests/hosts/real_hosts.sh)
# are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
mkdir -p build-ci
export KALVO_LEFT_OUT="$PWD/build-ci/left-out.txt"
: >"$KALVO_LEFT_OUT"
status=0
passed=0
failed=0
for stage in tests/stages/*.sh; do
  echo "=== stage: $(basename "$stage")"
  start=$(date +%s)
  if bash "$stage"; then
    echo "=== stage $(basename "$stage") passed in $(( $(date +%s) - start ))s"
    passed=$((passed + 1))
  else
    echo "=== stage $(basename "$stage") FAILED"
    status=1
    failed=$((failed + 1))
  fi
done
left_out=$(wc -l <"$KALVO_LEFT_OUT")
if [ "$left_out" != 0 ]; then
  echo "host checks left out, without the host sources (${KALVO_HOST_SOURCES:-../shared/hosts}; set KALVO_HOST_SOURCES to include them):"
  sed 's/^/  /' "$KALVO_LEFT_OUT"
fi
echo "stages: $passed passed, $failed failed; host checks left out: $left_out"
exit $status
