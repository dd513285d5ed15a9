#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded
# time, FUZZ_SECONDS (60 by default), on its seeds in tests/fuzz/corpus/<target>.
# Any crash, leak, sanitizer report, input slower than 60 s (180 s for photos),
# single allocation above 640 MiB or resident size above 4 GiB fails the run;
# the input that did it is kept in build-fuzz/findings/. New inputs the fuzzer finds go to
# build-fuzz/corpus/<target>, never into the committed seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build="$root/build-fuzz"
started=$SECONDS

cxx=$(command -v clang++-16 || true)
cc=$(command -v clang-16 || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang-16 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVELTRANO_FUZZ=ON -DVELTRANO_DESKTOP=OFF -DBUILD_TESTING=OFF -DVELTRANO_BENCH=OFF >/dev/null
targets=(styles_file arguments exiftool_answer photo)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build/findings"

# One target: its log, and a summary line on success.
run_target() {
  local target=$1
  local corpus="$build/corpus/$target" log="$build/findings/$target.log"
  # The limits only catch a hang, on a loaded machine too. A legal photo of
  # tens of megapixels takes about 20 s to load under the sanitizers and
  # coverage on an idle machine, several times that on a busy one, so the
  # photo target's limit is higher.
  local timeout=60
  [ "$target" = photo ] && timeout=180
  local options=(-max_total_time="$seconds" -timeout="$timeout" -malloc_limit_mb=640 -rss_limit_mb=4096
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-")
  [ "$target" = photo ] || options+=(-dict="$root/tests/fuzz/json.dict")
  mkdir -p "$corpus"
  if ! "$build/tests/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1 ||
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fuzz.sh: $target FAILED; the end of its log ($log):" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz.sh: $target: ${runs:-?} runs in ${seconds} s, no fault"
}

# Two cores per target (the photo target runs the engine's pool too).
parallel=$(( $(nproc) / 2 ))
((parallel < 1)) && parallel=1
((parallel > ${#targets[@]})) && parallel=${#targets[@]}
failed=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done

echo "fuzz.sh: done in $((SECONDS - started)) s"
echo "fuzz: $(( ${#targets[@]} - failed )) passed, $failed failed"
exit $((failed > 0))
