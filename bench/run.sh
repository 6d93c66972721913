#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all in one go, one after another so that
# they do not compete for the cores: the C floor, this library's pipes from C++, the stand-in's
# shared ring alone (and the CPU time of an end waiting on it while idle), the JDK's transports,
# this library's stream and message pipes from Java (times, then the system calls and CPU time
# they cost), connection set-up beside many unrelated sockets and beside idle
# connections, the round trip from a virtual thread, the JNI frame and the foundation's
# micro-benchmarks. Writes the tables to bench/results/latest.md and the figures to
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
count_rounds=3
scale_rounds=6
crowd="0,10000,50000"
burst="64,256"
crowd_clients=2000
many_rounds=5
idle_connections="1000,10000"
echo_clients=1000
echo_round_trips=200
idle=1000
budget_ms=1000
cpus=auto
pin_mode=split
java21=""
for candidate in /usr/lib/jvm/temurin-25-jdk-amd64/bin/java /usr/lib/jvm/*/bin/java; do
    if [ -x "$candidate" ] && "$candidate" -version 2>&1 |
            grep -Eq 'version "(2[1-9]|[3-9][0-9])'; then
        java21="$candidate"
        break
    fi
done
transports="floor,esk-native-stream,esk-native-message,esk-ring-native,esk-native-ring"
transports+=",jdk-unix-channel,jdk-tcp-loopback,quenbry-stream,quenbry-message,quenbry-ring"
parts="counts,connect-scale,virtual-threads,many-clients,idle-connections,echo-clients,jni"
parts+=",foundation"
only="$transports,$parts"

usage() {
    cat <<EOF
usage: bench/run.sh [options]
  --build-dir DIR     release build directory (default: $build)
  --out DIR           where latest.md and latest.csv go (default: $out)
  --rounds N          measured rounds of every timed benchmark; for the pipes, each round is a
                      new pair of processes for every transport, in turn (default: $rounds)
  --warmup N          unmeasured warm-up rounds in each of those processes (default: $warmup)
  --size-mib N        size of each one-way transfer in MiB (default: $size_mib)
  --pingpong N        round trips per round (default: $pingpong)
  --connects N        connections per round (default: $connects)
  --calls N           native calls per round of the JNI frame benchmark (default: $calls)
  --min-time S        minimum seconds per repetition of a micro-benchmark (default: $min_time)
  --count-rounds N    rounds of every transport run under the phase counter (system calls and
                      CPU time per operation); their times are not used (default: $count_rounds)
  --scale-rounds N    rounds of connect-scale (default: $scale_rounds)
  --crowd LIST        numbers of unrelated Unix sockets held open during connect-scale
                      (default: $crowd)
  --idle N            idle connections on the same name for the last level of connect-scale
                      (default: $idle)
  --budget-ms N       how long each round of connect-scale connects (default: $budget_ms)
  --burst LIST        numbers of clients opening at the same moment in many-clients
                      (default: $burst)
  --crowd-clients N   virtual-thread clients of the crowds in many-clients (default: $crowd_clients)
  --many-rounds N     rounds of many-clients, idle-connections and echo-clients
                      (default: $many_rounds)
  --idle-connections LIST
                      numbers of idle connections of idle-connections (default: $idle_connections)
  --echo-clients N    virtual-thread clients of echo-clients (default: $echo_clients)
  --echo-round-trips N
                      round trips of each client of echo-clients (default: $echo_round_trips)
  --java21 PATH       the java (21 or later) for virtual-threads and many-clients
                      (default: ${java21:-none found})
  --cpus LIST|auto|none
                      CPUs for every benchmark process (taskset -c): auto picks, before each
                      round, the two least busy CPUs of the last half second; none leaves
                      placement to the system (default: $cpus)
  --pin split|pair    with two CPUs: split puts the measuring process (all its threads) on the
                      first and its server on the second; pair lets both processes of a pair
                      use both (default: $pin_mode)
  --only LIST         comma-separated parts to run (default: all of them):
                      transports, each a series of timed rounds and counted with counts:
                        ${transports//,/, }
                      counts           system calls and CPU time per operation of the transports
                                       named (all of them when none is named)
                      connect-scale    connection set-up at each --crowd level and beside --idle
                                       connections: esk-native-stream, quenbry-stream and
                                       jdk-unix-channel, in private network namespaces
                      virtual-threads  64-byte round trip from a virtual and a platform thread,
                                       on --java21: quenbry-stream, quenbry-message and
                                       jdk-unix-channel
                      many-clients     one server, many clients at once, on --java21: a burst of
                                       --burst platform threads opening at the same moment
                                       (connected, busy, time to serve all), and crowds of
                                       --crowd-clients virtual threads that retry a plain open
                                       every 1 ms or use the waiting open (time to serve all):
                                       quenbry-stream and jdk-unix-channel
                      idle-connections a server JVM holding --idle-connections connections of a
                                       second JVM, each read by a waiting virtual thread:
                                       threads added, resident bytes and descriptors per
                                       connection, on --java21: quenbry-stream, quenbry-message
                                       and jdk-unix-channel
                      echo-clients     --echo-clients virtual-thread clients at once, each making
                                       --echo-round-trips 64-byte round trips with a server that
                                       echoes on a virtual thread per connection (round trips
                                       per second), on --java21: quenbry-stream, quenbry-message
                                       and jdk-unix-channel, and the same echo by completion
                                       handlers of AsynchronousNamedPipe on both ends, no thread
                                       per connection (quenbry-async-stream, -message), and
                                       the C floor of that echo over AF_UNIX sockets and epoll
                                       in one process (c-af-unix)
                      jni, foundation  the JNI frame and the foundation's micro-benchmarks
  --quick             a smoke run of every part with tiny sizes (a minute or two); its figures
                      say nothing about speed. Options after it override its sizes.
EOF
    exit 2
}

while [ $# -gt 0 ]; do
    if [ "$1" = --quick ]; then
        rounds=2 warmup=1 size_mib=4 pingpong=500 connects=100 calls=100000 min_time=0.01
        count_rounds=1 scale_rounds=1 crowd="0,2000" idle=100 budget_ms=200
        burst=16 crowd_clients=100 many_rounds=1 idle_connections=100 echo_clients=50
        echo_round_trips=20
        shift
        continue
    fi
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
        --count-rounds) count_rounds="$2" ;;
        --scale-rounds) scale_rounds="$2" ;;
        --crowd) crowd="$2" ;;
        --idle) idle="$2" ;;
        --budget-ms) budget_ms="$2" ;;
        --burst) burst="$2" ;;
        --crowd-clients) crowd_clients="$2" ;;
        --many-rounds) many_rounds="$2" ;;
        --idle-connections) idle_connections="$2" ;;
        --echo-clients) echo_clients="$2" ;;
        --echo-round-trips) echo_round_trips="$2" ;;
        --java21) java21="$2" ;;
        --only) only="$2" ;;
        --cpus) cpus="$2" ;;
        --pin) pin_mode="$2" ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$rounds" "$size_mib" "$pingpong" "$connects" "$calls" "$count_rounds" "$scale_rounds" \
         "$budget_ms" "$crowd_clients" "$many_rounds" ${burst//,/ } ${idle_connections//,/ } \
         "$echo_clients" "$echo_round_trips"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a positive number: $n" >&2; exit 2; }
done
for n in "$warmup" "$idle" ${crowd//,/ }; do
    [[ "$n" =~ ^[0-9]+$ ]] || { echo "run.sh: not a number: $n" >&2; exit 2; }
done
for part in ${only//,/ }; do
    [[ ",$transports,$parts," == *",$part,"* ]] || { echo "run.sh: unknown part: $part" >&2; exit 2; }
done
[[ "$cpus" =~ ^(auto|none|[0-9][0-9,-]*)$ ]] || { echo "run.sh: bad --cpus: $cpus" >&2; exit 2; }
[[ "$pin_mode" =~ ^(split|pair)$ ]] || { echo "run.sh: bad --pin: $pin_mode" >&2; exit 2; }

wants() { [[ ",$only," == *",$1,"* ]]; }

# backwards_on_odd OUT ROUND ITEM...: the items into the array named OUT, in their order on even
# rounds and the other way round on odd ones.
backwards_on_odd() {
    local -n into="$1"
    local round="$2" i
    shift 2
    into=("$@")
    if ((round % 2)); then
        into=()
        for ((i = $#; i >= 1; --i)); do
            into+=("${!i}")
        done
    fi
}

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
: >"$work/placements"
java_flags=(-Dquenbry.bench.native="$BENCH_NATIVE")
if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
    java_flags+=(-Dquenbry.pipes.library="$BENCH_LIBRARY_FILE")
fi
failed=()
skipped=()
pin=()

# The two CPUs that were least busy over the last half second (of those this shell may use).
least_busy_pair() {
    python3 - <<'EOF'
import os, time
def sample():
    idle = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            values = [int(v) for v in f[1:]]
            idle[int(f[0][3:])] = (values[3] + values[4], sum(values))
    return idle
allowed = os.sched_getaffinity(0)
a = sample()
time.sleep(0.5)
b = sample()
busy = sorted((1 - (b[c][0] - a[c][0]) / max(b[c][1] - a[c][1], 1), c) for c in b if c in allowed)
print(",".join(str(c) for _, c in sorted(busy[:2], key=lambda x: x[1])))
EOF
}

# Sets pin for the next round and notes where it ran (in where). Split over two CPUs, the
# measuring process goes on the first and BENCH_SERVER_CPU tells the programs where to put their
# server (the floor's forked child, the C++ server, the server JVM): two processes that share
# two CPUs sometimes meet on one, where a round trip needs no wake-up across CPUs, and a round
# then measures where they met.
place() {
    local what="$1" cpu_list
    case "$cpus" in
        none) cpu_list="" ;;
        auto) cpu_list="$(least_busy_pair)" ;;
        *) cpu_list="$cpus" ;;
    esac
    if [ -z "$cpu_list" ]; then
        pin=()
        where=unpinned
    elif [ "$pin_mode" = split ] && [[ "$cpu_list" =~ ^([0-9]+),([0-9]+)$ ]]; then
        pin=(env "BENCH_SERVER_CPU=${BASH_REMATCH[2]}" taskset -c "${BASH_REMATCH[1]}")
        where="client ${BASH_REMATCH[1]}, server ${BASH_REMATCH[2]}"
    else
        pin=(taskset -c "$cpu_list")
        where="$cpu_list"
    fi
    echo "$what: $where" >>"$work/placements"
}

# The round number (and, for connect-scale, the level) into every figure a process printed: each
# process runs one round, and the report pairs the transports' figures by round.
tag() {
    awk -F, -v OFS=, -v round="$1" -v benchmark="${2:-}" -v label="$label" \
        '$1 == "R" { if (round != "") $7 = round; if (benchmark != "") $3 = benchmark
                     if (label != "") $2 = label; print }'
}

# A part that fails is named in the table as not measured; the others still run. What the part
# prints goes, tagged, to the raw figures, or nowhere when sink is /dev/null; so do the counts
# that a phase counter in it writes to $counter.
sink="$raw"
counter="$work/counter"
run_part() {
    local name="$1" round="$2" benchmark="$3"
    shift 3
    local started=$SECONDS status=0
    echo "== $name"
    : >"$counter"
    "$@" >"$work/part.out" || status=$?
    tag "$round" "$benchmark" <"$work/part.out" >>"$sink"
    tag "$round" "$benchmark" <"$counter" >>"$raw"
    label=""
    if [ $status -ne 0 ]; then
        echo "run.sh: $name failed" >&2
        failed+=("${name%, round *}")
    fi
    echo "   $((SECONDS - started)) s"
}

# The library's pipes from C++: server and client as two processes of one command (so that a
# taskset or the phase counter takes both); the client waits for the server's pipe to appear.
native_pair=(bash -c '
    bin="$1"; shift
    ${BENCH_SERVER_CPU:+taskset -c "$BENCH_SERVER_CPU"} "$bin" server "$@" >/dev/null &
    server=$!
    status=0
    "$bin" client "$@" || status=$?
    [ $status -eq 0 ] || kill "$server" 2>/dev/null || true
    wait "$server" || status=$?
    exit $status' native-pair "$BENCH_NATIVE_PIPE")

# The stream pipes of esk-native-stream and quenbry-stream with the stand-in's shared-memory
# path on in both processes of the round (the server inherits the variable), under their own
# names: the raw figures of such a round are relabelled to the name.
ring_env=(env WIN32_STANDIN_SHARED_MEMORY=1)
label=""

# The command of one round of a transport, without its placement.
transport_command() {
    local transport="$1"
    shift
    label=""
    case "$transport" in
        esk-native-ring)
            transport_command esk-native-stream "$@"
            command=("${ring_env[@]}" "${command[@]}")
            label="$transport"
            return
            ;;
        quenbry-ring)
            transport_command quenbry-stream "$@"
            command=("${ring_env[@]}" "${command[@]}")
            label="$transport"
            return
            ;;
    esac
    case "$transport" in
        floor) command=("$BENCH_UNIX_FLOOR" "$@") ;;
        esk-ring-native) command=("$BENCH_RING" "$@") ;;
        esk-native-*)
            command=("${native_pair[@]}" --name "eskbench-native-$$-$RANDOM" "$@")
            if [ "$transport" = esk-native-message ]; then
                command+=(--message)
            fi
            ;;
        *)
            command=("$BENCH_JAVA" "${java_flags[@]}" -cp "$BENCH_CLASSPATH"
                     quenbry.bench.PipeBench client --transport "$transport" "$@")
            ;;
    esac
}

# The transports named in --only run timed rounds; counts takes those, or all when none is named.
# This library's Java rows need its jar in the build.
named=()
all=()
for transport in ${transports//,/ }; do
    if [[ "$transport" =~ ^(esk-ring-native|esk-native-ring|quenbry-ring)$ ]] &&
            [ -z "$BENCH_RING" ]; then
        wants "$transport" && skipped+=("$transport (the stand-in is not part of this build)")
        continue
    fi
    if [[ "$transport" == quenbry-* ]] && [ "$BENCH_HAVE_LIBRARY" != 1 ]; then
        wants "$transport" && skipped+=("$transport (the library's jar is not part of this build)")
        continue
    fi
    all+=("$transport")
    wants "$transport" && named+=("$transport")
done
counted=("${named[@]}")
if [ ${#counted[@]} -eq 0 ]; then
    counted=("${all[@]}")
fi

# Each round of a pipe benchmark is a fresh pair of processes for every transport, one transport
# after another on the same two CPUs: the report pairs the transports by round, so a ratio is
# taken between figures of the same placement and the same moment of the machine. No transport
# always runs first after the
# CPUs were picked or last when the machine has drifted: the order goes the other way round
# every other round. The phase counter reads both processes' CPU clocks around each measured
# phase, which costs them nothing.
per_round=(--rounds 1 --warmup "$warmup" --size-mib "$size_mib" --pingpong "$pingpong"
           --connects "$connects")
if [ ${#named[@]} -gt 0 ]; then
    for ((round = 0; round < rounds; ++round)); do
        place "pipes, round $((round + 1))"
        backwards_on_odd turn "$round" "${named[@]}"
        for transport in "${turn[@]}"; do
            transport_command "$transport" "${per_round[@]}"
            run_part "$transport, round $((round + 1)), $where" "$round" "" \
                "${pin[@]}" "$BENCH_PHASE_COUNTER" --cpu "$counter" -- "${command[@]}"
        done
    done
fi

# The same script with the system calls of both processes (all threads) counted per round trip,
# per MiB and per connection. Counting makes each system call dearer, so these rounds' times are
# thrown away.
if wants counts; then
    # The tracepoints live in tracefs, which a fresh machine may not have mounted.
    if [ ! -e /sys/kernel/tracing/events ] && [ "$(id -u)" = 0 ]; then
        mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
    fi
    if "$BENCH_PHASE_COUNTER" --syscalls "$work/probe" -- true 2>"$work/probe.err"; then
        for ((round = 0; round < count_rounds; ++round)); do
            place "counts, round $((round + 1))"
            for transport in "${counted[@]}"; do
                transport_command "$transport" "${per_round[@]}"
                sink=/dev/null
                run_part "counts: $transport, round $((round + 1))" "$round" "" \
                    "${pin[@]}" "$BENCH_PHASE_COUNTER" --syscalls "$counter" -- "${command[@]}"
                sink="$raw"
            done
        done
    else
        skipped+=("counts ($(head -n 1 "$work/probe.err"))")
    fi
fi

# Connection set-up beside a crowd of unrelated sockets, and beside idle connections on the same
# name. Each level runs in a network namespace of its own (unshare -n): the crowd's abstract
# sockets and the namespace's socket table are seen by nothing else on the machine.
if wants connect-scale; then
    scale_transports=()
    for transport in esk-native-stream quenbry-stream jdk-unix-channel; do
        if [ "$transport" = quenbry-stream ] && [ "$BENCH_HAVE_LIBRARY" != 1 ]; then
            skipped+=("connect-scale of quenbry-stream (the library's jar is not part of this build)")
            continue
        fi
        scale_transports+=("$transport")
    done
    if unshare -n true 2>"$work/unshare.err"; then
        levels=()
        for n in ${crowd//,/ }; do
            levels+=("crowd $n")
        done
        levels+=("idle $idle")
        for ((round = 0; round < scale_rounds; ++round)); do
            place "connect-scale, round $((round + 1))"
            # The levels, like the transports, go the other way round every other round, so
            # that the machine's drift within a round does not pass for a trend with the level.
            backwards_on_odd order "$round" "${levels[@]}"
            for level in "${order[@]}"; do
                read -r kind count <<<"$level"
                sockets=0 held=0
                if [ "$kind" = crowd ]; then sockets=$count; else held=$count; fi
                backwards_on_odd turn "$round" "${scale_transports[@]}"
                for transport in "${turn[@]}"; do
                    # The budget ends each round; the count only bounds it.
                    transport_command "$transport" --rounds 1 --warmup "$warmup" \
                        --connects 100000000 --phases connect-scale --idle "$held" \
                        --budget-ms "$budget_ms"
                    run_part "connect-scale: $transport, $kind $count, round $((round + 1))" \
                        "$round" "connect-$kind-$count" \
                        unshare -n "$BENCH_SOCKET_CROWD" "$sockets" -- "${pin[@]}" "${command[@]}"
                done
            done
        done
    else
        skipped+=("connect-scale (unshare -n: $(head -n 1 "$work/unshare.err"))")
    fi
fi

# The round trip with the client on a virtual thread and on a platform thread, in one process
# per transport and round (the order of the two alternates), on a JDK that has virtual threads.
java21_version=""
if wants virtual-threads; then
    if [ -n "$java21" ]; then
        java21_version="$("$java21" -XshowSettings:properties -version 2>&1 |
                          sed -n 's/^ *java\.runtime\.version = //p' | head -n 1)"
        vt_transports=(jdk-unix-channel)
        if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
            vt_transports+=(quenbry-stream quenbry-message)
        else
            skipped+=("virtual-threads of quenbry-* (the library's jar is not part of this build)")
        fi
        for ((round = 0; round < rounds; ++round)); do
            place "virtual-threads, round $((round + 1))"
            threads=platform,virtual
            if ((round % 2)); then
                threads=virtual,platform
            fi
            for transport in "${vt_transports[@]}"; do
                run_part "virtual-threads: $transport, round $((round + 1))" "$round" "" \
                    "${pin[@]}" "$BENCH_PHASE_COUNTER" --cpu "$counter" -- "$java21" --enable-native-access=ALL-UNNAMED "${java_flags[@]}" \
                    -cp "$BENCH_CLASSPATH" quenbry.bench.PipeBench client --transport "$transport" \
                    --rounds 1 --warmup "$warmup" --pingpong "$pingpong" --phases pingpong \
                    --threads "$threads"
            done
        done
    else
        skipped+=("virtual-threads (no JDK 21 or later found; see --java21)")
    fi
fi

# One server and many clients at once, in one JVM per transport and round: a burst of platform
# threads opening at the same moment, and crowds of virtual threads that retry a plain open every
# millisecond or use the waiting open.
if wants many-clients; then
    if [ -n "$java21" ]; then
        if [ -z "$java21_version" ]; then
            java21_version="$("$java21" -XshowSettings:properties -version 2>&1 |
                              sed -n 's/^ *java\.runtime\.version = //p' | head -n 1)"
        fi
        many_java=("$java21" --enable-native-access=ALL-UNNAMED "${java_flags[@]}"
                   -cp "$BENCH_CLASSPATH" quenbry.bench.CrowdBench)
        many_transports=(jdk-unix-channel)
        if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
            many_transports+=(quenbry-stream)
        else
            skipped+=("many-clients of quenbry-stream (the library's jar is not part of this build)")
        fi
        for ((round = 0; round < many_rounds; ++round)); do
            place "many-clients, round $((round + 1))"
            backwards_on_odd order "$round" "${many_transports[@]}"
            for transport in "${order[@]}"; do
                for n in ${burst//,/ }; do
                    run_part "many-clients: $transport, burst of $n, round $((round + 1))" \
                        "$round" "" "${pin[@]}" "${many_java[@]}" --transport "$transport" \
                        --part burst --clients "$n"
                done
                for part in crowd-retry crowd-wait; do
                    run_part "many-clients: $transport, $part, round $((round + 1))" "$round" "" \
                        "${pin[@]}" "${many_java[@]}" --transport "$transport" --part "$part" \
                        --clients "$crowd_clients"
                done
            done
        done
    else
        skipped+=("many-clients (no JDK 21 or later found; see --java21)")
    fi
fi

# Many connections, each served by a virtual thread: idle ones (the server's threads and resident
# memory) and 64-byte echoes with many clients at once, in one JVM (for idle, one for the server
# and one for its clients) per transport and round; the echo's C floor is one process, placed as
# the echo's JVM is.
for many_part in idle-connections echo-clients; do
    wants "$many_part" || continue
    if [ -z "$java21" ]; then
        skipped+=("$many_part (no JDK 21 or later found; see --java21)")
        continue
    fi
    if [ -z "$java21_version" ]; then
        java21_version="$("$java21" -XshowSettings:properties -version 2>&1 |
                          sed -n 's/^ *java\.runtime\.version = //p' | head -n 1)"
    fi
    conn_java=("$java21" --enable-native-access=ALL-UNNAMED "${java_flags[@]}"
               -cp "$BENCH_CLASSPATH" quenbry.bench.ManyConnectionsBench)
    conn_transports=(jdk-unix-channel)
    if [ "$many_part" = echo-clients ]; then
        conn_transports=(c-af-unix "${conn_transports[@]}")
    fi
    if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
        conn_transports+=(quenbry-stream quenbry-message)
        if [ "$many_part" = echo-clients ]; then
            conn_transports+=(quenbry-async-stream quenbry-async-message)
        fi
    else
        skipped+=("$many_part of quenbry-* (the library's jar is not part of this build)")
    fi
    for ((round = 0; round < many_rounds; ++round)); do
        place "$many_part, round $((round + 1))"
        backwards_on_odd order "$round" "${conn_transports[@]}"
        for transport in "${order[@]}"; do
            if [ "$many_part" = idle-connections ]; then
                for n in ${idle_connections//,/ }; do
                    run_part "$many_part: $transport, $n, round $((round + 1))" "$round" "" \
                        "${pin[@]}" "${conn_java[@]}" --transport "$transport" --part idle \
                        --connections "$n"
                done
            elif [ "$transport" = c-af-unix ]; then
                run_part "$many_part: $transport, round $((round + 1))" "$round" "" \
                    "${pin[@]}" "$BENCH_ECHO_FLOOR" --clients "$echo_clients" \
                    --round-trips "$echo_round_trips"
            elif [[ "$transport" == quenbry-async-* ]]; then
                run_part "$many_part: $transport, round $((round + 1))" "$round" "" \
                    "${pin[@]}" "$java21" --enable-native-access=ALL-UNNAMED "${java_flags[@]}" \
                    -cp "$BENCH_CLASSPATH" quenbry.bench.AsyncEchoBench \
                    --mode "${transport#quenbry-async-}" --clients "$echo_clients" \
                    --round-trips "$echo_round_trips"
            else
                run_part "$many_part: $transport, round $((round + 1))" "$round" "" \
                    "${pin[@]}" "${conn_java[@]}" --transport "$transport" --part echo \
                    --clients "$echo_clients" --round-trips "$echo_round_trips"
            fi
        done
    done
done

if wants jni; then
    if [ "$BENCH_HAVE_LIBRARY" = 1 ]; then
        place jni
        run_part jni "" "" "${pin[@]}" "$BENCH_JAVA" "${java_flags[@]}" -cp "$BENCH_CLASSPATH" \
            quenbry.pipes.impl.JniFrameBench --rounds "$rounds" --warmup "$warmup" --calls "$calls"
    else
        skipped+=("jni (the library's jar is not part of this build)")
    fi
fi
if wants foundation; then
    place foundation
    echo "== foundation"
    if ! "${pin[@]}" "$BENCH_FOUNDATION" --benchmark_repetitions="$rounds" \
            --benchmark_min_time="$min_time" --benchmark_out="$gbench" \
            --benchmark_out_format=json >&2; then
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
case "$cpus" in
    auto) placement="each round pinned (taskset) to the two CPUs least busy just before it" ;;
    none) placement="not pinned" ;;
    *) placement="pinned (taskset) to CPUs $cpus" ;;
esac
if [ "$cpus" != none ] && [ "$pin_mode" = split ]; then
    placement+=", the measuring process on the first and its server on the second"
fi
options="rounds $rounds, warm-up $warmup, transfer $size_mib MiB, ping-pong $pingpong,"
options+=" connections $connects, counted rounds $count_rounds, connect-scale rounds"
options+=" $scale_rounds (crowds ${crowd//,/, }; $idle idle; budget $budget_ms ms), JNI calls"
options+=" $calls, micro-benchmark min time $min_time s, many-clients rounds $many_rounds (bursts"
options+=" ${burst//,/, }; crowds of $crowd_clients), idle connections ${idle_connections//,/, },"
options+=" echo of $echo_clients clients x $echo_round_trips round trips"
python3 - "$work/run.json" "$work/placements" "${failed[@]/#/failed: }" "${skipped[@]/#/skipped: }" <<EOF
import json, sys
json.dump({
    "date": "$(date -u '+%Y-%m-%d %H:%M UTC')",
    "command": """$invocation""",
    "cores": "$cores",
    "placement": """$placement""",
    "placements": open(sys.argv[2]).read().splitlines(),
    "cpu": """$cpu""",
    "kernel": "$(uname -sr)",
    "load": "$load",
    "load_after": "$(cut -d' ' -f1-3 /proc/loadavg)",
    "jdk": """OpenJDK $jdk""",
    "jdk21": """${java21_version:+OpenJDK $java21_version}""",
    "compiler": """$BENCH_CXX ($BENCH_BUILD_TYPE)""",
    "options": """$options""",
    "not_measured": sorted(set(sys.argv[3:])),
    "size_mib": "$size_mib",
    "idle": "$idle",
}, open(sys.argv[1], "w"))
EOF
python3 "$here/report.py" --raw "$raw" --google-benchmark "$gbench" --run "$work/run.json" \
    --md "$out/latest.md" --csv "$out/latest.csv"
echo "== wrote $out/latest.md and $out/latest.csv"
