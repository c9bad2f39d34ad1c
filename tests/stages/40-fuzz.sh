#!/usr/bin/env bash
# The libFuzzer targets, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and run for a minute each: parameter strings and
# presets, and the command-line program's YUV4MPEG2 stream reader (seeded
# with small valid streams of every layout, tests/fuzz/make_y4m_corpus.py).
# Any finding (sanitizer report, broken property, crash, time-out, leak) fails
# the stage; the input that found it is kept in build-ci/fuzz/artifacts/.
set -euo pipefail
build=build-ci/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKALVO_FUZZ=ON -DKALVO_SANITIZE=address,undefined -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=ON \
  -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF >/dev/null
# Every file of the library is compiled too: clang's warnings, as errors, on all
# of them (the native stages build it with g++).
cmake --build "$build" -j "$KALVO_JOBS" --target kalvo_objects kalvo_param_fuzz kalvo_y4m_fuzz

corpus="$build/corpus"
artifacts="$build/artifacts"
rm -rf "$corpus" "$artifacts"
mkdir -p "$corpus" "$artifacts"
printf '%s' 'range=20:y=48,grainc=0' >"$corpus/pairs"
printf '%s' 'blur_first=yes/random_param_ref=0x1.8p1,seed=-2147483648' >"$corpus/values"
printf '%s' 'medium/nograin' >"$corpus/presets"
printf '%s' ' -0x1.fffffffffffffp1023' >"$corpus/hex"
printf '%s' '2.2250738585072011e-308' >"$corpus/tiny"
printf '%s' '+nan(x_1)' >"$corpus/nan"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
"$build/tests/fuzz/kalvo_param_fuzz" -max_total_time="${KALVO_FUZZ_SECONDS:-60}" -timeout=10 \
  -dict=tests/fuzz/param_string.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" || status=1

y4m_corpus="$build/y4m-corpus"
rm -rf "$y4m_corpus"
python3 tests/fuzz/make_y4m_corpus.py "$y4m_corpus"
"$build/tests/fuzz/kalvo_y4m_fuzz" -max_total_time="${KALVO_FUZZ_SECONDS:-60}" -timeout=10 \
  -dict=tests/fuzz/y4m.dict -artifact_prefix="$artifacts/y4m-" -print_final_stats=1 \
  "$y4m_corpus" || status=1
exit $status
