#!/usr/bin/env bash
# Builds everything and runs every test; fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The hardening stages, each in its own build folder: every C++ test under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a bounded run of each fuzz target. VELTRANO_HARDENING=0
# skips them for a quick local run.
if [ "${VELTRANO_HARDENING:-1}" != 0 ]; then
  "$root/scripts/sanitize.sh" asan
  "$root/scripts/sanitize.sh" tsan
  "$root/scripts/fuzz.sh"
fi
