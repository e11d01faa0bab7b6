#!/usr/bin/env bash
# The backend bridge under load, two parts on one server instance:
# 1. the server's resident memory while it relays a 200 MiB attachment from a
#    stand-in backend (bench/attachment.py), once to a fast reader, once to a slow one;
# 2. POST /rpc throughput: olve_assistance_ui's /rpc proxy against nginx as a reverse
#    proxy, both in front of the same stand-in backend (a second nginx on rpc.sock that
#    answers a fixed JSON-RPC result and closes the connection). HTTP/1.1 (keep-alive)
#    and HTTP/2 (prior knowledge) between h2load and the proxies; one fresh backend
#    connection per request behind both.
#
#   bash bench/rpc.sh                    # from the repo root
#   BENCH_REQUESTS=20000 bash bench/rpc.sh
#
# Knobs of its own (besides those of bench/lib.sh):
#   BENCH_BACKEND_WORKERS   worker processes of the backend nginx (default 2)
#   BENCH_ATTACH_MIB        attachment size in MiB (default 200)
#   BENCH_ATTACH_SAMPLE_MS  RSS sampling interval in ms (default 50)
#   BENCH_ATTACH_SLOW_RATE  second transfer with curl --limit-rate at this rate
#                           (default 50M; empty: no second transfer)
# See bench/README.md.

: "${BENCH_REQUESTS:=100000}"
: "${BENCH_BACKEND_WORKERS:=2}"
: "${BENCH_ATTACH_MIB:=200}"
: "${BENCH_ATTACH_SAMPLE_MS:=50}"
: "${BENCH_ATTACH_SLOW_RATE=50M}"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RPC_REQUEST='{"jsonrpc":"2.0","id":1,"method":"system.ping","params":{}}'
RPC_ANSWER='{"jsonrpc":"2.0","id":1,"result":"pong"}'
N="$BENCH_REQUESTS"
ATTACH_BYTES=$((BENCH_ATTACH_MIB * 1024 * 1024))

bench_resolve_server_bin
bench_require_tools curl
bench_init

SOCK_DIR="$BENCH_TMP/olve_assistance"
BACKEND_SOCK="$SOCK_DIR/rpc.sock"
BODY_FILE="$BENCH_TMP/rpc-body.json"
mkdir -p "$SOCK_DIR"
printf '%s' "$RPC_REQUEST" >"$BODY_FILE"

echo "== olve_assistance_ui /rpc proxy benchmark"
echo "server:    $SERVER_BIN"
echo "temp dir:  $BENCH_TMP"
echo "h2load:    $(h2load --version 2>&1 | head -n1), $BENCH_THREADS thread(s)"
echo "nginx:     $(nginx -v 2>&1 | sed 's/^nginx version: //'); front proxy 2 workers, backend $BENCH_BACKEND_WORKERS worker(s)"
echo "cpus:      $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "requests:  $N per run (warm-up $BENCH_WARMUP), POST /rpc with a ${#RPC_REQUEST}-byte body"
echo "HTTP/1.1:  $BENCH_H1_CONNS keep-alive connections"
echo "HTTP/2:    $BENCH_H2_CONNS connections x $BENCH_H2_STREAMS concurrent streams"
echo

# --- the server -------------------------------------------------------------------

bench_start_server
echo "server:    pid $SERVER_PID, listening after ${SERVER_STARTUP_MS} ms"
SERVER_IDLE_RSS="$(bench_rss_kb "$SERVER_PID")"
echo "server:    idle RSS $(bench_fmt_kb "$SERVER_IDLE_RSS")"
echo

# --- attachment: 200 MiB through the server, memory sampled -------------------------

echo "== attachment: GET /api/attachment/1, ${BENCH_ATTACH_MIB} MiB, through the server (curl -o /dev/null)"
bench_launch_and_wait attach-backend "$BACKEND_SOCK" "$BENCH_TMP/attach-backend.log" \
  "$BENCH_PYTHON" "$BENCH_LIB_DIR/attachment.py" backend "$BACKEND_SOCK" "$ATTACH_BYTES"
ATTACH_BACKEND_PID=$LAUNCH_PID

# attachment_run NAME LABEL [CURL-LIMIT-RATE]
attachment_run() {
  local name="$1" label="$2" rate="${3:-}"
  # Reset the peak (VmHWM) to the current RSS, so that it covers this transfer only.
  local hwm_reset="no"
  if echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null; then hwm_reset="yes"; fi
  local out="$BENCH_RAW/attachment-$name.txt"
  timeout -k 5 "$BENCH_RUN_TIMEOUT" "$BENCH_PYTHON" "$BENCH_LIB_DIR/attachment.py" measure \
    "$SERVER_PID" "$SERVER_SOCK" /api/attachment/1 "$ATTACH_BYTES" "$BENCH_ATTACH_SAMPLE_MS" \
    "$BENCH_RUN_TIMEOUT" "$rate" >"$out" 2>&1 || true
  local code size time before peak after hwm samples ok=1
  code="$(sed -n 's/^http_code=//p' "$out")"
  size="$(sed -n 's/^size_download=//p' "$out")"
  time="$(sed -n 's/^time_total_s=//p' "$out")"
  before="$(sed -n 's/^rss_before_kb=//p' "$out")"
  peak="$(sed -n 's/^rss_peak_kb=//p' "$out")"
  after="$(sed -n 's/^rss_after_kb=//p' "$out")"
  hwm="$(sed -n 's/^hwm_after_kb=//p' "$out")"
  samples="$(sed -n 's/^samples=//p' "$out")"
  if [[ "$code" != 200 || "$size" != "$ATTACH_BYTES" ]]; then
    ok=0
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
  fi
  echo "-- $label"
  echo "result:    HTTP ${code:-?}, ${size:-?} of $ATTACH_BYTES bytes$( ((ok)) && echo " (ok)" || echo " -- FAILED$(sed -n 's/^curl_error=/: /p' "$out")")"
  echo "time:      ${time:-?} s$(awk -v t="$time" -v b="$size" 'BEGIN { if (t + 0 > 0) printf ", %.0f MiB/s", b / 1048576 / t }')"
  echo "RSS:       before $(bench_fmt_kb "$before"), peak sampled $(bench_fmt_kb "$peak") (every ${BENCH_ATTACH_SAMPLE_MS} ms, ${samples:-0} samples), after $(bench_fmt_kb "$after")"
  if [[ "$hwm_reset" == yes ]]; then
    echo "VmHWM:     $(bench_fmt_kb "$hwm") (peak reset just before the transfer)"
  else
    echo "VmHWM:     $(bench_fmt_kb "$hwm") (since start-up; could not reset)"
  fi
  echo "growth:    peak - before = $(awk -v p="$peak" -v b="$before" 'BEGIN { if (p ~ /^[0-9]+$/ && b ~ /^[0-9]+$/) printf "%.1f MiB", (p - b) / 1024; else print "?" }')"
  if ! bench_check_server_alive; then
    bench_die "the server died during the attachment transfer"
  fi
}

attachment_run fast "reader at full speed"
if [[ -n "$BENCH_ATTACH_SLOW_RATE" ]]; then
  attachment_run slow "slow reader (curl --limit-rate $BENCH_ATTACH_SLOW_RATE): the backend is faster than the client" \
    "$BENCH_ATTACH_SLOW_RATE"
fi
bench_stop_pid "$ATTACH_BACKEND_PID"
rm -f "$BACKEND_SOCK"
echo

# --- /rpc ------------------------------------------------------------------------------

# The backend stand-in: its own nginx, one Unix socket, a fixed JSON-RPC answer.
# The proxies send "Connection: close", so it closes after each answer.
start_backend_nginx() {
  local dir="$BENCH_TMP/backend-nginx" user_line=""
  mkdir -p "$dir/temp" "$dir/logs"
  [[ "$(id -u)" == 0 ]] && user_line="user root;"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes $BENCH_BACKEND_WORKERS;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;

events {
  worker_connections 4096;
}

http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;

  server {
    listen unix:$BACKEND_SOCK;
    location = /rpc {
      default_type application/json;
      return 200 '$RPC_ANSWER';
    }
  }
}
EOF
  nginx -t -q -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" \
    || bench_die "nginx rejected $dir/nginx.conf"
  bench_launch_and_wait backend-nginx "$BACKEND_SOCK" "$dir/logs/stderr.log" \
    nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf"
  BACKEND_PID=$LAUNCH_PID
}

echo "== /rpc"
start_backend_nginx
echo "backend:   nginx pid $BACKEND_PID on $BACKEND_SOCK"

nginx_snippet="    location = /rpc {
      proxy_pass http://unix:$BACKEND_SOCK:/rpc;
      proxy_http_version 1.1;
      proxy_set_header Connection close;
    }"
bench_start_nginx "$nginx_snippet"
echo "nginx:     pid $NGINX_PID (reverse proxy), listening after ${NGINX_STARTUP_MS} ms"

PROBE_OK=1
for sock in "$SERVER_SOCK" "$NGINX_H1_SOCK"; do
  out="$(curl -sS -m 5 --unix-socket "$sock" -H 'content-type: application/json' \
    --data-binary "@$BODY_FILE" -w ' [HTTP %{http_code}]' http://localhost/rpc 2>&1 || true)"
  echo "probe:     $(basename "$sock"): $out"
  [[ "$out" == "$RPC_ANSWER [HTTP 200]" ]] || PROBE_OK=0
done
((PROBE_OK)) || bench_log "bench: a probe did not return the expected answer (see above)"
echo

# CPU time (user + system, clock ticks) of a process and its direct children.
cpu_ticks_tree() {
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    v="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0)"
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
CLK_TCK="$(getconf CLK_TCK)"

declare -A RPS CPU_US
ROWS=()
SERVER_DEAD=0
run() {  # run TARGET PROTO SOCK
  local target="$1" proto="$2" sock="$3"
  printf 'running:   %-6s %s ...\n' "$target" "$proto" >&2
  local pid="$SERVER_PID" c0 c1
  [[ "$target" == nginx ]] && pid="$NGINX_PID"
  c0="$(cpu_ticks_tree "$pid")"
  bench_h2load "rpc-$target-$proto" "$sock" "$proto" "$N" /rpc \
    -d "$BODY_FILE" -H 'content-type: application/json'
  c1="$(cpu_ticks_tree "$pid")"
  CPU_US[$target-$proto]="$(awk -v d="$((c1 - c0))" -v hz="$CLK_TCK" -v n="$((N + BENCH_WARMUP))" \
    'BEGIN { printf "%.0f", d / hz * 1e6 / n }')"
  RPS[$target-$proto]="$R_RPS"
  ((R_OK)) || RPS[$target-$proto]=""
  ROWS+=("$(bench_table_row "$target" "$([[ $proto == h1 ]] && echo HTTP/1.1 || echo HTTP/2)")")
  if [[ "$target" == olve ]] && ! bench_check_server_alive; then
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
    SERVER_DEAD=1
  fi
}

run olve h1 "$SERVER_SOCK"
run nginx h1 "$NGINX_H1_SOCK"
if ((!SERVER_DEAD)); then
  run olve h2 "$SERVER_SOCK"
else
  ROWS+=("$(printf '%-8s %-9s %12s %10s %10s  %s' olve HTTP/2 - - - "SKIPPED: server not running")")
fi
run nginx h2 "$NGINX_H2_SOCK"

echo
bench_table_header
printf '%s\n' "${ROWS[@]}"
echo
echo "ratio ours/nginx (req/s): HTTP/1.1 $(bench_ratio "${RPS[olve-h1]:-}" "${RPS[nginx-h1]:-}")," \
  "HTTP/2 $(bench_ratio "${RPS[olve-h2]:-}" "${RPS[nginx-h2]:-}")"
echo "CPU time per request of the proxy (user+system, warm-up included; nginx: master+workers; the backend not counted):"
echo "  HTTP/1.1: olve ${CPU_US[olve-h1]:-?}us, nginx ${CPU_US[nginx-h1]:-?}us;" \
  "HTTP/2: olve ${CPU_US[olve-h2]:-?}us, nginx ${CPU_US[nginx-h2]:-?}us"
echo
if ((SERVER_DEAD)); then
  echo "server: DIED during the runs (exit status $SERVER_EXIT_STATUS), log: $SERVER_LOG"
else
  echo "server RSS after the runs: $(bench_fmt_kb "$(bench_rss_kb "$SERVER_PID")"), peak $(bench_fmt_kb "$(bench_hwm_kb "$SERVER_PID")")"
fi
echo "nginx RSS (master+workers) after the runs: $(bench_fmt_kb "$(bench_tree_rss_kb "$NGINX_PID")")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
echo "raw outputs: $BENCH_RAW"
if [[ -s "$SERVER_LOG" ]]; then
  echo "server log ($(wc -l <"$SERVER_LOG") lines): $SERVER_LOG"
fi
if [[ -s "$BENCH_TMP/backend-nginx/logs/error.log" ]]; then
  echo "backend nginx error log: $(wc -l <"$BENCH_TMP/backend-nginx/logs/error.log") lines in $BENCH_TMP/backend-nginx/logs/error.log"
fi

if ((BENCH_FAILURES)); then
  echo
  echo "WARNING: $BENCH_FAILURES run(s) had failed requests or errors -- see above"
  exit 1
fi
