#!/usr/bin/env bash
# The sanitizer stages of the test run, each in its own build folder:
#   asan  every C++ test program built with AddressSanitizer and
#         UndefinedBehaviorSanitizer, and run, the window tests with the
#         program they start and the stress tests with their child processes
#         included; only the page's own tests (label "page", not C++) are not
#         run there.
#         Reports of every process, the programs the tests start included, go
#         to build-asan/sanitizer-reports/, and any report there fails the stage;
#   tsan  the test programs labelled "concurrency", built with ThreadSanitizer.
# Any sanitizer report ends its test program with a failure, and so the stage.
# Usage: scripts/sanitize.sh asan|tsan
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stage=${1:?usage: sanitize.sh asan|tsan}

# -O1 with line tables: half the compile time of the normal build, and the
# reports still name file and line.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
  -DVELTRANO_BENCH=OFF)
jobs=$(nproc)
started=$SECONDS

case "$stage" in
  asan)
    build="$root/build-asan"
    cmake -S "$root" -B "$build" "${common[@]}" -DVELTRANO_SANITIZE=ON >/dev/null
    cmake --build "$build" -j "$jobs"
    reports="$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
    status=0
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE '^page$' --no-tests=error || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
      echo "sanitize.sh: sanitizer reports:" >&2
      for report in "$reports"/*; do
        echo "---- $report" >&2
        cat "$report" >&2
      done
      status=1
    fi
    ((status == 0)) || { echo "sanitize.sh: asan stage FAILED" >&2; exit 1; }
    ;;
  tsan)
    build="$root/build-tsan"
    cmake -S "$root" -B "$build" "${common[@]}" -DVELTRANO_TSAN=ON -DVELTRANO_DESKTOP=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target concurrency_tests
    export TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$root/tests/tsan/suppressions.txt"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^concurrency$' --no-tests=error ||
      { echo "sanitize.sh: tsan stage FAILED" >&2; exit 1; }
    ;;
  *)
    echo "sanitize.sh: unknown stage '$stage' (asan or tsan)" >&2
    exit 2
    ;;
esac
echo "sanitize.sh: $stage stage passed in $((SECONDS - started)) s"
