#!/usr/bin/env bash
# Everything the test suite needs on a fresh Debian 12 machine: packages, a release build with
# its tests, an address+undefined-behaviour sanitizer build of the tests, a thread sanitizer
# run of the engine's threaded tests, a minute of the sequence fuzzer under each sanitizer, and
# a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_packages.sh
# JACK keeps a registry of at most eight servers in shared memory, and a killed server (the
# tests kill some on purpose) can leave its entry behind: with no server running, stale state
# from earlier runs is cleared so that the JACK tests can start theirs.
if ! pgrep -x jackd >/dev/null; then
  rm -f /dev/shm/jack-"$(id -u)"-* /dev/shm/jack-shm-registry /dev/shm/jack_db-"$(id -u)" \
    /dev/shm/jack_sem."$(id -u)"_* 2>/dev/null || true
fi
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
stage() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

stage "release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=ON -DVEK_BENCH=ON \
  -DVEK_TEST_UNITY=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 -LE browser

stage "browser tests (vek-studio in Chromium; screenshots in build/studio-test-artifacts)"
ctest --test-dir build --output-on-failure --timeout 300 -L browser --no-tests=error

stage "installation, plug-in SDK and Debian package"
tools/check_install.sh build

stage "adding an object by the README's recipe, in a copy of the tree"
tools/check_adding_an_object.sh

stage "address and undefined-behaviour sanitizers"
# Sanitizer builds carry line tables only: their reports still name files and lines, and the
# builds take a good part less time than with full debug information. The address sanitizer
# build, the largest, is optimised at -O1 for the same reason.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE=address \
  -DVEK_BENCH=OFF -DVEK_TEST_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900

# The sequence fuzzer drives the engine binary with its own threads, devices and a JACK server
# that comes and goes; a failing sequence is left in build-*/fuzz-failures as a replay file.
# The replay files of faults found before run first: each must stay clean.
seed=$(date +%s)
sequence_fuzz() {
  local build=$1
  rm -rf "$build/fuzz-failures"
  for replay in tools/fuzz/repro/*.txt; do
    "$build/tools/fuzz/sequence_fuzzer" --replay "$replay" --engine "$build/vek-engine" \
      --out "$build/fuzz-failures" || return 1
  done
  "$build/tools/fuzz/sequence_fuzzer" --seconds 60 --seed "$seed" --engine "$build/vek-engine" \
    --out "$build/fuzz-failures" || {
    for f in "$build"/fuzz-failures/*.stderr; do [ -f "$f" ] && grep -v '^ALSA' "$f" | head -80; done
    return 1
  }
}
stage "sequence fuzzer (address and undefined-behaviour sanitizers)"
sequence_fuzz build-asan

stage "thread sanitizer (engine threads)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_SANITIZE=thread \
  -DVEK_BENCH=OFF -DVEK_TEST_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build-tsan -j "$jobs" --target vek-thread-tests vek-engine sequence_fuzzer
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/fuzz/tsan.supp" \
  build-tsan/tests/vek-thread-tests --gtest_filter='EngineThreads*:*Stress*:JackCallbackRole.AServer*:DownloadCache.*:ClaimBoard.*:PauseHandshake.*:ThreadHoldTest.*:BlockScheduleTest.*:BlockThreads.*:Mixing.RandomPatchesComputeTheSameBits*:JackCallbackRole.EditsWhileSeveralThreads*:ObjectLibrary.EveryObjectThatComputesAlone*'
stage "sequence fuzzer (thread sanitizer)"
# Its engines compute every block on four threads, however small the patch.
VEK_DSP_THREADS=4 VEK_DSP_SPLIT=always sequence_fuzz build-tsan

stage "fuzz targets (short runs; longer by hand with -max_total_time=600)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_FUZZ=ON -DVEK_TESTS=OFF -DVEK_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/tools/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  corpus="tools/fuzz/corpus/$(basename "$target")"
  mkdir -p "build-fuzz/corpus-$(basename "$target")"
  "$target" -max_total_time=20 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/ "build-fuzz/corpus-$(basename "$target")" \
    $( [ -d "$corpus" ] && echo "$corpus" ) >"build-fuzz/$(basename "$target").log" 2>&1 ||
    { tail -60 "build-fuzz/$(basename "$target").log"; exit 1; }
  grep -E "^(Done|stat::number_of_executed_units)" "build-fuzz/$(basename "$target").log"
done
stage "all tests passed"
