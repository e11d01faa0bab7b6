#!/usr/bin/env bash
# Static files and the page render: olve_assistance_ui serving its compiled-in files
# under /static/ against nginx serving the same bytes from disk (sendfile on), over
# HTTP/1.1 (keep-alive) and HTTP/2 (prior knowledge), both on Unix sockets; then the
# rate at which the server renders the page at / (server only).
#
#   bash bench/static.sh                  # from the repo root
#   BENCH_SMALL_REQUESTS=50000 BENCH_LARGE_REQUESTS=500 bash bench/static.sh
#
# Knobs of its own (besides those of bench/lib.sh; BENCH_REQUESTS is not used):
#   BENCH_SMALL_PATH      small file (default /static/favicon.svg)
#   BENCH_SMALL_REQUESTS  requests per run for it (default 200000)
#   BENCH_SMALL_WARMUP    warm-up requests for it (default 10000)
#   BENCH_LARGE_PATH      large file (default /static/js/mermaid.min.js)
#   BENCH_LARGE_REQUESTS  requests per run for it (default 2000)
#   BENCH_LARGE_WARMUP    warm-up requests for it (default 200)
#   BENCH_PAGE_REQUESTS   requests per run for GET / (default 50000)
#   BENCH_PAGE_WARMUP     warm-up requests for it (default 2000)
# See bench/README.md.

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

: "${BENCH_SMALL_PATH:=/static/favicon.svg}"
: "${BENCH_SMALL_REQUESTS:=200000}"
: "${BENCH_SMALL_WARMUP:=10000}"
: "${BENCH_LARGE_PATH:=/static/js/mermaid.min.js}"
: "${BENCH_LARGE_REQUESTS:=2000}"
: "${BENCH_LARGE_WARMUP:=200}"
: "${BENCH_PAGE_REQUESTS:=50000}"
: "${BENCH_PAGE_WARMUP:=2000}"

bench_resolve_server_bin
bench_require_tools curl
bench_init

echo "== olve_assistance_ui static files and page benchmark"
echo "server:    $SERVER_BIN"
echo "temp dir:  $BENCH_TMP"
echo "h2load:    $(h2load --version 2>&1 | head -n1), $BENCH_THREADS thread(s)"
echo "nginx:     $(nginx -v 2>&1 | sed 's/^nginx version: //'), 2 workers, sendfile on, http2_chunk_size 64k, files from disk"
echo "cpus:      $(nproc); load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
echo "requests:  $BENCH_SMALL_PATH $BENCH_SMALL_REQUESTS (warm-up $BENCH_SMALL_WARMUP)," \
  "$BENCH_LARGE_PATH $BENCH_LARGE_REQUESTS (warm-up $BENCH_LARGE_WARMUP)," \
  "/ $BENCH_PAGE_REQUESTS (warm-up $BENCH_PAGE_WARMUP)"
echo "HTTP/1.1:  $BENCH_H1_CONNS keep-alive connections"
echo "HTTP/2:    $BENCH_H2_CONNS connections x $BENCH_H2_STREAMS concurrent streams"
echo

# --- the server, and a copy of its files on disk -------------------------------------

bench_start_server
echo "server:    pid $SERVER_PID, listening after ${SERVER_STARTUP_MS} ms"
SERVER_IDLE_RSS="$(bench_rss_kb "$SERVER_PID")"
echo "server:    idle RSS $(bench_fmt_kb "$SERVER_IDLE_RSS")"

# The files nginx serves are fetched from the running server, so both send the same bytes.
DOCROOT="$BENCH_TMP/docroot"
declare -A SIZE
for p in "$BENCH_SMALL_PATH" "$BENCH_LARGE_PATH"; do
  [[ "$p" == /static/* ]] || bench_die "$p is not under /static/"
  dest="$DOCROOT$p"
  mkdir -p "$(dirname "$dest")"
  code="$(curl -sS -m 30 --unix-socket "$SERVER_SOCK" -o "$dest" -w '%{http_code}' "http://localhost$p")" \
    || bench_die "curl could not fetch $p from the server"
  [[ "$code" == 200 ]] || bench_die "GET $p from the server: HTTP $code"
  SIZE[$p]="$(stat -c %s "$dest")"
  echo "copied:    $p, ${SIZE[$p]} bytes, sha256 $(sha256sum "$dest" | cut -c1-16)..."
done

# http2_chunk_size: with the default 8k, 128 concurrent 3 MB responses queue more
# frames than nginx accepts and it drops the connections ("http2 flood detected").
nginx_snippet="    sendfile on;
    http2_chunk_size 64k;
    location /static/ {
      alias $DOCROOT/static/;
    }"
bench_start_nginx "$nginx_snippet"
echo "nginx:     pid $NGINX_PID, listening after ${NGINX_STARTUP_MS} ms"

# Both targets must answer with identical bodies.
for p in "$BENCH_SMALL_PATH" "$BENCH_LARGE_PATH"; do
  for sock in "$SERVER_SOCK" "$NGINX_H1_SOCK"; do
    sum="$(curl -sS -m 30 --unix-socket "$sock" "http://localhost$p" | sha256sum | cut -c1-16)"
    echo "probe:     $(basename "$sock") $p: sha256 $sum..."
  done
done
echo

# --- runs ---------------------------------------------------------------------------

# Reads the h2load "finished in" and "traffic:" lines of FILE.
# Sets T_MBPS (total bytes received / duration, 10^6 bytes/s), T_BODY (body bytes).
parse_traffic() {
  local file="$1" line dur_us total
  T_MBPS="" T_BODY=""
  line="$(grep -m1 '^finished in' "$file" || true)"
  [[ -n "$line" ]] || return 0
  dur_us="$(bench_to_us "$(awk '{ sub(/,$/, "", $3); print $3 }' <<<"$line")")"
  # traffic: 5.52GB (5928155032) total, 100.59KB (103002) headers (space savings 0.00%), 5.52GB (5927780000) data
  line="$(grep -m1 '^traffic:' "$file" || true)"
  [[ -n "$line" ]] || return 0
  total="$(awk '{ gsub(/[()]/, "", $3); print $3 }' <<<"$line")"
  T_BODY="$(awk '{ for (i = 1; i <= NF; i++) if ($i == "data") { v = $(i - 1); gsub(/[()]/, "", v); print v } }' <<<"$line")"
  T_MBPS="$(awk -v b="$total" -v u="$dur_us" 'BEGIN { if (u + 0 > 0) printf "%.1f", b / u; else print "" }')"
}

declare -A RPS MBPS
ROWS=()
SERVER_DEAD=0

row() {  # row FILE-LABEL TARGET PROTO-LABEL
  local rps="${R_RPS:-?}" result="ok"
  [[ -n "$R_RPS" ]] && rps="$(awk -v r="$R_RPS" 'BEGIN { printf "%.0f", r }')"
  ((R_OK)) || result="FAILED: $R_PROBLEM"
  printf '%-14s %-6s %-9s %10s %10s %10s %10s  %s' "$1" "$2" "$3" "$rps" "${T_MBPS:-?}" \
    "$(bench_fmt_us "$R_MEAN_US")" "$(bench_fmt_us "$R_MAX_US")" "$result"
}

# run KEY LABEL TARGET PROTO SOCK N WARMUP PATH [EXPECTED-BODY-BYTES-PER-REQUEST]
run() {
  local key="$1" label="$2" target="$3" proto="$4" sock="$5" n="$6" warmup="$7" path="$8" size="${9:-}"
  local plabel=HTTP/2
  [[ "$proto" == h1 ]] && plabel=HTTP/1.1
  if [[ "$target" == olve ]] && ((SERVER_DEAD)); then
    ROWS+=("$(printf '%-14s %-6s %-9s %10s %10s %10s %10s  %s' "$label" "$target" "$plabel" - - - - "SKIPPED: server not running")")
    return 0
  fi
  # h2load needs at least as many requests as connections.
  local conns="$BENCH_H2_CONNS"
  [[ "$proto" == h1 ]] && conns="$BENCH_H1_CONNS"
  ((warmup > 0 && warmup < conns)) && warmup="$conns"
  ((n < conns)) && n="$conns"
  printf 'running:   %-14s %-6s %-8s n=%s ...\n' "$label" "$target" "$plabel" "$n" >&2
  BENCH_WARMUP="$warmup" bench_h2load "$key-$target-$proto" "$sock" "$proto" "$n" "$path"
  parse_traffic "$BENCH_RAW/$key-$target-$proto.txt"
  if ((R_OK)) && [[ -n "$size" && "$T_BODY" != $((n * size)) ]]; then
    R_OK=0
    R_PROBLEM="body bytes ${T_BODY:-?}, expected $((n * size))"
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
  fi
  RPS[$key-$target-$proto]="$R_RPS"
  MBPS[$key-$target-$proto]="$T_MBPS"
  if ((!R_OK)); then RPS[$key-$target-$proto]=""; MBPS[$key-$target-$proto]=""; fi
  ROWS+=("$(row "$label" "$target" "$plabel")")
  if [[ "$target" == olve ]] && ! bench_check_server_alive; then
    BENCH_FAILURES=$((BENCH_FAILURES + 1))
    SERVER_DEAD=1
  fi
}

small_label="$(basename "$BENCH_SMALL_PATH")"
large_label="$(basename "$BENCH_LARGE_PATH")"
for proto in h1 h2; do
  nsock="$NGINX_H1_SOCK"
  [[ "$proto" == h2 ]] && nsock="$NGINX_H2_SOCK"
  run small "$small_label" olve "$proto" "$SERVER_SOCK" "$BENCH_SMALL_REQUESTS" "$BENCH_SMALL_WARMUP" \
    "$BENCH_SMALL_PATH" "${SIZE[$BENCH_SMALL_PATH]}"
  run small "$small_label" nginx "$proto" "$nsock" "$BENCH_SMALL_REQUESTS" "$BENCH_SMALL_WARMUP" \
    "$BENCH_SMALL_PATH" "${SIZE[$BENCH_SMALL_PATH]}"
  run large "$large_label" olve "$proto" "$SERVER_SOCK" "$BENCH_LARGE_REQUESTS" "$BENCH_LARGE_WARMUP" \
    "$BENCH_LARGE_PATH" "${SIZE[$BENCH_LARGE_PATH]}"
  run large "$large_label" nginx "$proto" "$nsock" "$BENCH_LARGE_REQUESTS" "$BENCH_LARGE_WARMUP" \
    "$BENCH_LARGE_PATH" "${SIZE[$BENCH_LARGE_PATH]}"
done
for proto in h1 h2; do
  run page "GET /" olve "$proto" "$SERVER_SOCK" "$BENCH_PAGE_REQUESTS" "$BENCH_PAGE_WARMUP" /
done

# --- report ---------------------------------------------------------------------------

echo
printf '%-14s %-6s %-9s %10s %10s %10s %10s  %s\n' file target protocol "req/s" "MB/s" mean max result
printf '%-14s %-6s %-9s %10s %10s %10s %10s  %s\n' -------------- ------ --------- ---------- ---------- ---------- ---------- ------
printf '%s\n' "${ROWS[@]}"
echo "(MB/s: all bytes received by h2load, headers included, 10^6 bytes per second)"
echo
echo "ratio ours/nginx:"
for key in small large; do
  label="$small_label"
  [[ "$key" == large ]] && label="$large_label"
  printf '  %-14s HTTP/1.1 req/s %s, MB/s %s;  HTTP/2 req/s %s, MB/s %s\n' "$label" \
    "$(bench_ratio "${RPS[$key-olve-h1]:-}" "${RPS[$key-nginx-h1]:-}")" \
    "$(bench_ratio "${MBPS[$key-olve-h1]:-}" "${MBPS[$key-nginx-h1]:-}")" \
    "$(bench_ratio "${RPS[$key-olve-h2]:-}" "${RPS[$key-nginx-h2]:-}")" \
    "$(bench_ratio "${MBPS[$key-olve-h2]:-}" "${MBPS[$key-nginx-h2]:-}")"
done
echo
if ((SERVER_DEAD)); then
  echo "server: DIED during the runs (exit status $SERVER_EXIT_STATUS), log: $SERVER_LOG"
else
  echo "server RSS: idle $(bench_fmt_kb "$SERVER_IDLE_RSS"), after the runs $(bench_fmt_kb "$(bench_rss_kb "$SERVER_PID")"), peak $(bench_fmt_kb "$(bench_hwm_kb "$SERVER_PID")")"
fi
echo "nginx RSS (master+workers) after the runs: $(bench_fmt_kb "$(bench_tree_rss_kb "$NGINX_PID")")"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "raw h2load outputs: $BENCH_RAW"
if [[ -s "$SERVER_LOG" ]]; then
  echo "server log ($(wc -l <"$SERVER_LOG") lines): $SERVER_LOG"
fi

if ((BENCH_FAILURES)); then
  echo
  echo "WARNING: $BENCH_FAILURES run(s) had failed requests or errors -- see above"
  exit 1
fi
