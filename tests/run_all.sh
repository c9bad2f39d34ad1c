#!/usr/bin/env bash
# Builds kalvo and runs every test stage in tests/stages/, in name order.
# Each stage uses a build folder of its own under build-ci/.
set -euo pipefail
cd "$(dirname "$0")/.."
export KALVO_JOBS="${KALVO_JOBS:-$(nproc)}"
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
echo "stages: $passed passed, $failed failed"
exit $status
