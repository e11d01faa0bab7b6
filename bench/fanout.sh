#!/usr/bin/env bash
# WebSocket fan-out: events read from events.sock pushed to many /ws/user/{id}
# connections, olve_assistance_ui (development auth mode) against a Node.js peer
# (the `ws` package) doing the same job. Three cases, each on a freshly started
# target:
#   (a) throughput: BENCH_FANOUT_USERS users x 1 connection, BENCH_FANOUT_ENVELOPES
#       envelopes each addressed to all of them, written as fast as the target reads
#       them; delivered frames/s from the first to the last frame received;
#   (b) latency: a fixed rate of BENCH_LAT_RATE envelopes/s to BENCH_LAT_USERS users
#       for BENCH_LAT_SECONDS s; end-to-end latency (producer write -> client read);
#   (c) memory: BENCH_IDLE_CONNS idle connections; (RSS with them - RSS before) / N.
# The load (producer and client in one process, bench/fanout_load.c) is compiled
# with gcc into the temp dir at run time.
#
# Targets (BENCH_TARGETS): olve (one process, the load on its ui.sock), node
# (the peer), and pxN: N olve processes behind nginx with the user-affinity
# upstream of deploy/local.nginx.conf.in, every process subscribed to the load
# tool's events.sock (as to the backend's), the WebSockets opened on nginx;
# and redis: one olve process reading its events from a Redis stream
# (--redis) that a relay (bench/redis_relay.c, the backend's appender in
# small) fills from the load tool's events.sock, redis-server on a Unix
# socket with its append-only file on.
#
#   bash bench/fanout.sh                 # from the repo root
#   BENCH_PEER=0 bash bench/fanout.sh    # without the Node.js peer
#   BENCH_TARGETS="olve px1 px2" BENCH_CASES="a b" bash bench/fanout.sh   # scale-out
#
# Knobs (besides those of bench/lib.sh):
#   BENCH_FANOUT_USERS      (a) users, one connection each (default 1000)
#   BENCH_FANOUT_ENVELOPES  (a) envelopes (default 2000)
#   BENCH_LAT_USERS         (b) users (default 1000)
#   BENCH_LAT_RATE          (b) envelopes per second (default 20)
#   BENCH_LAT_SECONDS       (b) duration in seconds (default 10)
#   BENCH_IDLE_CONNS        (c) connections (default 10000)
#   BENCH_IDLE_CONNS_PER_USER (c) connections per user (default 1: one session each)
#   BENCH_IDLE_HOLD_MS      (c) how long they are held before the figure (default 2000)
#   BENCH_CASE_TIMEOUT      upper bound for one case, seconds (default 240)
#   BENCH_PEER              1: also run the Node.js peer (npm installs `ws` into the
#                           temp dir; skipped when node/npm or the registry are missing)
#   BENCH_CASES             which cases to run (default "a b c"; pxN targets skip c)
#   BENCH_TARGETS           which targets (default "olve node"; node only with the peer)
# See bench/README.md.

: "${BENCH_FANOUT_USERS:=1000}"
: "${BENCH_FANOUT_ENVELOPES:=2000}"
: "${BENCH_LAT_USERS:=1000}"
: "${BENCH_LAT_RATE:=20}"
: "${BENCH_LAT_SECONDS:=10}"
: "${BENCH_IDLE_CONNS:=10000}"
: "${BENCH_IDLE_CONNS_PER_USER:=1}"
: "${BENCH_IDLE_HOLD_MS:=2000}"
: "${BENCH_CASE_TIMEOUT:=240}"
: "${BENCH_PEER:=1}"
: "${BENCH_CASES:=a b c}"
: "${BENCH_TARGETS:=olve node}"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_resolve_server_bin
bench_require_tools gcc
bench_init

# One client process holds every connection, and the server needs as many fds.
NEED_FDS=$((BENCH_IDLE_CONNS + 256))
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT="$(ulimit -n)"
if [[ "$FD_LIMIT" != unlimited ]] && ((FD_LIMIT < NEED_FDS)); then
  bench_die "open-file limit $FD_LIMIT is below the $NEED_FDS needed for $BENCH_IDLE_CONNS connections (lower BENCH_IDLE_CONNS)"
fi

LOAD="$BENCH_TMP/fanout_load"
gcc -O2 -Wall -pthread -o "$LOAD" "$BENCH_LIB_DIR/fanout_load.c" || bench_die "cannot compile fanout_load.c"
RELAY="$BENCH_TMP/redis_relay"
if [[ " $BENCH_TARGETS " == *" redis "* ]]; then
  gcc -O2 -Wall -pthread -o "$RELAY" "$BENCH_LIB_DIR/redis_relay.c" || bench_die "cannot compile redis_relay.c"
fi

PEER=0
PEER_NOTE=""
if [[ "$BENCH_PEER" == 1 ]]; then
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    PEER_NOTE="node/npm not found"
  elif ! timeout 180 npm install --prefix "$BENCH_TMP/node" --no-audit --no-fund --no-save --silent ws@8 \
    >"$BENCH_RAW/npm-install.log" 2>&1; then
    PEER_NOTE="npm install ws failed (see $BENCH_RAW/npm-install.log)"
  else
    PEER=1
  fi
else
  PEER_NOTE="BENCH_PEER=$BENCH_PEER"
fi

echo "== olve_assistance_ui WebSocket fan-out benchmark"
echo "server:    $SERVER_BIN (CORDYL_AUTH_MODE=dev, OLVE_LOG=warn)"
if ((PEER)); then
  echo "peer:      node $(node --version), ws $(sed -n 's/^ *"version": *"\(.*\)",*/\1/p' "$BENCH_TMP/node/node_modules/ws/package.json" | head -n1) (bench/fanout_peer.cjs)"
else
  echo "peer:      skipped ($PEER_NOTE)"
fi
echo "temp dir:  $BENCH_TMP"
echo "cpus:      $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg); fd limit $FD_LIMIT"
echo "load tool: producer + client in one process (bench/fanout_load.c, gcc -O2), one thread each"
echo

# val FILE KEY
val() { sed -n "s/^$2=//p" "$1" | tail -n1; }

TARGETS=()
for t in $BENCH_TARGETS; do
  case "$t" in
    olve | px[1-9] | px[1-9][0-9]) TARGETS+=("$t") ;;
    redis)
      command -v redis-server >/dev/null 2>&1 || bench_die "target redis needs redis-server (scripts/setup.sh)"
      TARGETS+=(redis)
      ;;
    node) ((PEER)) && TARGETS+=(node) ;;
    *) bench_die "unknown target '$t' in BENCH_TARGETS (olve, node, px<N>, redis)" ;;
  esac
done
((${#TARGETS[@]})) || bench_die "no target to run (BENCH_TARGETS=$BENCH_TARGETS)"

# The front proxy of the pxN targets: deploy/local.nginx.conf.in's upstream
# (consistent hash of the WebSocket's user id, max_fails=0) on the usual bench
# nginx (bench/lib.sh: 2 workers, no access log). The $ are nginx's.
# shellcheck disable=SC2016
PX_SERVER='
    location / {
      proxy_pass http://olve_ui;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 1h;
      proxy_buffering off;
    }'
# shellcheck disable=SC2016
px_http_snippet() {  # px_http_snippet UI-SOCK...
  printf '%s\n' '  map $http_upgrade $connection_upgrade { default upgrade; "" ""; }' \
    '  map $uri $olve_affinity { "~^/ws/user/(?<olve_ws_user>[0-9]+)$" $olve_ws_user; default ""; }' \
    '  upstream olve_ui {' '    hash $olve_affinity consistent;'
  local sock
  for sock in "$@"; do printf '    server unix:%s max_fails=0;\n' "$sock"; done
  printf '%s\n' '    keepalive 16;' '  }'
}

# run_case TARGET CASE LOAD-ARGS...
# A fresh target per case: the load tool listens on events.sock first, then the
# target starts and connects to it.
run_case() {
  local target="$1" case="$2"
  shift 2
  local dir="$BENCH_TMP/$target-$case"
  local events="$dir/olve_assistance/events.sock" ui log
  local -a px_dirs=() px_socks=() px_logs=() health=() proxy_args=()
  local nproc=0 i
  mkdir -p "$dir/olve_assistance"
  case "$target" in
    olve)
      ui="$dir/olve_assistance/ui.sock"
      log="$dir/server.log"
      ;;
    node)
      ui="$dir/peer-ui.sock"
      log="$dir/peer.log"
      ;;
    redis)
      # The load tool's subscriber is the relay; the target's pid comes by
      # file, and redis-server's CPU time is reported in the proxy columns.
      ui="$dir/olve_assistance/ui.sock"
      log="$dir/server.log"
      redis-server --port 0 --unixsocket "$dir/redis.sock" --dir "$dir" --appendonly yes --save "" \
        --daemonize no --logfile "$dir/redis.log" &
      REDIS_PID=$!
      BENCH_PIDS+=("$REDIS_PID")
      for ((i = 0; i < 500; i++)); do
        [[ -S "$dir/redis.sock" ]] && break
        sleep 0.01
      done
      [[ -S "$dir/redis.sock" ]] || bench_die "redis-server did not start (see $dir/redis.log)"
      proxy_args=(--proxy-pid "$REDIS_PID" --target-pid-file "$dir/target.pid")
      ;;
    px*)
      # Process 1 in $dir, process i in $dir/p<i> with events.sock linked to
      # the load tool's (there is no backend: no rpc.sock anywhere).
      nproc=${target#px}
      for ((i = 1; i <= nproc; i++)); do
        local pdir="$dir"
        if ((i > 1)); then
          pdir="$dir/p$i"
          mkdir -p "$pdir/olve_assistance"
          ln -s "$events" "$pdir/olve_assistance/events.sock"
        fi
        px_dirs+=("$pdir")
        px_socks+=("$pdir/olve_assistance/ui.sock")
        px_logs+=("$pdir/server$i.log")
        health+=(--health "$pdir/olve_assistance/ui.sock")
      done
      log="${px_logs[0]}"
      bench_start_nginx "$PX_SERVER" "$(px_http_snippet "${px_socks[@]}")"
      ui="$NGINX_H1_SOCK"
      local p
      for p in "$NGINX_PID" $(pgrep -P "$NGINX_PID" 2>/dev/null || true); do proxy_args+=(--proxy-pid "$p"); done
      ;;
  esac
  local out="$BENCH_RAW/$target-$case.txt"
  printf 'running:   %-5s (%s) ...\n' "$target" "$case" >&2

  timeout -k 5 "$BENCH_CASE_TIMEOUT" "$LOAD" --events "$events" --ui "$ui" --timeout "$((BENCH_CASE_TIMEOUT - 10))" \
    --subscribers "$((nproc > 0 ? nproc : 1))" "${health[@]}" "${proxy_args[@]}" \
    "$@" >"$out" 2>"$BENCH_RAW/$target-$case.stderr" &
  local load_pid=$!
  BENCH_PIDS+=("$load_pid")
  for ((i = 0; i < 500; i++)); do
    [[ -S "$events" ]] && break
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.01
  done
  [[ -S "$events" ]] || bench_die "the load tool did not listen on $events (see $BENCH_RAW/$target-$case.stderr)"

  local -a target_pids=() target_logs=()
  if [[ "$target" == redis ]]; then
    "$RELAY" "$events" "$dir/redis.sock" olve:events 100000 2>"$BENCH_RAW/$target-$case.relay" &
    local relay_pid=$!
    BENCH_PIDS+=("$relay_pid")
    bench_launch_and_wait "redis-$case" "$ui" "$log" \
      env OLVE_SOCKET_DIR="$dir" CORDYL_AUTH_MODE=dev NO_COLOR=1 OLVE_LOG=warn "$SERVER_BIN" --redis "unix:$dir/redis.sock"
    echo "$LAUNCH_PID" >"$dir/target.pid"
    target_pids=("$LAUNCH_PID") target_logs=("$log")
  elif [[ "$target" == olve ]]; then
    bench_launch_and_wait "olve-$case" "$ui" "$log" \
      env OLVE_SOCKET_DIR="$dir" CORDYL_AUTH_MODE=dev NO_COLOR=1 OLVE_LOG=warn "$SERVER_BIN"
    target_pids=("$LAUNCH_PID") target_logs=("$log")
  elif [[ "$target" == node ]]; then
    bench_launch_and_wait "node-$case" "$ui" "$log" \
      env NODE_PATH="$BENCH_TMP/node/node_modules" node "$BENCH_LIB_DIR/fanout_peer.cjs" "$ui" "$events"
    target_pids=("$LAUNCH_PID") target_logs=("$log")
  else
    for ((i = 0; i < nproc; i++)); do
      bench_launch_and_wait "$target-$case-$((i + 1))" "${px_socks[i]}" "${px_logs[i]}" \
        env OLVE_SOCKET_DIR="${px_dirs[i]}" CORDYL_AUTH_MODE=dev NO_COLOR=1 OLVE_LOG=warn "$SERVER_BIN"
      target_pids+=("$LAUNCH_PID")
    done
    target_logs=("${px_logs[@]}")
  fi

  local rc=0
  wait "$load_pid" || rc=$?
  CASE_PROBLEM=""
  ((rc == 0)) || CASE_PROBLEM="load tool exit status $rc$( ((rc == 124)) && echo " (timed out)")"
  [[ "$(val "$out" error)" == 0 ]] || CASE_PROBLEM="${CASE_PROBLEM:+$CASE_PROBLEM, }load tool failed: $(tail -n 1 "$BENCH_RAW/$target-$case.stderr")"
  for ((i = 0; i < ${#target_pids[@]}; i++)); do
    local target_pid=${target_pids[i]}
    if ! kill -0 "$target_pid" 2>/dev/null; then
      local src=0
      wait "$target_pid" || src=$?
      ((src > 128)) && src="$src (signal $(kill -l $((src - 128)) 2>/dev/null))"
      CASE_PROBLEM="${CASE_PROBLEM:+$CASE_PROBLEM, }$target DIED, exit status $src"
      bench_log "bench: $target died during case $case, exit status $src; last log lines:"
      tail -n 20 "${target_logs[i]}" >&2 || true
    fi
    bench_stop_pid "$target_pid"
  done
  ((nproc > 0)) && bench_stop_pid "$NGINX_PID"
  if [[ "$target" == redis ]]; then
    bench_stop_pid "$relay_pid"
    bench_stop_pid "$REDIS_PID"
  fi
  if [[ -n "$CASE_PROBLEM" ]]; then
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
    bench_log "bench: case $case on $target: $CASE_PROBLEM (raw: $out)"
  fi
  # Log lines of the server(s) at WARN and above, apart from the auth-mode notice.
  LOG_WARNINGS="$(cat "${target_logs[@]}" 2>/dev/null | grep -E ' (WARN|ERROR) ' | grep -vc 'UI auth mode' || true)"
  return 0
}

kb_mib() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.1f MiB", k / 1024; else print "?" }'; }
us_fmt() { awk -v u="$1" 'BEGIN { if (u == "" || u < 0) print "?"; else if (u < 1000) printf "%.0fus", u; else if (u < 1000000) printf "%.2fms", u / 1000; else printf "%.2fs", u / 1000000 }'; }
per_frame() {  # target CPU time per received frame, microseconds
  awk -v c="$(val "$1" target_cpu_s)" -v n="$(val "$1" received_frames)" \
    'BEGIN { if (c == "" || n + 0 == 0) print "?"; else printf "%.1fus", c * 1e6 / n }'
}
num() { awk -v n="$1" 'BEGIN { if (n == "") print "?"; else printf "%.0f", n }'; }
proxy_per_frame() {  # the proxy's CPU time per received frame, or "-" without a proxy
  awk -v c="$(val "$1" proxy_cpu_s)" -v n="$(val "$1" received_frames)" \
    'BEGIN { if (c == "") print "-"; else if (n + 0 == 0) print "?"; else printf "%.1fus", c * 1e6 / n }'
}
pct_or() { sed 's/^$/'"${2:-?}"'/; s/[0-9]$/&%/' <<<"$1"; }

declare -A A_FPS
ROWS_A=() ROWS_B=() ROWS_C=()
NOTES=()

case_notes() {  # case_notes TARGET CASE OUT
  local target="$1" case="$2" out="$3" n
  [[ -n "$CASE_PROBLEM" ]] && NOTES+=("($case) $target: $CASE_PROBLEM")
  n="$(val "$out" closed_by_peer)"
  [[ -n "$n" && "$n" != 0 ]] && NOTES+=("($case) $target: $n connection(s) closed by the target during the run")
  n="$(val "$out" handshake_fail)"
  [[ -n "$n" && "$n" != 0 ]] && NOTES+=("($case) $target: $n WebSocket handshake(s) failed")
  n="$(val "$out" protocol_errors)"
  [[ -n "$n" && "$n" != 0 ]] && NOTES+=("($case) $target: $n connection(s) with WebSocket framing errors")
  n="$(val "$out" dup_or_reordered)"
  [[ -n "$n" && "$n" != 0 ]] && NOTES+=("($case) $target: $n frame(s) with a repeated or out-of-order seq")
  if [[ "$target" != node && -n "${LOG_WARNINGS:-}" && "$LOG_WARNINGS" != 0 ]]; then
    NOTES+=("($case) $target: $LOG_WARNINGS WARN/ERROR line(s) in the server log(s) under $BENCH_TMP/$target-$case/")
  fi
  return 0
}

# --- (a) throughput --------------------------------------------------------------------

if [[ " $BENCH_CASES " == *" a "* ]]; then
  for t in "${TARGETS[@]}"; do
    run_case "$t" a --mode throughput --users "$BENCH_FANOUT_USERS" --envelopes "$BENCH_FANOUT_ENVELOPES"
    out="$BENCH_RAW/$t-a.txt"
    A_FPS[$t]="$(val "$out" frames_per_s)"
    [[ -n "$CASE_PROBLEM" ]] && A_FPS[$t]=""
    ROWS_A+=("$(printf '%-6s %10s %21s %9s %9s %9s %9s %8s %9s %9s %9s %9s %10s %9s' "$t" \
      "$(num "$(val "$out" frames_per_s)")" \
      "$(val "$out" received_frames)/$(val "$out" expected_frames)" \
      "$(val "$out" lost_frames)" \
      "$(val "$out" first_to_last_s)s" "$(val "$out" producer_s)s" \
      "$(us_fmt "$(val "$out" lat_p50_us)")" \
      "$(pct_or "$(val "$out" target_cpu_pct)")" "$(per_frame "$out")" \
      "$(pct_or "$(val "$out" proxy_cpu_pct)" -)" "$(proxy_per_frame "$out")" "$(val "$out" load_cpu_pct)%" \
      "$(kb_mib "$(val "$out" hwm_kb)")" "$(val "$out" health_split)")")
    case_notes "$t" a "$out"
  done
fi

# --- (b) latency ---------------------------------------------------------------------------

LAT_ENVELOPES=$((BENCH_LAT_RATE * BENCH_LAT_SECONDS))
if [[ " $BENCH_CASES " == *" b "* ]]; then
  for t in "${TARGETS[@]}"; do
    run_case "$t" b --mode latency --users "$BENCH_LAT_USERS" --envelopes "$LAT_ENVELOPES" --rate "$BENCH_LAT_RATE"
    out="$BENCH_RAW/$t-b.txt"
    ROWS_B+=("$(printf '%-6s %9s %9s %9s %9s %9s %9s %21s %7s %6s %9s %6s %9s' "$t" \
      "$(us_fmt "$(val "$out" lat_p50_us)")" "$(us_fmt "$(val "$out" lat_p90_us)")" \
      "$(us_fmt "$(val "$out" lat_p99_us)")" "$(us_fmt "$(val "$out" lat_p999_us)")" \
      "$(us_fmt "$(val "$out" lat_max_us)")" "$(us_fmt "$(val "$out" lat_mean_us)")" \
      "$(val "$out" received_frames)/$(val "$out" expected_frames)" "$(val "$out" lost_frames)" \
      "$(pct_or "$(val "$out" target_cpu_pct)")" "$(per_frame "$out")" \
      "$(pct_or "$(val "$out" proxy_cpu_pct)" -)" "$(proxy_per_frame "$out")")")
    case_notes "$t" b "$out"
  done
fi

# --- (c) idle memory ---------------------------------------------------------------------------

if [[ " $BENCH_CASES " == *" c "* ]]; then
  for t in "${TARGETS[@]}"; do
    if [[ "$t" == px* ]]; then
      NOTES+=("(c) $t: not run (idle memory is a per-process figure; run it on olve)")
      continue
    fi
    run_case "$t" c --mode idle --users "$((BENCH_IDLE_CONNS / BENCH_IDLE_CONNS_PER_USER))" \
      --conns-per-user "$BENCH_IDLE_CONNS_PER_USER" --hold-ms "$BENCH_IDLE_HOLD_MS"
    out="$BENCH_RAW/$t-c.txt"
    ROWS_C+=("$(printf '%-6s %13s %11s %13s %14s %10s %9s' "$t" \
      "$(val "$out" still_open)/$(val "$out" connections)" \
      "$(kb_mib "$(val "$out" rss_before_kb)")" "$(kb_mib "$(val "$out" rss_held_kb)")" \
      "$(awk -v b="$(val "$out" per_conn_bytes)" 'BEGIN { if (b == "" || b < 0) print "?"; else printf "%.1f KiB", b / 1024 }')" \
      "$(num "$(val "$out" open_rate)")/s" "$(val "$out" open_s)s")")
    case_notes "$t" c "$out"
  done
fi

# --- report -----------------------------------------------------------------------------------------

echo
if ((${#ROWS_A[@]})); then
  echo "(a) throughput: $BENCH_FANOUT_USERS users x 1 connection, $BENCH_FANOUT_ENVELOPES envelopes each to all of them" \
    "($((BENCH_FANOUT_USERS * BENCH_FANOUT_ENVELOPES)) frames), written as fast as the target reads"
  printf '%-6s %10s %21s %9s %9s %9s %9s %8s %9s %9s %9s %9s %10s %9s\n' target frames/s received/expected lost first-last producer "lat p50" \
    "CPU" "CPU/frame" "nginx" "nginx/fr" "load CPU" "peak RSS" "users"
  printf '%s\n' "${ROWS_A[@]}"
  if [[ -n "${A_FPS[node]:-}" ]]; then
    echo "ratio ours/node (frames/s): $(bench_ratio "${A_FPS[olve]:-}" "${A_FPS[node]:-}")"
  fi
  echo "  lost = frames never received (a connection that falls behind skips events: seq gaps);"
  echo "  lat p50 here is mostly queueing, the producer runs ahead of delivery;"
  echo "  CPU = target's CPU time / run time (100% = one core; pxN: all N processes), CPU/frame = target's CPU"
  echo "  time / frames received (steadier than frames/s when other work shares the machine); nginx, nginx/fr:"
  echo "  the same for the proxy of the pxN targets; load CPU = the load tool's CPU share; peak RSS: the"
  echo "  targets' VmHWM summed; users = open connections per process"
  echo
fi
if ((${#ROWS_B[@]})); then
  echo "(b) latency: $BENCH_LAT_RATE envelopes/s x $BENCH_LAT_USERS users = $((BENCH_LAT_RATE * BENCH_LAT_USERS)) frames/s" \
    "for ${BENCH_LAT_SECONDS} s (producer write -> client read, every frame)"
  printf '%-6s %9s %9s %9s %9s %9s %9s %21s %7s %6s %9s %6s %9s\n' target p50 p90 p99 p99.9 max mean received/expected lost CPU CPU/frame nginx nginx/fr
  printf '%s\n' "${ROWS_B[@]}"
  echo
fi
if ((${#ROWS_C[@]})); then
  echo "(c) memory: $BENCH_IDLE_CONNS idle WebSocket connections ($BENCH_IDLE_CONNS_PER_USER per user), held ${BENCH_IDLE_HOLD_MS} ms"
  printf '%-6s %13s %11s %13s %14s %10s %9s\n' target open/total "RSS before" "RSS with" "per connection" "open rate" "open time"
  printf '%s\n' "${ROWS_C[@]}"
  echo
fi
if ((${#NOTES[@]})); then
  echo "notes:"
  printf '  %s\n' "${NOTES[@]}"
  echo
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
echo "raw outputs (key=value per case): $BENCH_RAW"

if ((BENCH_FAILURES)); then
  echo
  echo "WARNING: $BENCH_FAILURES case(s) failed -- see above"
  exit 1
fi
