#!/usr/bin/env bash
# Soak: the real server and the reference backend under mixed load for a long
# time (20 minutes by default), with the backend restarted every 2 minutes.
# Reports the server's memory, descriptors and active_ws_connections at the
# start (end of warm-up), middle and end, errors by kind, and seq gaps or
# repeats on the WebSockets that stayed up. Not a test: it prints figures and
# marks the goals it checks.
#
#   bash bench/soak.sh            # 20 minutes
#   bash bench/soak.sh 2          # a short run
#
# Load, all on the temporary socket directory:
#   - h2load, for the whole run: pages and static files over HTTP/1.1 and
#     HTTP/2, a small /rpc call and the attachment over HTTP/2;
#   - bench/soak_load.c (compiled into the temp dir): BENCH_SOAK_USERS users x
#     BENCH_SOAK_CONNS_PER_USER stable WebSockets, BENCH_SOAK_STALLERS browsers
#     that stop reading until the server drops them (then resume), messages
#     posted through /rpc into a channel of all the users at BENCH_SOAK_MSG_RATE/s
#     (each reaches every stable WebSocket), attachment downloads and read-only
#     calls, clients vanishing mid-request and mid-frame, and the backend
#     stopped and started again every BENCH_SOAK_RESTART_S seconds.
#
# Knobs (besides those of bench/lib.sh):
#   OLVE_SERVER_BIN            backend binary (default build/server/olve_assistance_server)
#   BENCH_SOAK_USERS           users, each with its own session (default 1000)
#   BENCH_SOAK_CONNS_PER_USER  stable WebSockets per user (default 2)
#   BENCH_SOAK_STALLERS        WebSockets that stop reading (default 50)
#   BENCH_SOAK_MSG_RATE        messages posted per second (default 2)
#   BENCH_SOAK_READ_RATE       attachment downloads and read calls per second (default 4)
#   BENCH_SOAK_CHURN_RATE      vanishing clients per second (default 10)
#   BENCH_SOAK_RESTART_S       seconds between backend restarts (default 120, or a third of a
#                              shorter run, so that a short run restarts it too)
#   BENCH_SOAK_WARMUP_S        warm-up (default: a sixth of the run up to 180 s, but at least until
#                              the replay buffers are full, 500 / BENCH_SOAK_MSG_RATE + 30 s;
#                              at most half the run)
#   BENCH_SOAK_ATTACHMENT      attachment size in bytes (default 262144)
#   BENCH_SOAK_HTTP_RPS        h2load requests per second per client (default 5)
# See bench/README.md.

MINUTES="${1:-20}"
if ! [[ "$MINUTES" =~ ^[0-9]+$ ]] || ((MINUTES < 1)); then
  echo "usage: bench/soak.sh [minutes]" >&2
  exit 2
fi

: "${BENCH_SOAK_USERS:=1000}"
: "${BENCH_SOAK_CONNS_PER_USER:=2}"
: "${BENCH_SOAK_STALLERS:=50}"
: "${BENCH_SOAK_MSG_RATE:=2}"
: "${BENCH_SOAK_READ_RATE:=4}"
: "${BENCH_SOAK_CHURN_RATE:=10}"
: "${BENCH_SOAK_RESTART_S:=}"
: "${BENCH_SOAK_WARMUP_S:=-1}"
: "${BENCH_SOAK_ATTACHMENT:=262144}"
: "${BENCH_SOAK_HTTP_RPS:=5}"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_resolve_server_bin  # -> SERVER_BIN
BACKEND_BIN="${OLVE_SERVER_BIN:-build/server/olve_assistance_server}"
[[ "$BACKEND_BIN" == /* ]] || BACKEND_BIN="$BENCH_REPO_ROOT/$BACKEND_BIN"
[[ -x "$BACKEND_BIN" ]] || bench_die "backend binary not found: $BACKEND_BIN (build it first, or set OLVE_SERVER_BIN)"
bench_require_tools gcc h2load
bench_init

DURATION=$((MINUTES * 60))
if [[ -z "$BENCH_SOAK_RESTART_S" ]]; then
  BENCH_SOAK_RESTART_S=120
  ((DURATION < 3 * 120)) && BENCH_SOAK_RESTART_S=$((DURATION / 3))
fi
NEED_FDS=$((BENCH_SOAK_USERS * BENCH_SOAK_CONNS_PER_USER + BENCH_SOAK_STALLERS + 512))
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT="$(ulimit -n)"
if [[ "$FD_LIMIT" != unlimited ]] && ((FD_LIMIT < NEED_FDS)); then
  bench_die "open-file limit $FD_LIMIT is below the $NEED_FDS needed"
fi

LOAD="$BENCH_TMP/soak_load"
gcc -O2 -Wall -pthread -o "$LOAD" "$BENCH_LIB_DIR/soak_load.c" || bench_die "cannot compile soak_load.c"

SOCK_DIR="$BENCH_TMP/olve_assistance"
UI_SOCK="$SOCK_DIR/ui.sock"
RPC_SOCK="$SOCK_DIR/rpc.sock"
DB="$BENCH_TMP/soak.db"
BACKEND_LOG="$BENCH_TMP/backend.log"
BACKEND_PID_FILE="$BENCH_TMP/backend.pid"
mkdir -p "$SOCK_DIR"

# The server logs at info: subscriber reconnects and heartbeat drops show up.
# shellcheck disable=SC2153  # SERVER_BIN comes from bench_resolve_server_bin
bench_launch_and_wait server "$UI_SOCK" "$BENCH_TMP/server.log" \
  env OLVE_SOCKET_DIR="$BENCH_TMP" CORDYL_AUTH_MODE=dev NO_COLOR=1 OLVE_LOG=info "$SERVER_BIN"
SERVER_PID=$LAUNCH_PID
SERVER_LOG="$BENCH_TMP/server.log"

BACKEND_ARGS=(--db "$DB" --dev --trust-ui-relays)
bench_launch_and_wait backend "$RPC_SOCK" "$BENCH_TMP/backend-setup.log" \
  env OLVE_SOCKET_DIR="$BENCH_TMP" NO_COLOR=1 OLVE_LOG=warn "$BACKEND_BIN" "${BACKEND_ARGS[@]}" --seed
SETUP_BACKEND_PID=$LAUNCH_PID
"$BENCH_PYTHON" "$BENCH_LIB_DIR/soak_setup.py" "$UI_SOCK" "$BENCH_SOAK_USERS" "$BENCH_SOAK_ATTACHMENT" \
  >"$BENCH_RAW/setup.txt" || bench_die "setup through /rpc failed"
setup() { awk -F= -v k="$1" '$1 == k { print $2 }' "$BENCH_RAW/setup.txt"; }
# From here on the load tool owns the backend (it restarts it).
bench_stop_pid "$SETUP_BACKEND_PID"

echo "soak: ${MINUTES} min, server $SERVER_BIN (pid $SERVER_PID), backend $BACKEND_BIN, temp dir $BENCH_TMP"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- h2load, for the whole run (a little longer, so that the load is the same
# at the start and end samples) --------------------------------------------------

H2_SECONDS=$((DURATION + 5))
PAGES=(http://localhost/ http://localhost/editor http://localhost/admin
  http://localhost/static/favicon.svg http://localhost/static/css/chat.css
  http://localhost/static/css/markdown.css http://localhost/static/js/connection-status.js
  http://localhost/static/css/dashboard.css http://localhost/health http://localhost/static/js/mermaid.min.js)
printf '%s' '{"jsonrpc":"2.0","id":1,"method":"system.ping","params":{}}' >"$BENCH_TMP/ping.json"
H2LOAD_PIDS=()
h2load_bg() {  # NAME ARGS...
  local name="$1"
  shift
  timeout -k 5 $((H2_SECONDS + 60)) nice h2load -B "unix:$UI_SOCK" -D "$H2_SECONDS" -t 1 "$@" \
    >"$BENCH_RAW/h2load-$name.txt" 2>&1 &
  H2LOAD_PIDS+=("$!")
  BENCH_PIDS+=("$!")
}
h2load_bg pages-h1 --h1 -c 4 --rps "$BENCH_SOAK_HTTP_RPS" "${PAGES[@]}"
h2load_bg pages-h2 -c 2 -m 4 --rps "$BENCH_SOAK_HTTP_RPS" "${PAGES[@]}"
h2load_bg rpc-h2 -c 1 -m 2 --rps "$BENCH_SOAK_HTTP_RPS" -d "$BENCH_TMP/ping.json" \
  -H 'content-type: application/json' http://localhost/rpc
h2load_bg attach-h2 -c 1 -m 2 --rps 1 "http://localhost/api/attachment/$(setup attachment)"

# --- the load tool ----------------------------------------------------------------

LOAD_OUT="$BENCH_RAW/soak.txt"
load_rc=0
timeout -k 5 $((DURATION + 180)) "$LOAD" \
  --ui "$UI_SOCK" --ui-pid "$SERVER_PID" --rpc-sock "$RPC_SOCK" \
  --first-user "$(setup first_user)" --users "$BENCH_SOAK_USERS" --conns-per-user "$BENCH_SOAK_CONNS_PER_USER" \
  --stallers "$BENCH_SOAK_STALLERS" --channel "$(setup channel)" --attachment "$(setup attachment)" \
  --attachment-size "$(setup attachment_size)" --duration "$DURATION" --warmup "$BENCH_SOAK_WARMUP_S" \
  --restart-s "$BENCH_SOAK_RESTART_S" --msg-rate "$BENCH_SOAK_MSG_RATE" --read-rate "$BENCH_SOAK_READ_RATE" \
  --churn-rate "$BENCH_SOAK_CHURN_RATE" --csv "$BENCH_RAW/samples.csv" --backend-log "$BACKEND_LOG" \
  --backend-pid-file "$BACKEND_PID_FILE" \
  -- env OLVE_SOCKET_DIR="$BENCH_TMP" NO_COLOR=1 OLVE_LOG=warn "$BACKEND_BIN" "${BACKEND_ARGS[@]}" \
  | tee "$LOAD_OUT" || load_rc=${PIPESTATUS[0]}
# A backend the tool could not stop (it was killed) must not outlive the run.
if [[ -s "$BACKEND_PID_FILE" ]]; then
  bp="$(cat "$BACKEND_PID_FILE")"
  if kill -0 "$bp" 2>/dev/null; then kill -TERM "$bp" 2>/dev/null || true; fi
fi

for p in "${H2LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done

# --- h2load results ------------------------------------------------------------------

echo
echo "== h2load (whole run, ${H2_SECONDS} s each) =="
printf '  %-9s %10s %10s %8s %8s %8s %8s %s\n' run requests 2xx non-2xx failed errored timeout note
for name in pages-h1 pages-h2 rpc-h2 attach-h2; do
  f="$BENCH_RAW/h2load-$name.txt"
  bench_parse_h2load "$f" 0
  note=""
  [[ -z "$R_RPS" ]] && note="no summary (h2load aborted?)"
  [[ "$name" != pages-* ]] && note="${note:+$note; }5xx expected while the backend restarts"
  printf '  %-9s %10s %10s %8s %8s %8s %8s %s\n' "$name" "$R_DONE" "$R_2XX" "$R_NON2XX" "$R_FAILED" "$R_ERRORED" \
    "$R_TIMEOUT" "$note"
  if [[ "$name" == pages-* ]] && ((${R_NON2XX:-0} + ${R_ERRORED:-0} + ${R_TIMEOUT:-0} > 0)); then
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
  fi
done

# --- the server's log ------------------------------------------------------------------

echo
echo "== server log: lines by level and message (without times and fields) =="
awk '{ lvl = $2; $1 = ""; $2 = ""; $3 = ""; sub(/^ +/, ""); sub(/ [a-z_]+=.*/, ""); print lvl ": " $0 }' "$SERVER_LOG" \
  | sort | uniq -c | sort -rn | head -20 | sed 's/^/  /'

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the figures)"
echo "raw outputs: $BENCH_RAW (samples.csv: one line every 10 s), logs: $BENCH_TMP/server.log, $BACKEND_LOG"

alive=1
bench_check_server_alive || alive=0
if ((load_rc != 0 || BENCH_FAILURES > 0 || alive == 0)); then
  echo
  echo "WARNING: a goal was missed or a run failed -- see above (load tool status $load_rc)"
  exit 1
fi
