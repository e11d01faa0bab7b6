#!/usr/bin/env bash
# The local stack with UI processes on UI_HOSTS "hosts" (default 2) that
# share nothing but TCP (README "Running on more than one host"):
#   - redis-server on 127.0.0.1:$REDIS_PORT (append-only file on, in the run
#     directory),
#   - olve_assistance_server (development mode, seeded store) appending every
#     event envelope to the Redis stream, its rpc.sock exposed by nginx
#     stream on 127.0.0.1:$RPC_PORT,
#   - per host i a socket directory $run_dir/host<i> whose
#     olve_assistance/rpc.sock is nginx stream's (to that TCP port), and an
#     olve_assistance_ui reading its events from Redis,
#   - nginx on 127.0.0.1:$PORT in front, each user's WebSockets on one host
#     (deploy/multihost.local.nginx.conf.in); host i also on $PORT+i.
# Build first (scripts/run.sh does, then hands over here with UI_HOSTS set).
# Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

hosts=${UI_HOSTS:-2}
[[ "$hosts" =~ ^[1-9][0-9]*$ ]] || { echo "UI_HOSTS must be a positive number" >&2; exit 2; }
port=${PORT:-8080}
rpc_port=${RPC_PORT:-7701}
redis_port=${REDIS_PORT:-6399}
modules=${NGINX_MODULES:-/usr/lib/nginx/modules}
for tool in redis-server nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: run scripts/setup.sh" >&2; exit 1; }
done
[[ -f "$modules/ngx_stream_module.so" ]] || { echo "nginx stream module not found in $modules (libnginx-mod-stream)" >&2; exit 1; }

run_dir=$(mktemp -d /tmp/olve-hosts.XXXXXX)
backend_dir=$run_dir/backend
mkdir -p "$backend_dir/olve_assistance" "$run_dir/redis"

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
  echo "stopped"
}
trap cleanup EXIT INT TERM

wait_for() {  # wait_for WHAT COMMAND...
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$what did not come up" >&2
  exit 1
}

redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$run_dir/redis" --appendonly yes --save "" \
  --daemonize no > >(sed -u "s/^/[redis] /") 2>&1 &
pids+=($!)
wait_for "redis-server" redis-cli -p "$redis_port" ping

OLVE_SOCKET_DIR=$backend_dir ./build/server/olve_assistance_server --db "$run_dir/stack.db" --dev --seed \
  --redis "127.0.0.1:$redis_port" > >(sed -u "s/^/[backend] /") 2>&1 &
pids+=($!)
wait_for "the backend" test -S "$backend_dir/olve_assistance/rpc.sock"

: >"$run_dir/hosts-stream.conf"
: >"$run_dir/hosts-upstream.conf"
: >"$run_dir/servers.conf"
for ((i = 1; i <= hosts; i++)); do
  dir=$run_dir/host$i
  mkdir -p "$dir/olve_assistance"
  printf '    server {\n        listen unix:%s;\n        proxy_pass 127.0.0.1:%s;\n    }\n' \
    "$dir/olve_assistance/rpc.sock" "$rpc_port" >>"$run_dir/hosts-stream.conf"
  echo "        server unix:$dir/olve_assistance/ui.sock max_fails=0;" >>"$run_dir/hosts-upstream.conf"
  # shellcheck disable=SC2016  # the $ are nginx's
  printf '    server {\n        listen 127.0.0.1:%s;\n        location / {\n            proxy_pass http://unix:%s:;\n            proxy_http_version 1.1;\n            proxy_set_header X-Forwarded-Host $http_host;\n            proxy_set_header X-Forwarded-Proto $scheme;\n            proxy_set_header Upgrade $http_upgrade;\n            proxy_set_header Connection $connection_upgrade;\n            proxy_read_timeout 1h;\n        }\n    }\n' \
    "$((port + i))" "$dir/olve_assistance/ui.sock" >>"$run_dir/servers.conf"
done
sed -e "s|@NGINX_MODULES@|$modules|g" -e "s|@USER@|$(id -un)|g" -e "s|@PORT@|$port|g" -e "s|@RPC_PORT@|$rpc_port|g" \
  -e "s|@BACKEND_RPC_SOCK@|$backend_dir/olve_assistance/rpc.sock|g" -e "s|@RUN_DIR@|$run_dir|g" \
  deploy/multihost.local.nginx.conf.in >"$run_dir/nginx.conf"
nginx -p "$run_dir" -c "$run_dir/nginx.conf" 2> >(grep -v 'directive makes sense only if' >&2) &
pids+=($!)
wait_for "nginx" test -S "$run_dir/host1/olve_assistance/rpc.sock"

for ((i = 1; i <= hosts; i++)); do
  OLVE_SOCKET_DIR=$run_dir/host$i CORDYL_AUTH_MODE=dev OLVE_STATIC_REVALIDATE=1 OLVE_SESSION_GRACE=${OLVE_SESSION_GRACE:-120} \
    ./build/olve_assistance_ui --redis "127.0.0.1:$redis_port" > >(sed -u "s/^/[ui$i] /") 2>&1 &
  pids+=($!)
done
wait_for "the front proxy" curl -fsS "http://127.0.0.1:$port/health"
echo
echo "Olve Assistance on $hosts UI hosts: open http://127.0.0.1:$port/ (host i alone: port $port+i)"
echo "Redis 127.0.0.1:$redis_port (stream olve:events), backend rpc.sock on 127.0.0.1:$rpc_port, run dir $run_dir."
echo "Log lines start with [redis], [backend], [ui<i>]. Press Ctrl-C to stop."
wait -n "${pids[@]}" || true
echo "a process of the stack ended; stopping the rest"
