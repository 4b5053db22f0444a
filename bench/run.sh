#!/usr/bin/env bash
# Builds the server and the benchmark tool, installs socat when it is missing,
# and runs vorn and socat side by side on loopback. Extra arguments go to the
# tool (see `bench/run.sh --help`). The sink binds 127.0.0.1:443, so this
# runs as root (sudo is used otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
scripts/deps.sh
if ! command -v socat >/dev/null 2>&1; then
  echo "Installing socat"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends socat
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target vorn vorn_bench
if [ "${1:-}" = "--help" ]; then
  exec build-bench/bench/vorn_bench
fi
exec $SUDO build-bench/bench/vorn_bench --vorn build-bench/vorn --socat "$(command -v socat)" "$@"
