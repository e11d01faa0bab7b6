#!/usr/bin/env bash
# The size of one process: BENCH_IDLE_CONNS idle WebSockets (default 100,000) on
# one olve_assistance_ui, each its own user and session, with the load tool
# (bench/idle_load.c, compiled into the temp dir) as the target's events.sock
# and as a stand-in backend on rpc.sock that counts the presence calls.
# Printed: time to open them all, resident memory per connection, time to
# deliver one event to every user, the CPU of the heartbeats over
# BENCH_IDLE_HOLD_S seconds, and time to close them all with every "offline"
# presence call made.
#
#   bash bench/idle.sh                          # about 2 minutes
#   BENCH_IDLE_CONNS=10000 bash bench/idle.sh
#
# Knobs (besides those of bench/lib.sh):
#   BENCH_IDLE_CONNS    connections, one user each (default 100000)
#   BENCH_IDLE_HOLD_S   heartbeat window in seconds (default 50: two ping rounds)
#   BENCH_CASE_TIMEOUT  upper bound for the whole run, seconds (default 420)
#   BENCH_IDLE_SERVER_CPUS  CPUs the server is pinned to (a taskset list), the
#                       load tool on the others; default: the first two, as on
#                       the product's two-core machine, when there are four or
#                       more; "none": nothing pinned
# See bench/README.md.

: "${BENCH_IDLE_CONNS:=100000}"
: "${BENCH_IDLE_HOLD_S:=50}"
: "${BENCH_CASE_TIMEOUT:=420}"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_resolve_server_bin
bench_require_tools gcc
bench_init

# The load tool holds every connection and the target as many, plus the
# presence calls in flight. Root with CAP_SYS_RESOURCE may raise the hard
# limit; otherwise the run is as large as the hard limit allows, and the
# figures that grow with the count are also given scaled to the count asked
# for (linearly: memory, heartbeat CPU and fan-out time are per connection).
WANT_CONNS=$BENCH_IDLE_CONNS
NEED_FDS=$((BENCH_IDLE_CONNS + 2048))
if [[ "$(ulimit -Hn)" != unlimited ]] && (($(ulimit -Hn) < NEED_FDS)); then
  ulimit -Hn "$NEED_FDS" 2>/dev/null || true
fi
ulimit -n "$NEED_FDS" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT="$(ulimit -n)"
if [[ "$FD_LIMIT" != unlimited ]] && ((FD_LIMIT < NEED_FDS)); then
  BENCH_IDLE_CONNS=$((FD_LIMIT - 2048))
  ((BENCH_IDLE_CONNS >= 1000)) || bench_die "open-file limit $FD_LIMIT is too low for this benchmark"
  bench_log "bench: open-file limit $FD_LIMIT (hard limit, cannot be raised here): $BENCH_IDLE_CONNS connections instead of $WANT_CONNS"
fi

# Server and load tool on CPUs of their own: the server's figures are then
# those of a two-core machine (it runs one worker per CPU it may use), not
# of as many workers as this machine has, sharing cores with the load.
ALLOWED_CPUS="$("$BENCH_PYTHON" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')"
if [[ -z "${BENCH_IDLE_SERVER_CPUS+set}" ]]; then
  BENCH_IDLE_SERVER_CPUS=none
  (($(tr ',' '\n' <<<"$ALLOWED_CPUS" | wc -l) >= 4)) && BENCH_IDLE_SERVER_CPUS="$(cut -d, -f1-2 <<<"$ALLOWED_CPUS")"
fi
server_pin=() load_pin=()
if [[ "$BENCH_IDLE_SERVER_CPUS" != none && -n "$BENCH_IDLE_SERVER_CPUS" ]]; then
  bench_require_tools taskset
  LOAD_CPUS="$("$BENCH_PYTHON" -c '
import os, sys
def cpus(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out
rest = sorted(cpus(sys.argv[1]) - cpus(sys.argv[2]))
print(",".join(map(str, rest)))' "$ALLOWED_CPUS" "$BENCH_IDLE_SERVER_CPUS")" \
    || bench_die "BENCH_IDLE_SERVER_CPUS=$BENCH_IDLE_SERVER_CPUS is not a CPU list"
  [[ -n "$LOAD_CPUS" ]] || bench_die "BENCH_IDLE_SERVER_CPUS=$BENCH_IDLE_SERVER_CPUS leaves no CPU for the load tool"
  server_pin=(taskset -c "$BENCH_IDLE_SERVER_CPUS")
  load_pin=(taskset -c "$LOAD_CPUS")
fi

LOAD="$BENCH_TMP/idle_load"
gcc -O2 -Wall -pthread -o "$LOAD" "$BENCH_LIB_DIR/idle_load.c" || bench_die "cannot compile idle_load.c"

dir="$BENCH_TMP/idle"
mkdir -p "$dir/olve_assistance"
ui="$dir/olve_assistance/ui.sock"
log="$dir/server.log"
out="$BENCH_RAW/idle.txt"

echo "== olve_assistance_ui: one process, $BENCH_IDLE_CONNS idle WebSockets (asked for: $WANT_CONNS)"
echo "server:    $SERVER_BIN (CORDYL_AUTH_MODE=dev, OLVE_LOG=warn)"
echo "temp dir:  $BENCH_TMP"
echo "cpus:      $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg); fd limit $FD_LIMIT"
if ((${#server_pin[@]})); then
  echo "pinning:   server on CPUs $BENCH_IDLE_SERVER_CPUS, load tool on $LOAD_CPUS"
else
  echo "pinning:   none"
fi
echo

timeout -k 5 "$BENCH_CASE_TIMEOUT" "${load_pin[@]}" "$LOAD" --events "$dir/olve_assistance/events.sock" \
  --rpc "$dir/olve_assistance/rpc.sock" --ui "$ui" --conns "$BENCH_IDLE_CONNS" \
  --hold-s "$BENCH_IDLE_HOLD_S" --timeout "$((BENCH_CASE_TIMEOUT - 10))" >"$out" 2>"$BENCH_RAW/idle.stderr" &
load_pid=$!
BENCH_PIDS+=("$load_pid")
for ((i = 0; i < 500; i++)); do
  [[ -S "$dir/olve_assistance/events.sock" ]] && break
  kill -0 "$load_pid" 2>/dev/null || break
  sleep 0.01
done
[[ -S "$dir/olve_assistance/events.sock" ]] || bench_die "the load tool did not listen (see $BENCH_RAW/idle.stderr)"

# A run smaller than asked for gets a shorter heartbeat interval, so that its
# pings per second (and per worker thread) are those of the full count:
# batching pings on the timer grid depends on how many fall in one step, so
# a per-ping cost measured at a lower rate does not scale.
ping_env=()
if ((WANT_CONNS != BENCH_IDLE_CONNS)); then
  PING_INTERVAL_S=$(awk -v n="$BENCH_IDLE_CONNS" -v w="$WANT_CONNS" 'BEGIN { s = int(25 * n / w); print (s < 1 ? 1 : s) }')
  ping_env=(OLVE_BENCH_HEARTBEAT_INTERVAL="$PING_INTERVAL_S")
  bench_log "bench: heartbeat interval $PING_INTERVAL_S s instead of 25 s: about $((BENCH_IDLE_CONNS / PING_INTERVAL_S)) pings/s, as $WANT_CONNS connections make"
fi

bench_launch_and_wait olve-idle "$ui" "$log" \
  env OLVE_SOCKET_DIR="$dir" CORDYL_AUTH_MODE=dev NO_COLOR=1 OLVE_LOG=warn "${ping_env[@]}" "${server_pin[@]}" "$SERVER_BIN"
target_pid=$LAUNCH_PID

rc=0
wait "$load_pid" || rc=$?
if ! kill -0 "$target_pid" 2>/dev/null; then
  bench_log "bench: the server died during the run; last log lines:"
  tail -n 20 "$log" >&2 || true
  rc=1
fi
bench_stop_pid "$target_pid"

val() { sed -n "s/^$1=//p" "$out" | tail -n1; }
kib() { awk -v b="$1" 'BEGIN { if (b == "") print "?"; else printf "%.2f KiB", b / 1024 }'; }

printf '%-44s %s\n' "connections opened (of $BENCH_IDLE_CONNS)" "$(val handshake_ok) ($(val handshake_fail) failed)"
printf '%-44s %s s (handshakes done after %s s)\n' "time to open all (counted, presence made)" "$(val open_s)" "$(val handshakes_s)"
printf '%-44s %s (RSS %s -> %s kB)\n' "resident memory per connection" "$(kib "$(val per_conn_bytes)")" "$(val rss_before_kb)" "$(val rss_open_kb)"
printf '%-44s %s s (%s of %s with seq 1; envelope %s bytes)\n' "one event to every user" "$(val deliver_s)" "$(val delivered_seq1)" "$(val delivered)" "$(val envelope_bytes)"
printf '%-44s %s %% of a core (%s pings/s over %s s; %s still open)\n' "heartbeat CPU" "$(val heartbeat_cpu_pct)" "$(val pings_per_s)" "$(val hold_s)" "$(val still_open)"
printf '%-44s %s s (%s of %s offline presence calls reached the backend; %s still counted)\n' "time to close all (presence made)" \
  "$(val close_s)" "$(val offline_calls)" "$(val offline_wanted)" "$(val active_after_close)"
printf '%-44s %s kB\n' "peak RSS (VmHWM)" "$(val hwm_kb)"
if ((WANT_CONNS != BENCH_IDLE_CONNS)); then
  awk -v n="$BENCH_IDLE_CONNS" -v w="$WANT_CONNS" -v d="$(val deliver_s)" \
    -v m="$(val per_conn_bytes)" 'BEGIN {
      f = w / n
      printf "scaled to %d connections (x%.2f, linear; the heartbeat CPU above is at their ping rate already):\n", w, f
      printf "  %-42s %.1f MiB\n", "memory of the connections", m * w / 1048576
      printf "  %-42s %.3f s\n", "one event to every user", d * f
    }'
fi
WARNS="$(grep -E ' (WARN|ERROR) ' "$log" 2>/dev/null | grep -v 'Heartbeat interval' | grep -vc 'UI auth mode' || true)"
echo "server WARN/ERROR lines: $WARNS; raw: $out"
[[ "$(val error)" == 0 ]] || rc=1
exit "$rc"
