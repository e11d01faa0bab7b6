#!/usr/bin/env bash
# Sets up the machine, builds, and runs the local stack:
#   - olve_assistance_server, the reference backend (development mode; its
#     store is seeded with demo users and a #general channel on first start),
#   - olve_assistance_ui with CORDYL_AUTH_MODE=dev and revalidated static
#     files (OLVE_STATIC_REVALIDATE=1: repeat page loads reuse the browser's
#     copies of the 4 MB of scripts) and a 120 s session grace window
#     (OLVE_SESSION_GRACE=120: a reload or a short outage loses no event),
#   - nginx on 127.0.0.1:$PORT (default 8080) forwarding HTTP and WebSocket
#     upgrades to ui.sock.
# UI_PROCESSES=N (default 1) starts N UI processes behind nginx, each user's
# WebSocket kept on one of them by a consistent hash (README "Running more
# than one process"). Process 1 uses the socket directory; process i its own
# directory $OLVE_SOCKET_DIR/ui<i>, whose olve_assistance/rpc.sock and
# events.sock are symbolic links to the backend's sockets.
# Open the printed address in a browser. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target olve_assistance_ui olve_assistance_server

port=${PORT:-8080}
ui_processes=${UI_PROCESSES:-1}
[[ "$ui_processes" =~ ^[1-9][0-9]*$ ]] || { echo "UI_PROCESSES must be a positive number" >&2; exit 2; }
socket_dir=${OLVE_SOCKET_DIR:-${HOME:-/tmp}/olve/var/sockets}
data_dir=${OLVE_STACK_DIR:-${XDG_DATA_HOME:-${HOME:-/tmp}/.local/share}/olve_assistance}
run_dir=$(mktemp -d /tmp/olve-stack.XXXXXX)
mkdir -p "$socket_dir/olve_assistance" "$data_dir"
export OLVE_SOCKET_DIR=$socket_dir

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
  echo "stopped"
}
trap cleanup EXIT INT TERM

db=$data_dir/stack.db
backend_args=(--db "$db" --dev)
[ -f "$db" ] || backend_args+=(--seed)
# USER_DIRECTORY=file.json: directory users the chat offers for direct messages (see server/README.md).
[ -n "${USER_DIRECTORY:-}" ] && backend_args+=(--user-directory "$USER_DIRECTORY")
./build/server/olve_assistance_server "${backend_args[@]}" &
pids+=($!)

CORDYL_AUTH_MODE=dev OLVE_STATIC_REVALIDATE=1 OLVE_SESSION_GRACE=${OLVE_SESSION_GRACE:-120} ./build/olve_assistance_ui &
pids+=($!)
# Processes 2..N: a socket directory each, sharing the backend's sockets
# through links (the UI resolves the links at every connection, so they
# survive a restart of the backend).
: >"$run_dir/ui-upstream.conf"
for ((i = 2; i <= ui_processes; i++)); do
  dir=$socket_dir/ui$i
  mkdir -p "$dir/olve_assistance"
  ln -sfn "$socket_dir/olve_assistance/rpc.sock" "$dir/olve_assistance/rpc.sock"
  ln -sfn "$socket_dir/olve_assistance/events.sock" "$dir/olve_assistance/events.sock"
  OLVE_SOCKET_DIR=$dir CORDYL_AUTH_MODE=dev OLVE_STATIC_REVALIDATE=1 OLVE_SESSION_GRACE=${OLVE_SESSION_GRACE:-120} \
    ./build/olve_assistance_ui \
    > >(sed -u "s/^/[ui$i] /") 2>&1 &
  pids+=($!)
  echo "    server unix:$dir/olve_assistance/ui.sock max_fails=0;" >>"$run_dir/ui-upstream.conf"
done

sed -e "s|@USER@|$(id -un)|g" -e "s|@PORT@|$port|g" -e "s|@RUN_DIR@|$run_dir|g" -e "s|@SOCKET_DIR@|$socket_dir|g" \
  deploy/local.nginx.conf.in >"$run_dir/nginx.conf"
nginx -p "$run_dir" -c "$run_dir/nginx.conf" 2> >(grep -v 'directive makes sense only if' >&2) &
pids+=($!)

# Wait for the UI socket and the proxy to answer.
for _ in $(seq 100); do
  if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
    echo
    echo "Olve Assistance is running: open http://127.0.0.1:$port/ (admin: http://127.0.0.1:$port/admin)"
    echo "Sockets in $socket_dir/olve_assistance, store $db. Press Ctrl-C to stop."
    if ((ui_processes > 1)); then
      echo "$ui_processes UI processes behind nginx: ui.sock in $socket_dir/olve_assistance and in" \
        "$socket_dir/ui2 .. ui$ui_processes/olve_assistance (their log lines start with [ui<i>])."
    fi
    break
  fi
  sleep 0.1
done
wait -n "${pids[@]}" || true
echo "a process of the stack ended; stopping the rest"
