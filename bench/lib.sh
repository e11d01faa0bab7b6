# shellcheck shell=bash disable=SC2034  # SC2034: the R_*/SERVER_*/NGINX_* outputs are read by callers
# Shared helpers for the benchmark scripts in bench/. Source this file; do not run it.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   bench_init                      # temp dir, cleanup trap, tool checks
#   bench_start_server              # -> SERVER_PID SERVER_SOCK SERVER_STARTUP_MS
#   bench_start_nginx "$snippet"    # -> NGINX_PID NGINX_H1_SOCK NGINX_H2_SOCK
#   bench_h2load NAME SOCK h1|h2 N PATH   # -> R_* variables, raw output in $BENCH_RAW
#   bench_rss_kb PID                # current VmRSS in kB
#
# Knobs (environment):
#   OLVE_UI_BIN         server binary (default build/olve_assistance_ui)
#   OLVE_UI_ARGS        extra arguments for the server (word-split)
#   BENCH_REQUESTS      requests per measured run (default 300000)
#   BENCH_WARMUP        requests per warm-up run (default 10000, 0 = none)
#   BENCH_H1_CONNS      HTTP/1.1 connections (default 64)
#   BENCH_H2_CONNS      HTTP/2 connections (default 4)
#   BENCH_H2_STREAMS    concurrent streams per HTTP/2 connection (default 32)
#   BENCH_THREADS       h2load threads (default 1)
#   BENCH_RUN_TIMEOUT   upper bound for one h2load run, seconds (default 180)
#   BENCH_START_TIMEOUT upper bound for a process to start listening, seconds (default 15)

set -euo pipefail
export LC_ALL=C

BENCH_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH_REPO_ROOT="$(cd "$BENCH_LIB_DIR/.." && pwd)"

: "${BENCH_REQUESTS:=300000}"
: "${BENCH_WARMUP:=10000}"
: "${BENCH_H1_CONNS:=64}"
: "${BENCH_H2_CONNS:=4}"
: "${BENCH_H2_STREAMS:=32}"
: "${BENCH_THREADS:=1}"
: "${BENCH_RUN_TIMEOUT:=180}"
: "${BENCH_START_TIMEOUT:=15}"

BENCH_TMP=""          # temp dir for this run (kept after exit: holds the raw outputs)
BENCH_RAW=""          # $BENCH_TMP/raw
BENCH_PIDS=()         # background processes to stop on exit
BENCH_FAILURES=0      # number of runs flagged as failed
BENCH_PYTHON=""

bench_log() { printf '%s\n' "$*" >&2; }
bench_die() { printf 'bench: error: %s\n' "$*" >&2; exit 1; }

# --- set-up and cleanup -----------------------------------------------------

bench_require_tools() {
  local missing=() t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if ((${#missing[@]})); then
    bench_die "missing tool(s): ${missing[*]} -- run: bash scripts/setup.sh"
  fi
}

bench_find_python() {
  # A plain interpreter starts much faster than a version-manager shim.
  if [[ -x /usr/bin/python3 ]]; then
    BENCH_PYTHON=/usr/bin/python3
  elif command -v python3 >/dev/null 2>&1; then
    BENCH_PYTHON="$(command -v python3)"
  else
    bench_die "python3 not found -- run: bash scripts/setup.sh"
  fi
}

# Stops one process: SIGTERM, up to ~3 s grace, then SIGKILL (and its direct children).
bench_stop_pid() {
  local pid="$1" i children
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  children="$(pgrep -P "$pid" 2>/dev/null || true)"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 30; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    bench_log "bench: pid $pid ignored SIGTERM, sending SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
    if [[ -n "$children" ]]; then
      # shellcheck disable=SC2086  # one pid per word
      kill -KILL $children 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    bench_stop_pid "${BENCH_PIDS[i]}"
  done
  BENCH_PIDS=()
  if [[ -n "$BENCH_TMP" && -d "$BENCH_TMP" ]]; then
    rm -f "$BENCH_TMP"/*.sock "$BENCH_TMP"/olve_assistance/*.sock 2>/dev/null || true
    bench_log "bench: raw outputs and logs kept in $BENCH_TMP"
  fi
  exit "$rc"
}

bench_on_signal() {
  bench_log "bench: interrupted"
  exit 130   # runs bench_cleanup via the EXIT trap
}

# Creates the temp dir, installs the cleanup trap and checks the tools.
bench_init() {
  bench_require_tools h2load nginx timeout
  bench_find_python
  BENCH_TMP="$(mktemp -d /tmp/olvb.XXXXXX)"
  BENCH_RAW="$BENCH_TMP/raw"
  mkdir -p "$BENCH_RAW"
  trap bench_cleanup EXIT
  trap bench_on_signal INT TERM
}

# --- readiness ----------------------------------------------------------------

# Polls a Unix socket until connect() succeeds. Prints the wall-clock time
# (seconds since the epoch) of the first successful connect.
#   argv: socket-path ready-file pid-file timeout-seconds
BENCH_POLLER='
import os, socket, sys, time
path, ready, pidfile, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
open(ready, "w").close()
deadline = time.monotonic() + timeout
next_check = 0.0
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        t = time.time()
        s.close()
        print("%.6f" % t)
        sys.exit(0)
    except OSError:
        s.close()
    now = time.monotonic()
    if now > deadline:
        sys.exit(1)
    if now > next_check:
        next_check = now + 0.05
        try:
            pid = int(open(pidfile).read())
            if not os.path.exists("/proc/%d" % pid):
                sys.exit(2)
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    sys.exit(2)
        except (OSError, ValueError):
            pass
    time.sleep(0.0001)
'

# bench_launch_and_wait NAME SOCKET-PATH LOG-FILE COMMAND...
# Starts COMMAND in the background (its environment comes from the caller),
# waits until SOCKET-PATH accepts connections.
# Sets LAUNCH_PID and LAUNCH_MS (launch -> first accepted connect, milliseconds).
bench_launch_and_wait() {
  local name="$1" sock="$2" log="$3"
  shift 3
  local ready="$BENCH_TMP/.$name.poll-ready" pidfile="$BENCH_TMP/.$name.pid"
  local poll_out="$BENCH_TMP/.$name.poll-out"
  rm -f "$ready" "$pidfile"

  # The poller starts first, so its own start-up is not part of the figure.
  "$BENCH_PYTHON" -c "$BENCH_POLLER" "$sock" "$ready" "$pidfile" "$BENCH_START_TIMEOUT" >"$poll_out" &
  local poller=$!
  local i
  for ((i = 0; i < 5000; i++)); do
    [[ -e "$ready" ]] && break
    kill -0 "$poller" 2>/dev/null || bench_die "socket poller failed to start"
    sleep 0.001
  done

  local t0=$EPOCHREALTIME
  "$@" >"$log" 2>&1 &
  LAUNCH_PID=$!
  BENCH_PIDS+=("$LAUNCH_PID")
  echo "$LAUNCH_PID" >"$pidfile"

  local prc=0
  wait "$poller" || prc=$?
  if ((prc != 0)); then
    if ((prc == 2)) || ! kill -0 "$LAUNCH_PID" 2>/dev/null; then
      local src=0
      wait "$LAUNCH_PID" || src=$?
      bench_log "bench: $name exited (status $src) before listening on $sock; last log lines:"
      tail -n 20 "$log" >&2 || true
    else
      bench_log "bench: $name did not accept connections on $sock within ${BENCH_START_TIMEOUT}s; last log lines:"
      tail -n 20 "$log" >&2 || true
    fi
    exit 1
  fi
  LAUNCH_MS="$(awk -v a="$t0" -v b="$(cat "$poll_out")" 'BEGIN { printf "%.1f", (b - a) * 1000 }')"
}

# --- the server ----------------------------------------------------------------

# Resolves $OLVE_UI_BIN (relative paths are taken from the repo root) into
# SERVER_BIN and checks it is executable. Call it before bench_init to fail early.
bench_resolve_server_bin() {
  SERVER_BIN="${OLVE_UI_BIN:-build/olve_assistance_ui}"
  [[ "$SERVER_BIN" == /* ]] || SERVER_BIN="$BENCH_REPO_ROOT/$SERVER_BIN"
  [[ -x "$SERVER_BIN" ]] \
    || bench_die "server binary not found or not executable: $SERVER_BIN (build it first, or set OLVE_UI_BIN)"
}

# Starts the server with its socket dir in the temp dir.
# Sets SERVER_PID, SERVER_SOCK, SERVER_STARTUP_MS, SERVER_LOG.
bench_start_server() {
  bench_resolve_server_bin
  local bin="$SERVER_BIN"
  SERVER_SOCK="$BENCH_TMP/olve_assistance/ui.sock"
  SERVER_LOG="$BENCH_TMP/server.log"
  local -a args=()
  # shellcheck disable=SC2206
  [[ -n "${OLVE_UI_ARGS:-}" ]] && args=(${OLVE_UI_ARGS})
  bench_launch_and_wait server "$SERVER_SOCK" "$SERVER_LOG" \
    env OLVE_SOCKET_DIR="$BENCH_TMP" NO_COLOR=1 OLVE_LOG=warn "$bin" "${args[@]}"
  SERVER_PID=$LAUNCH_PID
  SERVER_STARTUP_MS=$LAUNCH_MS
}

# Fails (exit 1) with the log tail when the server is no longer running.
bench_check_server_alive() {
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    local src=0
    wait "$SERVER_PID" || src=$?
    SERVER_EXIT_STATUS="$src"
    ((src > 128)) && SERVER_EXIT_STATUS="$src (signal $(kill -l $((src - 128)) 2>/dev/null || echo $((src - 128))))"
    bench_log "bench: the server (pid $SERVER_PID) is gone, exit status $SERVER_EXIT_STATUS; last log lines:"
    tail -n 30 "$SERVER_LOG" >&2 || true
    return 1
  fi
}

# --- memory --------------------------------------------------------------------

bench_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "?"; }
bench_hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "?"; }

# Sum of VmRSS over a process and its direct children (e.g. nginx master + workers).
bench_tree_rss_kb() {
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    v="$(bench_rss_kb "$p")"
    [[ "$v" =~ ^[0-9]+$ ]] && total=$((total + v))
  done
  echo "$total"
}

bench_fmt_kb() {
  [[ "$1" =~ ^[0-9]+$ ]] || { echo "$1"; return; }
  awk -v k="$1" 'BEGIN { printf "%.1f MiB (%d kB)", k / 1024, k }'
}

# --- nginx -----------------------------------------------------------------------

# bench_start_nginx SERVER-SNIPPET [HTTP-SNIPPET]
# SERVER-SNIPPET goes into both server blocks (one HTTP/1.1 socket, one HTTP/2
# prior-knowledge socket); HTTP-SNIPPET goes into the http block (upstreams...).
# Sets NGINX_PID, NGINX_H1_SOCK, NGINX_H2_SOCK, NGINX_STARTUP_MS.
bench_start_nginx() {
  local server_snippet="$1" http_snippet="${2:-}"
  local dir="$BENCH_TMP/nginx"
  mkdir -p "$dir/temp" "$dir/logs"
  NGINX_H1_SOCK="$BENCH_TMP/nginx-h1.sock"
  NGINX_H2_SOCK="$BENCH_TMP/nginx-h2.sock"
  local user_line=""
  # As root, workers would otherwise switch to "nobody".
  [[ "$(id -u)" == 0 ]] && user_line="user root;"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;

events {
  worker_connections 4096;
}

http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
$http_snippet

  server {
    listen unix:$NGINX_H1_SOCK;
$server_snippet
  }

  server {
    listen unix:$NGINX_H2_SOCK http2;
$server_snippet
  }
}
EOF
  nginx -t -q -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" \
    || bench_die "nginx rejected $dir/nginx.conf"
  # Two sockets: wait for the HTTP/2 one (created last), then check the other.
  bench_launch_and_wait nginx "$NGINX_H2_SOCK" "$dir/logs/stderr.log" \
    nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf"
  NGINX_PID=$LAUNCH_PID
  NGINX_STARTUP_MS=$LAUNCH_MS
  [[ -S "$NGINX_H1_SOCK" ]] || bench_die "nginx did not create $NGINX_H1_SOCK"
}

# --- h2load ----------------------------------------------------------------------

# Converts an h2load duration ("532us", "1.23ms", "2.01s") to microseconds.
bench_to_us() {
  awk -v d="$1" 'BEGIN {
    if (d ~ /us$/) { sub(/us$/, "", d); printf "%.2f", d }
    else if (d ~ /ms$/) { sub(/ms$/, "", d); printf "%.2f", d * 1000 }
    else if (d ~ /s$/) { sub(/s$/, "", d); printf "%.2f", d * 1000000 }
    else printf "nan"
  }'
}

# Microseconds -> human-readable ("532us", "1.23ms", "2.01s").
bench_fmt_us() {
  awk -v u="$1" 'BEGIN {
    if (u == "nan" || u == "") print "?"
    else if (u < 1000) printf "%.0fus\n", u
    else if (u < 1000000) printf "%.2fms\n", u / 1000
    else printf "%.2fs\n", u / 1000000
  }'
}

# bench_parse_h2load FILE EXPECTED-REQUESTS
# Sets R_RPS R_MEAN_US R_MAX_US R_2XX R_DONE R_SUCCEEDED R_FAILED R_ERRORED R_TIMEOUT
# R_NON2XX R_OK (1 when every request got a 2xx) and R_PROBLEM (text, empty if ok).
bench_parse_h2load() {
  local file="$1" expected="$2" line
  R_RPS="" R_MEAN_US="nan" R_MAX_US="nan" R_2XX=0 R_DONE=0 R_SUCCEEDED=0
  R_FAILED=0 R_ERRORED=0 R_TIMEOUT=0 R_NON2XX=0 R_OK=0 R_PROBLEM=""

  line="$(grep -m1 '^finished in' "$file" || true)"
  # finished in 2.46s, 81234.56 req/s, 10.00MB/s
  [[ -n "$line" ]] && R_RPS="$(awk '{ for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i - 1) }' <<<"$line")"

  line="$(grep -m1 '^requests:' "$file" || true)"
  # requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout
  if [[ -n "$line" ]]; then
    R_DONE="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^done/) print $(i - 1) }' <<<"$line")"
    R_SUCCEEDED="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^succeeded/) print $(i - 1) }' <<<"$line")"
    R_FAILED="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^failed/) print $(i - 1) }' <<<"$line")"
    R_ERRORED="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^errored/) print $(i - 1) }' <<<"$line")"
    R_TIMEOUT="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^timeout/) print $(i - 1) }' <<<"$line")"
  fi

  line="$(grep -m1 '^status codes:' "$file" || true)"
  # status codes: N 2xx, N 3xx, N 4xx, N 5xx
  if [[ -n "$line" ]]; then
    R_2XX="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^2xx/) print $(i - 1) }' <<<"$line")"
    R_NON2XX="$(awk '{ n = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[345]xx/) n += $(i - 1); print n }' <<<"$line")"
  fi

  line="$(grep -m1 '^time for request:' "$file" || true)"
  # time for request:   min   max   mean   sd   +/- sd
  if [[ -n "$line" ]]; then
    R_MAX_US="$(bench_to_us "$(awk '{ print $5 }' <<<"$line")")"
    R_MEAN_US="$(bench_to_us "$(awk '{ print $6 }' <<<"$line")")"
  fi

  local -a problems=()
  [[ -z "$R_RPS" ]] && problems+=("no summary line (h2load aborted?)")
  [[ "${R_2XX:-0}" != "$expected" ]] && problems+=("${R_2XX:-0}/$expected 2xx")
  ((${R_NON2XX:-0} > 0)) && problems+=("$R_NON2XX non-2xx")
  ((${R_FAILED:-0} > 0)) && problems+=("$R_FAILED failed")
  ((${R_ERRORED:-0} > 0)) && problems+=("$R_ERRORED errored")
  ((${R_TIMEOUT:-0} > 0)) && problems+=("$R_TIMEOUT timed out")
  if ((${#problems[@]})); then
    local IFS=","
    R_PROBLEM="${problems[*]}"
    R_PROBLEM="${R_PROBLEM//,/, }"
  else
    R_OK=1
  fi
}

# bench_h2load_once OUTFILE SOCK h1|h2 N PATH [EXTRA-H2LOAD-ARGS...]
# Runs h2load once (bounded by BENCH_RUN_TIMEOUT) and parses the output.
bench_h2load_once() {
  local out="$1" sock="$2" proto="$3" n="$4" path="$5"
  shift 5
  local -a args=(-B "unix:$sock" -n "$n" -t "$BENCH_THREADS")
  case "$proto" in
    h1) args+=(--h1 -c "$BENCH_H1_CONNS") ;;
    h2) args+=(-c "$BENCH_H2_CONNS" -m "$BENCH_H2_STREAMS") ;;
    *) bench_die "unknown protocol '$proto' (h1 or h2)" ;;
  esac
  local rc=0
  # In the background plus `wait`, so that Ctrl-C / SIGTERM reach our trap at once;
  # the cleanup then stops h2load like the other processes.
  timeout -k 5 "$BENCH_RUN_TIMEOUT" \
    h2load "${args[@]}" "$@" "http://localhost$path" >"$out" 2>&1 &
  local h2pid=$!
  BENCH_PIDS+=("$h2pid")
  wait "$h2pid" || rc=$?
  unset 'BENCH_PIDS[-1]'
  bench_parse_h2load "$out" "$n"
  if ((rc == 124 || rc == 137)); then
    R_OK=0
    R_PROBLEM="h2load killed after ${BENCH_RUN_TIMEOUT}s${R_PROBLEM:+, $R_PROBLEM}"
  elif ((rc != 0)); then
    R_OK=0
    R_PROBLEM="h2load exit status $rc${R_PROBLEM:+, $R_PROBLEM}"
  fi
}

# bench_h2load NAME SOCK h1|h2 N PATH [EXTRA-H2LOAD-ARGS...]
# Warm-up (BENCH_WARMUP requests, if > 0) then the measured run. Raw outputs go to
# $BENCH_RAW/NAME.warmup.txt and $BENCH_RAW/NAME.txt. Sets the R_* variables of
# the measured run; a failed run increments BENCH_FAILURES.
bench_h2load() {
  local name="$1" sock="$2" proto="$3" n="$4" path="$5"
  shift 5
  if ((BENCH_WARMUP > 0)); then
    bench_h2load_once "$BENCH_RAW/$name.warmup.txt" "$sock" "$proto" "$BENCH_WARMUP" "$path" "$@"
    if ((!R_OK)); then
      bench_log "bench: FAILED warm-up $name: $R_PROBLEM (see $BENCH_RAW/$name.warmup.txt)"
      BENCH_FAILURES=$((BENCH_FAILURES + 1))
    fi
  fi
  bench_h2load_once "$BENCH_RAW/$name.txt" "$sock" "$proto" "$n" "$path" "$@"
  if ((!R_OK)); then
    bench_log "bench: FAILED $name: $R_PROBLEM (see $BENCH_RAW/$name.txt)"
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
  fi
}

# --- reporting -------------------------------------------------------------------

bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

bench_table_header() {
  printf '%-8s %-9s %12s %10s %10s  %s\n' target protocol "req/s" mean max result
  printf '%-8s %-9s %12s %10s %10s  %s\n' -------- --------- ------------ ---------- ---------- ------
}

# bench_table_row TARGET PROTOCOL-LABEL  (uses the current R_* variables)
bench_table_row() {
  local rps="${R_RPS:-?}" result="ok"
  [[ -n "$R_RPS" ]] && rps="$(awk -v r="$R_RPS" 'BEGIN { printf "%.0f", r }')"
  ((R_OK)) || result="FAILED: $R_PROBLEM"
  printf '%-8s %-9s %12s %10s %10s  %s\n' "$1" "$2" "$rps" \
    "$(bench_fmt_us "$R_MEAN_US")" "$(bench_fmt_us "$R_MAX_US")" "$result"
}
