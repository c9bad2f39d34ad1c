#!/usr/bin/env bash
# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build-ci/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVO_SANITIZE=address,undefined -DKALVO_BUILD_TESTS=ON \
  -DKALVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-ci/asan -j "$KALVO_JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-ci/asan --output-on-failure -j "$KALVO_JOBS"
