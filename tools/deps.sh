#!/bin/sh
# Installs what building, running and testing need on Debian 12, when missing.
set -e
need=""
for pkg in build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
           libyuv-dev iproute2 util-linux clang libclang-rt-14-dev python3; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    need="$need $pkg"
  fi
done
if [ -n "$need" ]; then
  echo "Installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y $need
fi
