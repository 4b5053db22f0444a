#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12 when any is missing.
set -euo pipefail
PKGS="g++ make cmake pkgconf libwxgtk3.2-dev libcrypto++-dev libgtest-dev libgmock-dev"
missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing:$missing"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
