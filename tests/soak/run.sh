#!/usr/bin/env bash
# The soak run: hours (or minutes) of mixed traffic with faults against a long-lived server, and
# a table at the end of what completed, what was injected and what was lost.
#
#   tests/soak/run.sh [--minutes N] [--build-dir DIR]
#
# Processes: two Java servers (SoakServer; each serves a message and a stream pipe), the
# long-lived one, never killed, and the killed one, sent SIGKILL every 20-40 s and restarted at
# once; four Java and four C++ client processes (SoakClient, soak_client) of eight threads each,
# so 64 clients at a time, every thread exchanging with a random one of the four pipes. Client 0
# of each kind is long-lived; every ~5 s one of the others is sent SIGKILL and started again. The
# clients inject the other faults themselves: timeouts that must expire and closes from another
# thread (see SoakClient.java for how each exchange is counted).
#
# Bound: after the build, the run takes N minutes plus at most 150 s, about 15 s when nothing
# hangs: at most 20 s for the servers to start, 50 s for the quiet point of the last sample,
# 40 s for the clients to finish their last exchange, 10 s for the servers to stop, and the
# 20 s of a server restart that falls on the last second. Nothing here waits without a limit,
# and a process that does not end in time is killed and counted.
#
# Flat resources: the descriptors, threads and resident memory of the long-lived server and of
# clients 0 are sampled after a warm-up of a sixth of the run (at most 60 s), at the middle and
# at the end, each time at a quiet point (every client waits between connections and the server
# has none open, which takes well under a second); the middle and end may exceed the start by at
# most FD_SLACK descriptors, THREAD_SLACK threads (the JVM starts and stops compiler and GC
# threads as it likes) and RSS_SLACK_PERCENT of the resident memory, at least RSS_SLACK_MIB (the
# JVMs' heaps are touched in full at start; what grows after is code, metadata and malloc arenas).

#
# Exits 1 when an exchange was lost or corrupted, a process died or hung unasked, or a sample
# grew past its slack; 2 on a usage or start-up error; else 0.
set -uo pipefail

FD_SLACK=4
THREAD_SLACK=10
RSS_SLACK_PERCENT=20
RSS_SLACK_MIB=48
CLIENT_PROCESSES=4
CLIENT_THREADS=8

minutes=10
build_dir=build
usage() { sed -n '5p' "$0" | sed 's/^# *//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="${2:?}"; shift 2 ;;
    --build-dir) build_dir="${2:?}"; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case "$minutes" in ''|*[!0-9]*|0) echo "soak: --minutes takes a whole number above 0" >&2; exit 2 ;; esac

root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root" || exit 2
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja || exit 2
fi
cmake --build "$build_dir" --target soak_client soak_java || exit 2
build="$(cd "$build_dir" && pwd)"
jar="$build/quenbry-pipes.jar"
classes="$build/tests/soak/classes"
cpp_client="$build/tests/soak/soak_client"

dir="$build/soak-run"
rm -rf "$dir"
mkdir -p "$dir/stats" "$dir/logs"
echo 0 > "$dir/epoch"
names="soak-$$"

now() { date +%s; }
run_seconds=$((minutes * 60))
start_time=$(now)
end_time=$((start_time + run_seconds))

declare -A pid_of incarnation_of
declare -A count
bump() { count[$1]=$(( ${count[$1]:-0} + ${2:-1} )); }

java_opts=(-XX:+AlwaysPreTouch -Djava.library.path="$build" -cp "$jar:$classes")

# Starts the process `slot` (server-long, server-killed, java-N, cpp-N) anew.
start() {
  local slot="$1" n="${incarnation_of[$1]:-0}"
  incarnation_of[$slot]=$((n + 1))
  local id="$slot.$n" log="$dir/logs/$slot.log"
  case "$slot" in
    server-long)
      java -Xms512m -Xmx512m "${java_opts[@]}" quenbry.pipes.soak.SoakServer \
        --dir "$dir" --prefix "$names-long" --id "$id" >> "$log" 2>&1 & ;;
    server-killed)
      java -Xms512m -Xmx512m "${java_opts[@]}" quenbry.pipes.soak.SoakServer \
        --dir "$dir" --prefix "$names-killed" --id "$id" >> "$log" 2>&1 & ;;
    java-*)
      java -Xms192m -Xmx192m "${java_opts[@]}" quenbry.pipes.soak.SoakClient --dir "$dir" \
        --long "$names-long" --killed "$names-killed" --id "$id" --threads "$CLIENT_THREADS" \
        >> "$log" 2>&1 & ;;
    cpp-*)
      "$cpp_client" --dir "$dir" --long "$names-long" --killed "$names-killed" --id "$id" \
        --threads "$CLIENT_THREADS" >> "$log" 2>&1 & ;;
  esac
  pid_of[$slot]=$!
  echo "$id" > "$dir/current-$slot"
}

# Waits until server `slot` has created its pipes, for at most `limit` seconds.
await_ready() {
  local slot="$1" limit="$2" id
  id="$slot.$(( ${incarnation_of[$1]} - 1 ))"
  local until=$(( $(now) + limit ))
  while [ ! -e "$dir/ready-$id" ]; do
    if ! kill -0 "${pid_of[$slot]}" 2>/dev/null || [ "$(now)" -ge "$until" ]; then
      return 1
    fi
    sleep 0.1
  done
}

# SIGKILL and reap. A reaped process's id is forgotten, so that nothing is ever sent to an id
# the system may have given to another process since.
kill_now() {
  local slot="$1"
  [ -n "${pid_of[$slot]:-}" ] || return 0
  kill -KILL "${pid_of[$slot]}" 2>/dev/null
  wait "${pid_of[$slot]}" 2>/dev/null
  pid_of[$slot]=""
}

# Whatever ends the script (the end of the run, an error, ^C) takes its processes with it.
cleanup() {
  local slot
  touch "$dir/stop" 2>/dev/null
  for slot in "${!pid_of[@]}"; do kill_now "$slot"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

set_epoch() { echo "$1" > "$dir/epoch.tmp" && mv "$dir/epoch.tmp" "$dir/epoch"; }
epoch=0

# Kills the server that is killed now and then: the epoch is odd from before the kill until the
# dead server is reaped, so that a client can tell a failure that the kill caused.
kill_server() {
  set_epoch $((epoch + 1))
  kill_now server-killed
  epoch=$((epoch + 2))
  set_epoch "$epoch"
  bump kill.server
  start server-killed
  local limit=$(( end_time + 20 - $(now) )); [ "$limit" -gt 20 ] && limit=20; [ "$limit" -lt 1 ] && limit=1
  if ! await_ready server-killed "$limit"; then
    echo "soak: the killed server did not come back within ${limit} s" >&2
    bump failure.server_restart
  fi
}

clients=()
for i in $(seq 0 $((CLIENT_PROCESSES - 1))); do clients+=("java-$i" "cpp-$i"); done
killable_clients=()
for slot in "${clients[@]}"; do [ "${slot#*-}" != 0 ] && killable_clients+=("$slot"); done
long_lived=(server-long java-0 cpp-0)

# A process that ended by itself before the stop: counted, logged, and started again.
check_alive() {
  local slot rc
  for slot in server-long server-killed "${clients[@]}"; do
    if ! kill -0 "${pid_of[$slot]}" 2>/dev/null; then
      wait "${pid_of[$slot]}" 2>/dev/null; rc=$?
      pid_of[$slot]=""
      echo "soak: $slot ended by itself with status $rc (log: $dir/logs/$slot.log)" >&2
      bump failure.process_died
      start "$slot"
    fi
  done
}

# The summed counters of every process, as "key value" lines.
totals() {
  find "$dir/stats" -type f ! -name '*.tmp' -exec cat {} + 2>/dev/null |
    awk '{ s[$1] += $2 } END { for (k in s) printf "%s %.0f\n", k, s[k] }'
}
total() { totals | awk -v k="$1" '$1 == k { v = $2 } END { printf "%.0f\n", v }'; }
total_prefix() { totals | awk -v p="$1" 'index($1, p) == 1 { v += $2 } END { printf "%.0f\n", v }'; }

# Samples at a quiet point: every client waits between connections and the long-lived server
# has no connection open, so that what is counted does not depend on the traffic of the moment.
# The wait for it is bounded; a quiet point that does not come is counted as a hang.
declare -A sample
pause_generation=0
take_sample() {
  local when="$1" slot pid until_time open
  pause_generation=$((pause_generation + 1))
  echo "$pause_generation" > "$dir/pause.tmp" && mv "$dir/pause.tmp" "$dir/pause"
  until_time=$(( $(now) + 40 ))
  for slot in "${clients[@]}"; do
    while [ ! -e "$dir/paused-$(cat "$dir/current-$slot")-$pause_generation" ] &&
          [ "$(now)" -lt "$until_time" ]; do
      sleep 0.1
    done
  done
  until_time=$(( $(now) + 10 ))
  while :; do
    open=$(awk '$1 == "server.open" { print $2 }' "$dir/stats/$(cat "$dir/current-server-long")")
    [ "${open:-1}" = 0 ] || [ "$(now)" -ge "$until_time" ] && break
    sleep 0.2
  done
  if [ "${open:-1}" != 0 ]; then
    echo "soak: no quiet point for the $when sample: the long-lived server still has ${open:-?} connections open" >&2
    bump failure.no_quiet_point
  fi
  for slot in "${long_lived[@]}"; do
    pid="${pid_of[$slot]}"
    sample[$slot.$when.fds]=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    sample[$slot.$when.threads]=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    sample[$slot.$when.rss]=$(awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null)
  done
  rm -f "$dir/pause"
}

progress() {
  local minute="$1"
  printf 'soak: %s minute %d of %d: %d exchanges completed, %d MiB, faults: %d timeout, %d close, %d server kill (%d kills), %d client kills; lost %d, corrupted %d\n' \
    "$(date -u +%H:%M:%S)" "$minute" "$minutes" "$(total completed)" $(( $(total bytes) / 1048576 )) \
    "$(total fault.timeout)" "$(total fault.close)" "$(total fault.server_kill)" \
    "${count[kill.server]:-0}" "${count[kill.client]:-0}" \
    "$(total_prefix lost.)" "$(total corrupted)"
}

echo "soak: $minutes minute(s) from $(date -u '+%Y-%m-%d %H:%M UTC'); files in $dir"
start server-long
start server-killed
if ! await_ready server-long 20 || ! await_ready server-killed 20; then
  echo "soak: a server did not start; see $dir/logs" >&2
  for slot in server-long server-killed; do kill_now "$slot"; done
  exit 2
fi
for slot in "${clients[@]}"; do start "$slot"; done

warmup=$(( run_seconds / 6 )); [ "$warmup" -gt 60 ] && warmup=60
sampled_start=0; sampled_middle=0
next_minute=$((start_time + 60)); minute=0
next_server_kill=$(( start_time + 20 + RANDOM % 21 ))
while [ "$(now)" -lt "$end_time" ]; do
  sleep 1
  t=$(now)
  check_alive
  if [ "$sampled_start" = 0 ] && [ "$t" -ge $((start_time + warmup)) ]; then
    take_sample start; sampled_start=1
  fi
  if [ "$sampled_middle" = 0 ] && [ "$t" -ge $((start_time + run_seconds / 2)) ]; then
    take_sample middle; sampled_middle=1
  fi
  if [ $((RANDOM % 5)) = 0 ] && [ "$t" -lt "$end_time" ]; then
    victim="${killable_clients[$((RANDOM % ${#killable_clients[@]}))]}"
    kill_now "$victim"
    bump kill.client; bump "kill.client.${victim%%-*}"
    start "$victim"
  fi
  if [ "$t" -ge "$next_server_kill" ] && [ "$t" -lt "$end_time" ]; then
    kill_server
    next_server_kill=$(( $(now) + 20 + RANDOM % 21 ))
  fi
  if [ "$t" -ge "$next_minute" ]; then
    minute=$((minute + 1)); next_minute=$((next_minute + 60))
    progress "$minute"
  fi
done
take_sample end

# Stop: the clients finish their exchange in flight (each bounded by its timeout of at most
# 30 s), then the servers write their counters and end.
touch "$dir/stop"
until_time=$(( $(now) + 40 ))
for slot in "${clients[@]}"; do
  while kill -0 "${pid_of[$slot]}" 2>/dev/null && [ "$(now)" -lt "$until_time" ]; do sleep 0.2; done
  if kill -0 "${pid_of[$slot]}" 2>/dev/null; then
    echo "soak: $slot did not stop within 40 s; killed (log: $dir/logs/$slot.log)" >&2
    bump failure.client_hung
    kill_now "$slot"
  else
    wait "${pid_of[$slot]}"; rc=$?
    pid_of[$slot]=""
    if [ "$rc" != 0 ]; then
      echo "soak: $slot ended with status $rc (log: $dir/logs/$slot.log)" >&2
      bump failure.process_died
    fi
  fi
done
for slot in server-long server-killed; do
  kill -TERM "${pid_of[$slot]}" 2>/dev/null
done
until_time=$(( $(now) + 10 ))
for slot in server-long server-killed; do
  while kill -0 "${pid_of[$slot]}" 2>/dev/null && [ "$(now)" -lt "$until_time" ]; do sleep 0.2; done
  kill_now "$slot"
done

completed=$(total completed)
lost=$(total_prefix lost.)
corrupted=$(( $(total corrupted) + $(total server.bad_requests) ))
server_failures=$(( $(total server.accept_failed) + $(total server.unexpected) ))
process_failures=$(( ${count[failure.process_died]:-0} + ${count[failure.client_hung]:-0} + ${count[failure.server_restart]:-0} + ${count[failure.no_quiet_point]:-0} ))
status=0
[ "$lost" -gt 0 ] || [ "$corrupted" -gt 0 ] || [ "$process_failures" -gt 0 ] ||
  [ "$server_failures" -gt 0 ] && status=1

echo
echo "Soak run of $minutes minute(s), ended $(date -u '+%Y-%m-%d %H:%M UTC'); 64 clients at a time ($CLIENT_PROCESSES Java and $CLIENT_PROCESSES C++ processes of $CLIENT_THREADS threads)."
echo
echo "| Count | Value |"
echo "|---|---|"
echo "| Exchanges completed (whole reply, checksums matched) | $completed |"
echo "| Bytes exchanged (payload, both ways) | $(( $(total bytes) / 1048576 )) MiB |"
echo "| Connections opened by clients | $(total client.opens) |"
echo "| Opens retried: server busy (231) / absent (2) | $(total client.open_retries_busy) / $(total client.open_retries_absent) |"
echo "| Faults: timeouts that expired | $(total fault.timeout) exchanges ($(total fault.timeout.write) in a write, $(total fault.timeout.read) in a read) |"
echo "| Faults: closes from another thread | $(total fault.close) exchanges (and $(total fault.close_after_reply) closes that came after a whole reply) |"
echo "| Faults: client SIGKILL | ${count[kill.client]:-0} kills (${count[kill.client.java]:-0} Java, ${count[kill.client.cpp]:-0} C++) |"
echo "| Faults: server SIGKILL | ${count[kill.server]:-0} kills, $(total fault.server_kill) exchanges or opens broken by them |"
echo "| Server: exchanges answered / connections ended by a failing peer | $(total server.exchanges) / $(total server.peer_gone) |"
echo "| Lost: error without a fault | $(total lost.error) |"
echo "| Lost: hang (timeout without a fault) | $(total lost.hang) |"
echo "| Lost: open failed | $(total lost.open) |"
echo "| Lost: injected timeout that did not expire | $(total lost.timeout_not_fired) |"
echo "| Corrupted: wrong bytes in a reply / in a request, seen by the server | $(total corrupted) / $(total server.bad_requests) |"
echo "| Server failures: accept failed / unexpected exception | $(total server.accept_failed) / $(total server.unexpected) |"
echo "| Processes that died, hung at the stop or before a sample, or a server that did not restart | $process_failures |"
echo
echo "Long-lived processes (start after ${warmup} s of warm-up; slack: +$FD_SLACK descriptors, +$THREAD_SLACK threads, +$RSS_SLACK_PERCENT% resident memory, at least +$RSS_SLACK_MIB MiB):"
echo
echo "| Process | Descriptors (start, middle, end) | Threads | Resident MiB |"
echo "|---|---|---|---|"
for slot in "${long_lived[@]}"; do
  row="| $slot"
  for what in fds threads rss; do
    s="${sample[$slot.start.$what]:-}"; m="${sample[$slot.middle.$what]:-}"; e="${sample[$slot.end.$what]:-}"
    row="$row | $s, $m, $e"
    case "$what" in
      fds) slack=$FD_SLACK ;;
      threads) slack=$THREAD_SLACK ;;
      rss) slack=$(( s * RSS_SLACK_PERCENT / 100 )); [ "$slack" -lt "$RSS_SLACK_MIB" ] && slack=$RSS_SLACK_MIB ;;
    esac
    if [ -z "$s" ] || [ -z "$m" ] || [ -z "$e" ]; then
      row="$row (not sampled)"; status=1
    elif [ "$m" -gt $((s + slack)) ] || [ "$e" -gt $((s + slack)) ]; then
      row="$row (grew past +$slack)"; status=1
    fi
  done
  echo "$row |"
done
echo
if [ "$status" = 0 ]; then
  echo "soak: passed: nothing lost or corrupted, resources flat"
else
  echo "soak: FAILED; the clients' logs in $dir/logs name each failure"
  grep -h 'soak client: \(lost\|corrupted\)' "$dir"/logs/*.log 2>/dev/null | sort | uniq -c | sort -rn | head -20
fi
exit "$status"
