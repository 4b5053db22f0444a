#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DBUILD_TESTING=OFF
cmake --build build -j"$(nproc)"
if [ ! -x build/vorn ]; then
  echo "Built the library; the server executable does not exist yet."
  exit 0
fi
exec build/vorn "${1:-etc/vorn.conf}"
