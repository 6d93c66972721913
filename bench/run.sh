#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all in one go, one after another so that
# they do not compete for the cores: the C floor, this library's pipes from C++, the JDK's
# transports, this library's stream and message pipes from Java, the JNI frame and the
# foundation's micro-benchmarks. Writes the table to bench/results/latest.md and the figures to
# bench/results/latest.csv.
set -euo pipefail

invocation="bench/run.sh${*:+ $*}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
out="$here/results"
rounds=12
warmup=1
size_mib=256
pingpong=20000
connects=2000
calls=5000000
min_time=0.2
cpus=""
only="floor,esk-native-stream,esk-native-message,jdk-unix-channel,jdk-tcp-loopback,quenbry-stream"
only+=",quenbry-message,jni,foundation"

usage() {
    cat <<EOF
usage: bench/run.sh [options]
  --build-dir DIR   release build directory (default: $build)
  --out DIR         where latest.md and latest.csv go (default: $out)
  --rounds N        measured rounds of every benchmark; for the pipes, each round is a new
                    pair of processes (default: $rounds)
  --warmup N        unmeasured warm-up rounds in each of those processes (default: $warmup)
  --size-mib N      size of each one-way transfer in MiB (default: $size_mib)
  --pingpong N      round trips per round (default: $pingpong)
  --connects N      connections per round (default: $connects)
  --calls N         native calls per round of the JNI frame benchmark (default: $calls)
  --min-time S      minimum seconds per repetition of a micro-benchmark (default: $min_time)
  --only LIST       comma-separated parts to run (default: $only)
  --cpus LIST       run every benchmark process on these CPUs only (taskset -c LIST), for
                    steadier figures on a busy machine (default: wherever the system puts them)
EOF
    exit 2
}

while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build-dir) build="$2" ;;
        --out) out="$2" ;;
        --rounds) rounds="$2" ;;
        --warmup) warmup="$2" ;;
        --size-mib) size_mib="$2" ;;
        --pingpong) pingpong="$2" ;;
        --connects) connects="$2" ;;
        --calls) calls="$2" ;;
        --min-time) min_time="$2" ;;
        --only) only="$2" ;;
        --cpus) cpus="$2" ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$rounds" "$size_mib" "$pingpong" "$connects" "$calls"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a positive number: $n" >&2; exit 2; }
done
[[ "$warmup" =~ ^[0-9]+$ ]] || { echo "run.sh: not a number: $warmup" >&2; exit 2; }

wants() { [[ ",$only," == *",$1,"* ]]; }

echo "== building in $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DESK_BENCH=ON >/dev/null
cmake --build "$build" --target benchmarks
# shellcheck source=/dev/null
. "$build/bench/bench-env.sh"

mkdir -p "$out"
# Other work on the machine moves the figures; the table says how busy it was.
load="$(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d "${TMPDIR:-/tmp}/eskbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
raw="$work/raw.csv"
gbench="$work/foundation.json"
: >"$raw"
java_flags=(-Dquenbry.bench.native="$BENCH_NATIVE")
if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
    java_flags+=(-Dquenbry.pipes.library="$BENCH_LIBRARY_FILE")
fi
failed=()
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# A part that fails is named in the table as not measured; the others still run.
run_part() {
    local name="$1"
    shift
    local started=$SECONDS
    echo "== $name"
    if ! "$@" >>"$raw"; then
        echo "run.sh: $name failed" >&2
        failed+=("${name%%, round*}")
    fi
    echo "   $((SECONDS - started)) s"
}

# The library's pipes from C++: server and client as two processes, the client waits for the
# server's pipe to appear.
native_pair() {
    local flags=(--name "eskbench-native-$$-$1" "${per_round[@]}")
    [ "$1" = message ] && flags+=(--message)
    "${pin[@]}" "$BENCH_NATIVE_PIPE" server "${flags[@]}" >/dev/null &
    local server=$!
    local status=0
    "${pin[@]}" "$BENCH_NATIVE_PIPE" client "${flags[@]}" || status=$?
    if [ $status -ne 0 ]; then
        kill "$server" 2>/dev/null || true
    fi
    wait "$server" || status=$?
    return $status
}

# Each round of a pipe benchmark is a fresh pair of processes, and the rounds of all transports
# take turns: where the scheduler places the two processes moves a transfer's speed by up to
# twofold on this kind of machine, so each transport gets its own sample of placements and of
# the drift of the machine, not one lucky or unlucky pair.
per_round=(--rounds 1 --warmup "$warmup" --size-mib "$size_mib" --pingpong "$pingpong"
           --connects "$connects")
for transport in quenbry-message quenbry-stream; do
    if wants "$transport" && [ "$BENCH_HAVE_LIBRARY" != 1 ]; then
        echo "== $transport: skipped, the library's jar is not part of this build"
        failed+=("$transport")
        only="${only//$transport/}"
    fi
done
for ((round = 1; round <= rounds; ++round)); do
    if wants floor; then
        run_part "floor, round $round" "${pin[@]}" "$BENCH_UNIX_FLOOR" "${per_round[@]}"
    fi
    for mode in stream message; do
        wants "esk-native-$mode" || continue
        run_part "esk-native-$mode, round $round" native_pair "$mode"
    done
    for transport in jdk-unix-channel jdk-tcp-loopback quenbry-stream quenbry-message; do
        wants "$transport" || continue
        run_part "$transport, round $round" "${pin[@]}" "$BENCH_JAVA" "${java_flags[@]}" \
            -cp "$BENCH_CLASSPATH" quenbry.bench.PipeBench client --transport "$transport" \
            "${per_round[@]}"
    done
done
if wants jni; then
    if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
        run_part jni "${pin[@]}" "$BENCH_JAVA" "${java_flags[@]}" -cp "$BENCH_CLASSPATH" \
            quenbry.pipes.impl.JniFrameBench --rounds "$rounds" --warmup "$warmup" --calls "$calls"
    else
        echo "== jni: skipped, the library's jar is not part of this build"
        failed+=(jni)
    fi
fi
if wants foundation; then
    echo "== foundation"
    if ! "${pin[@]}" "$BENCH_FOUNDATION" --benchmark_repetitions="$rounds" --benchmark_min_time="$min_time" \
            --benchmark_out="$gbench" --benchmark_out_format=json >&2; then
        echo "run.sh: foundation failed" >&2
        failed+=(foundation)
    fi
fi

jdk="$("$BENCH_JAVA" -XshowSettings:properties -version 2>&1 |
       sed -n 's/^ *java\.runtime\.version = //p' | head -n 1)"
cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
hypervisor="$(lscpu 2>/dev/null | sed -n 's/^Hypervisor vendor:[[:space:]]*//p')"
[ -n "$hypervisor" ] && cpu="$cpu (virtual machine, $hypervisor)"
cores="$(nproc)"
[ "$cores" = "$(nproc --all)" ] || cores="$cores (of $(nproc --all) online, by affinity)"
[ -n "$cpus" ] && cores="$cores; benchmarks pinned to CPUs $cpus"
options="rounds $rounds, warm-up $warmup, transfer $size_mib MiB, ping-pong $pingpong,"
options+=" connections $connects, JNI calls $calls, micro-benchmark min time $min_time s"
if [ ${#failed[@]} -gt 0 ]; then
    options+="; failed or skipped: $(printf '%s\n' "${failed[@]}" | sort -u | paste -sd, - |
                                     sed 's/,/, /g')"
fi
python3 - "$work/run.json" <<EOF
import json, sys
json.dump({
    "date": "$(date -u '+%Y-%m-%d %H:%M UTC')",
    "command": """$invocation""",
    "cores": "$cores",
    "cpu": """$cpu""",
    "kernel": "$(uname -sr)",
    "load": "$load",
    "jdk": """OpenJDK $jdk""",
    "compiler": """$BENCH_CXX ($BENCH_BUILD_TYPE)""",
    "options": """$options""",
    "size_mib": "$size_mib",
}, open(sys.argv[1], "w"))
EOF
python3 "$here/report.py" --raw "$raw" --google-benchmark "$gbench" --run "$work/run.json" \
    --md "$out/latest.md" --csv "$out/latest.csv"
echo "== wrote $out/latest.md and $out/latest.csv"
