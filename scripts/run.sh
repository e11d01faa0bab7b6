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
# events.sock are symbolic links to the backend's sockets. With N >= 2, a UI
# process that ends is started again after a second while the others keep
# serving; the backend or nginx ending (or the only UI process) stops all.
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
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

db=$data_dir/stack.db
backend_args=(--db "$db" --dev)
[ -f "$db" ] || backend_args+=(--seed)
# USER_DIRECTORY=file.json: directory users the chat offers for direct messages (see server/README.md).
[ -n "${USER_DIRECTORY:-}" ] && backend_args+=(--user-directory "$USER_DIRECTORY")
./build/server/olve_assistance_server "${backend_args[@]}" &
pids+=($!)

# UI process i: process 1 on the socket directory, process i (from 2) on a
# directory of its own whose rpc.sock and events.sock are links to the
# backend's (the UI resolves the links at every connection, so they survive
# a restart of the backend). Its pid goes to ui_pids[i].
declare -A ui_pids=()
start_ui() {
  local i=$1
  if ((i == 1)); then
    CORDYL_AUTH_MODE=dev OLVE_STATIC_REVALIDATE=1 OLVE_SESSION_GRACE=${OLVE_SESSION_GRACE:-120} ./build/olve_assistance_ui &
  else
    OLVE_SOCKET_DIR=$socket_dir/ui$i CORDYL_AUTH_MODE=dev OLVE_STATIC_REVALIDATE=1 OLVE_SESSION_GRACE=${OLVE_SESSION_GRACE:-120} ./build/olve_assistance_ui \
      > >(sed -u "s/^/[ui$i] /") 2>&1 &
  fi
  ui_pids[$i]=$!
  pids+=($!)
}

more_ui_socks=()
for ((i = 2; i <= ui_processes; i++)); do
  dir=$socket_dir/ui$i
  mkdir -p "$dir/olve_assistance"
  ln -sfn "$socket_dir/olve_assistance/rpc.sock" "$dir/olve_assistance/rpc.sock"
  ln -sfn "$socket_dir/olve_assistance/events.sock" "$dir/olve_assistance/events.sock"
  more_ui_socks+=("$dir/olve_assistance/ui.sock")
done
for ((i = 1; i <= ui_processes; i++)); do start_ui "$i"; done

# The same nginx configuration as the browser tests' stack.
node tools/local_stack.mjs nginx-conf "$run_dir" "$port" "$socket_dir" "${more_ui_socks[@]}" >/dev/null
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
# With several UI processes, one that ends is started again after a second
# while the others serve its users (nginx moves them along the ring); the
# backend or nginx ending, or the only UI process, stops the stack.
ui_index_of() {
  local i
  for i in "${!ui_pids[@]}"; do
    if [ "${ui_pids[$i]}" = "$1" ]; then echo "$i"; fi
  done
}
while true; do
  ended=
  code=0
  wait -n -p ended "${pids[@]}" || code=$?
  [ -n "$ended" ] || break
  i=$(ui_index_of "$ended")
  if ((ui_processes < 2)) || [ -z "$i" ]; then break; fi
  live=()
  for pid in "${pids[@]}"; do [ "$pid" = "$ended" ] || live+=("$pid"); done
  pids=("${live[@]}")
  echo "UI process $i ended (status $code); starting it again in a second"
  sleep 1
  start_ui "$i"
  echo "UI process $i started again (pid ${ui_pids[$i]})"
done
echo "a process of the stack ended; stopping the rest"
