#!/usr/bin/env bash
# Sets up the machine, builds the server and runs it in the foreground.
# The socket directory is $OLVE_SOCKET_DIR (default: ~/olve/var/sockets).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target olve_assistance_ui
exec ./build/olve_assistance_ui "$@"
