#!/usr/bin/env bash
# Where the time goes, for the figures of bench/run.sh that fall short: system calls per
# operation (strace -c, both processes counted) for the C floor and for this library's pipes from
# C++, and instructions per call (valgrind's callgrind; this machine's perf has no instruction
# counter) for the native half of the JNI frame. Run bench/run.sh first: it builds what this uses.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$(dirname "$here")/build-bench}"
# shellcheck source=/dev/null
. "$build/bench/bench-env.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/eskprofile.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trips=10000
connects=1000

# The system calls of one run, both processes: "total errors" from strace's summary lines.
calls() { awk '$NF == "total" { c += $4; e += (NF == 6 ? $5 : 0) } END { print c, e }' "$@"; }

floor() {
    strace -f -c -o "$work/floor" "$BENCH_UNIX_FLOOR" --rounds 1 --warmup 0 "$@" >/dev/null
    calls "$work/floor"
}

native() {
    local flags=(--name "eskprofile-$$-$RANDOM" --rounds 1 --warmup 0 "$@")
    strace -f -c -o "$work/server" "$BENCH_NATIVE_PIPE" server "${flags[@]}" >/dev/null &
    local server=$!
    strace -f -c -o "$work/client" "$BENCH_NATIVE_PIPE" client "${flags[@]}" >/dev/null
    wait "$server"
    calls "$work/server" "$work/client"
}

# Subtracts a run with one operation of each kind, so that start-up and the other phases drop out.
per_op() {
    local what="$1" ops="$2"
    shift 2
    read -r base_calls base_errors < <("$what" --pingpong 1 --size-mib 1 --connects 1)
    read -r run_calls run_errors < <("$what" "$@")
    awk -v c="$run_calls" -v b="$base_calls" -v e="$run_errors" -v f="$base_errors" -v n="$ops" \
        'BEGIN { printf "%6.1f (%.1f failing)", (c - b) / n, (e - f) / n }'
}

echo "System calls per operation, both processes together (failing ones: EAGAIN and the like)"
printf '%-34s %-24s %s\n' "operation" "c-af-unix" "esk-native-stream"
for row in "64-byte round trip|$((trips - 1))|--pingpong $trips --size-mib 1 --connects 1" \
           "4 KiB and 64 KiB writes, one way|$((64 * 16 + 64 * 256 - 16 - 256))|--pingpong 1 --size-mib 64 --connects 1" \
           "connection set-up|$((connects - 1))|--pingpong 1 --size-mib 1 --connects $connects"; do
    IFS='|' read -r title ops args <<<"$row"
    # shellcheck disable=SC2086
    printf '%-34s %-24s %s\n' "$title" "$(per_op floor "$ops" $args)" "$(per_op native "$ops" $args)"
done

echo
echo "Instructions per call of the native half of the JNI frame (Pipe.doGetTimeout)"
valgrind --tool=callgrind --callgrind-out-file="$work/frame" \
    --toggle-collect='*NativeFrameGetTimeout*' "$BENCH_FOUNDATION" \
    --benchmark_filter='^NativeFrameGetTimeout$' --benchmark_min_time=0.02 >/dev/null 2>&1
callgrind_annotate --tree=calling "$work/frame" 2>/dev/null |
    awk '!done && /\*  .*Java_quenbry_pipes_impl_Pipe_doGetTimeout/ { inside = 1; self = $1; gsub(",", "", self); next }
         inside && /^ *[0-9,]+ .*>   / {
             ir = $1; gsub(",", "", ir)
             n = $0; sub(/.*\(/, "", n); sub(/x\).*/, "", n); gsub(",", "", n)
             name = $0; sub(/.*\?\?\?:/, "", name); sub(/\(.*/, "", name); sub(/.*::/, "", name)
             names[++k] = name; irs[k] = ir; counts[k] = n + 0
             if (n + 0 > calls) calls = n + 0
             next }
         inside { inside = 0; done = 1 }
         END {
             # Callees called once (the lazy binding of a symbol) are start-up, not the call.
             for (i = 1; i <= k; ++i) if (counts[i] == calls) {
                 printf "  %-24s %6.0f\n", names[i], irs[i] / calls; total += irs[i] }
             if (calls) {
                 printf "  %-24s %6.0f\n", "the frame'"'"'s own code", self / calls
                 printf "  %-24s %6.0f\n", "whole call", (total + self) / calls } }'
