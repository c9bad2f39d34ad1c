#!/usr/bin/env bash
# The tests that run the library or the command-line program's frame pipeline
# on several threads at once, under ThreadSanitizer. By convention their suite
# names contain "Threads".
set -euo pipefail
cmake -S . -B build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVO_SANITIZE=thread -DKALVO_BUILD_TESTS=ON \
  -DKALVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-ci/tsan -j "$KALVO_JOBS" --target kalvo_tests kalvo_cli_tests kalvo_vs4_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build-ci/tsan/tests/kalvo_tests --gtest_filter='*Threads*'
build-ci/tsan/tests/cli/kalvo_cli_tests --gtest_filter='*Threads*'
build-ci/tsan/tests/vapoursynth4/kalvo_vs4_tests --gtest_filter='*Threads*'
