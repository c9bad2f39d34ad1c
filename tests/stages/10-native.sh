#!/usr/bin/env bash
# The normal build with warnings as errors, and every test under CTest.
set -euo pipefail
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=ON >/dev/null
cmake --build build-ci/native -j "$KALVO_JOBS"
# The library exports its entry points (core/exports.map) and nothing else.
. tests/library_exports.sh
if command -v nm >/dev/null; then
  extra=$(nm -D --defined-only build-ci/native/libkalvo.so | awk '{print $3}' |
          grep -v -E "$(library_exports_pattern)" || true)
  if [ -n "$extra" ]; then
    echo "libkalvo.so exports more than its entry points:"; echo "$extra"; exit 1
  fi
fi
ctest --test-dir build-ci/native --output-on-failure -j "$KALVO_JOBS"
