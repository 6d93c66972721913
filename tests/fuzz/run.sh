#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/ and runs each for SECONDS, starting from its seed corpus in tests/fuzz/corpus/.
# New inputs go to build-fuzz/corpus/<target>, crashes to build-fuzz/artifacts/. Exits non-zero
# when a target failed; prints executions, executions per second, the corpus (inputs/size) and
# the peak resident memory per target.
set -euo pipefail
seconds=${1:?usage: tests/fuzz/run.sh SECONDS}
cd "$(dirname "$0")/../.."
dir=${ESK_FUZZ_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DESK_FUZZ=ON -DESK_JAVA=OFF -DESK_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j6

# Per target: the longest input it takes. The targets read their inputs as a program of steps,
# so long inputs are tried from the start (-len_control=0), not only after a long run.
targets=(fuzz_format:4096 fuzz_utf8:4096 fuzz_builders:4096 fuzz_strings:4096 fuzz_java_string:4096
         fuzz_pipe_names:4096
         fuzz_message_reader:8192 fuzz_pipe_read:8192 fuzz_ring_reader:8192)
failed=()
summary=()
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  maxlen=${entry##*:}
  work="$dir/corpus/$target"
  mkdir -p "$work" "$dir/artifacts"
  log="$dir/$target.log"
  echo "== $target for ${seconds}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$maxlen" -len_control=0 \
    -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$target-" "$work" "tests/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  tail -n 12 "$log"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  # libFuzzer's own count of the inputs in its corpus at the end, and their size.
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  summary+=("$(printf '%-22s %12s %10s %12s %8s' "$target" "${runs:-?}" "${rate:-?}" "${corpus:-?}" "${rss:-?}")")
done
printf '%-22s %12s %10s %12s %8s\n' target executions exec/s corpus rss-mb
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]} (inputs in $dir/artifacts/)"
  exit 1
fi
