#!/usr/bin/env bash
# GET /health throughput: olve_assistance_ui against nginx answering the same JSON,
# over HTTP/1.1 (keep-alive) and HTTP/2 (prior knowledge), both on Unix sockets.
#
#   bash bench/health.sh                  # from the repo root
#   BENCH_REQUESTS=50000 bash bench/health.sh
#
# See bench/README.md and the knobs at the top of bench/lib.sh.

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

HEALTH_BODY='{"active_ws_connections":0,"service":"olve_assistance","status":"ok","version":"0.5.0"}'
N="$BENCH_REQUESTS"

bench_resolve_server_bin
bench_init

echo "== olve_assistance_ui /health benchmark"
echo "server:    $SERVER_BIN"
echo "temp dir:  $BENCH_TMP"
echo "h2load:    $(h2load --version 2>&1 | head -n1), $BENCH_THREADS thread(s)"
echo "nginx:     $(nginx -v 2>&1 | sed 's/^nginx version: //'), 2 workers"
echo "cpus:      $(nproc)"
echo "requests:  $N per run (warm-up $BENCH_WARMUP)"
echo "HTTP/1.1:  $BENCH_H1_CONNS keep-alive connections"
echo "HTTP/2:    $BENCH_H2_CONNS connections x $BENCH_H2_STREAMS concurrent streams"
echo

# --- start both targets ---------------------------------------------------------

bench_start_server
echo "server:    pid $SERVER_PID, listening after ${SERVER_STARTUP_MS} ms"
SERVER_IDLE_RSS="$(bench_rss_kb "$SERVER_PID")"
echo "server:    idle RSS $(bench_fmt_kb "$SERVER_IDLE_RSS")"

nginx_snippet="    location = /health {
      default_type application/json;
      return 200 '$HEALTH_BODY';
    }"
bench_start_nginx "$nginx_snippet"
echo "nginx:     pid $NGINX_PID, listening after ${NGINX_STARTUP_MS} ms, RSS (master+workers) $(bench_fmt_kb "$(bench_tree_rss_kb "$NGINX_PID")")"

# One request each way through curl, to show what is being measured.
if command -v curl >/dev/null 2>&1; then
  for sock in "$SERVER_SOCK" "$NGINX_H1_SOCK"; do
    out="$(curl -sS -m 5 --unix-socket "$sock" -w ' [HTTP %{http_code}]' http://localhost/health 2>&1 || true)"
    echo "probe:     $(basename "$sock"): $out"
  done
fi
echo

# --- runs ---------------------------------------------------------------------------

declare -A RPS
run() {  # run TARGET PROTO SOCK
  local target="$1" proto="$2" sock="$3"
  printf 'running:   %-6s %s ...\n' "$target" "$proto" >&2
  bench_h2load "$target-$proto" "$sock" "$proto" "$N" /health
  RPS[$target-$proto]="$R_RPS"
  ((R_OK)) || RPS[$target-$proto]=""   # no ratio from a failed run
  ROWS+=("$(bench_table_row "$target" "$([[ $proto == h1 ]] && echo HTTP/1.1 || echo HTTP/2)")")
  if [[ "$target" == olve ]] && ! bench_check_server_alive; then
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
    SERVER_DEAD=1
  fi
}

ROWS=()
SERVER_DEAD=0
run olve h1 "$SERVER_SOCK"
run nginx h1 "$NGINX_H1_SOCK"
if ((!SERVER_DEAD)); then
  run olve h2 "$SERVER_SOCK"
else
  bench_log "bench: skipping olve HTTP/2, the server is not running"
  ROWS+=("$(printf '%-8s %-9s %12s %10s %10s  %s' olve HTTP/2 - - - "SKIPPED: server not running")")
fi
run nginx h2 "$NGINX_H2_SOCK"

# --- report ---------------------------------------------------------------------------

echo
bench_table_header
printf '%s\n' "${ROWS[@]}"
echo
echo "ratio ours/nginx (req/s): HTTP/1.1 $(bench_ratio "${RPS[olve-h1]:-}" "${RPS[nginx-h1]:-}")," \
  "HTTP/2 $(bench_ratio "${RPS[olve-h2]:-}" "${RPS[nginx-h2]:-}")"
echo
if ((SERVER_DEAD)); then
  echo "server: DIED during the runs (exit status $SERVER_EXIT_STATUS), log: $SERVER_LOG"
else
  echo "server RSS: idle $(bench_fmt_kb "$SERVER_IDLE_RSS"), after the runs $(bench_fmt_kb "$(bench_rss_kb "$SERVER_PID")"), peak $(bench_fmt_kb "$(bench_hwm_kb "$SERVER_PID")")"
fi
echo "nginx RSS (master+workers) after the runs: $(bench_fmt_kb "$(bench_tree_rss_kb "$NGINX_PID")")"
echo "raw h2load outputs: $BENCH_RAW"
if [[ -s "$SERVER_LOG" ]]; then
  echo "server log ($(wc -l <"$SERVER_LOG") lines): $SERVER_LOG"
fi

if ((BENCH_FAILURES)); then
  echo
  echo "WARNING: $BENCH_FAILURES run(s) had failed requests or errors -- see above"
  exit 1
fi
