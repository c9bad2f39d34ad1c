#!/usr/bin/env bash
# The normal build with warnings as errors, and every test under CTest.
set -euo pipefail
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=Release -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=ON >/dev/null
cmake --build build-ci/native -j "$KALVO_JOBS"
# The library exports its entry points and nothing else.
if command -v nm >/dev/null; then
  extra=$(nm -D --defined-only build-ci/native/libkalvo.so | awk '{print $3}' |
          grep -v -E '^(kalvo_params_init_defaults|kalvo_params_fill_preset|kalvo_params_fill_by_string|kalvo_create|kalvo_process_plane|kalvo_destroy|kalvo_write_shader|VapourSynthPluginInit|VapourSynthPluginInit2|AvisynthPluginInit3)$' || true)
  if [ -n "$extra" ]; then
    echo "libkalvo.so exports more than its entry points:"; echo "$extra"; exit 1
  fi
fi
ctest --test-dir build-ci/native --output-on-failure -j "$KALVO_JOBS"
