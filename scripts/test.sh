#!/usr/bin/env bash
# test.sh: sets up, checks the format, builds and runs every test twice (a normal build, and a
# clang build under AddressSanitizer + UndefinedBehaviorSanitizer that also runs each fuzz
# target briefly; the dialog's tests there only under ThreadSanitizer, below, to keep the run
# short), then the engine's threaded tests and the dialog's once more under ThreadSanitizer.
# FUZZ_SECONDS sets the time per fuzz target (default 8). Passing tests are not listed: each
# suite shows its summary, or what failed with its output (the whole logs stay in the build
# folder: ctest.log, and engine-N.log for the engine's binary).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/setup.sh

# run_ctest DIR [ctest args...]: ctest on build folder DIR, its whole log kept in DIR/ctest.log.
# Shown: ctest's summary when every test passes; else the log without the tests that started and
# passed, so what remains is each failing test with its output and the list of those that
# failed. Fails as ctest does.
run_ctest() {
  local dir=$1 status=0
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" >"$dir/ctest.log" 2>&1 ||
    status=$?
  if [ $status -eq 0 ]; then
    sed -n '/tests passed, /,$p' "$dir/ctest.log"
  else
    grep -vE '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$)' \
      "$dir/ctest.log" || true
    echo "(the whole log: $dir/ctest.log)"
  fi
  return $status
}

# run_shards BINARY LOGDIR: a GoogleTest binary in as many shards as there are cores, side by
# side, each one process. The engine's tests are most of the suite, and under the sanitizers a
# process for each test (as ctest runs them) costs more than the tests: ~1400 s of ctest time
# against ~100 s here. A shard still running after 25 minutes is aborted (a hang). Shown: each
# shard's summary, or every line of a failing shard but its passing tests'.
run_shards() {
  local binary=$1 logs=$2 shards status=0 shard
  shards=$(nproc)
  local pids=()
  for ((shard = 0; shard < shards; shard++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
      timeout --signal=ABRT 1500 "$binary" >"$logs/engine-$shard.log" 2>&1 &
    pids+=($!)
  done
  for ((shard = 0; shard < shards; shard++)); do
    if wait "${pids[$shard]}"; then
      # GoogleTest's summary (LeakSanitizer may print its suppressions after it).
      grep -E '^\[  PASSED  \]' "$logs/engine-$shard.log" || tail -n 1 "$logs/engine-$shard.log"
    else
      status=1
      grep -vE '^\[ +(RUN|OK) +\]' "$logs/engine-$shard.log" || true
      echo "(the whole log: $logs/engine-$shard.log)"
    fi
  done
  return $status
}

# run_suite DIR: the engine's binary in shards, then every other test through ctest.
run_suite() {
  local dir=$1 status=0
  run_shards "$dir/tests/picsifter_tests" "$dir" || status=1
  run_ctest "$dir" -LE engine || status=1
  return $status
}

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== normal build"
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build/release

echo "== sanitizer build (clang, ASan + UBSan, fuzz targets)"
CC=clang CXX=clang++ ./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug \
  -DPICSIFTER_SANITIZE=ON -DPICSIFTER_FUZZ=ON -DPICSIFTER_GUI=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Leaks inside third-party decoders, each listed with the input that shows it.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build/asan

echo "== fuzz"
./scripts/fuzz.sh -j "$(nproc)" build/asan "${FUZZ_SECONDS:-8}"

echo "== thread sanitizer (clang): the engine's workers, the dialog and its folder-scan worker"
if [ ! -f build/tsan/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPICSIFTER_TSAN=ON -DPICSIFTER_BENCH=OFF >/dev/null
fi
cmake --build build/tsan -j "$(nproc)" --target picsifter_thread_tests picsifter_gui_tests
# The engine's threaded tests (tests/CMakeLists.txt), then the dialog's.
TSAN_OPTIONS=halt_on_error=1 run_shards build/tsan/tests/picsifter_thread_tests build/tsan
gui_log=$(mktemp)
gui_status=0
TSAN_OPTIONS=halt_on_error=1 QT_QPA_PLATFORM=offscreen build/tsan/tests/picsifter_gui_tests \
  >"$gui_log" 2>&1 || gui_status=$?
if [ $gui_status -ne 0 ]; then cat "$gui_log"; else tail -n 3 "$gui_log"; fi
rm -f "$gui_log"
[ $gui_status -eq 0 ]
echo "== all passed"
