#!/usr/bin/env bash
# The libFuzzer targets, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: parameter strings and presets (seeded with the
# committed corpus tests/fuzz/param_string_corpus/, which holds every input a
# fuzzer has found), and the command-line program's YUV4MPEG2 stream reader
# (seeded with small valid streams of every layout, tests/fuzz/make_y4m_corpus.py).
# Each runs a fixed number of executions from a fixed seed, so a run tries
# the same inputs every time and the stage cannot fail by chance. For a
# longer search raise KALVO_FUZZ_RUNS and KALVO_FUZZ_Y4M_RUNS, or change
# KALVO_FUZZ_SEED, and commit what it finds to the corpus. Any finding
# (sanitizer report, broken property, crash, leak) fails the stage; the
# input that found it is kept in build-ci/fuzz/artifacts/.
set -euo pipefail
build=build-ci/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKALVO_FUZZ=ON -DKALVO_SANITIZE=address,undefined -DKALVO_WERROR=ON -DKALVO_BUILD_TESTS=ON \
  -DKALVO_BUILD_BENCH=OFF -DKALVO_BUILD_TOOLS=OFF >/dev/null
# Every file of the library is compiled too: clang's warnings, as errors, on all
# of them (the native stages build it with g++).
cmake --build "$build" -j "$KALVO_JOBS" --target kalvo_objects kalvo_param_fuzz kalvo_y4m_fuzz

seed="${KALVO_FUZZ_SEED:-1}"
runs="${KALVO_FUZZ_RUNS:-1000000}"
artifacts="$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"

# libFuzzer adds what it finds new to its first folder: a copy, so that the
# committed corpus stays as it is and every run starts from it alone.
corpus="$build/corpus"
rm -rf "$corpus"
cp -r tests/fuzz/param_string_corpus "$corpus"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The fuzzers trace the values of comparisons, addresses among them, and
# mutate with them: with the address space laid out the same way every time
# (setarch -R) and the corpus folder never read again while running
# (-reload=0), the same seed tries the same inputs in every run.
same_layout=(setarch "$(uname -m)" -R)
if ! "${same_layout[@]}" true 2>/dev/null; then
  echo "setarch -R is not permitted here: the fuzzers run with addresses laid out at random"
  same_layout=()
fi
# The whole search is bounded; no input is judged by its own time, which
# would depend on the machine's load.
status=0
timeout 900 "${same_layout[@]}" "$build/tests/fuzz/kalvo_param_fuzz" -seed="$seed" -runs="$runs" \
  -reload=0 -timeout=600 -dict=tests/fuzz/param_string.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" || status=1

y4m_corpus="$build/y4m-corpus"
rm -rf "$y4m_corpus"
python3 tests/fuzz/make_y4m_corpus.py "$y4m_corpus"
timeout 900 "${same_layout[@]}" "$build/tests/fuzz/kalvo_y4m_fuzz" -seed="$seed" \
  -runs="${KALVO_FUZZ_Y4M_RUNS:-600000}" -reload=0 -timeout=600 \
  -dict=tests/fuzz/y4m.dict -artifact_prefix="$artifacts/y4m-" -print_final_stats=1 \
  "$y4m_corpus" || status=1
exit $status
