#!/bin/sh
# Installs what building, running and testing need on Debian 12, when missing.
set -e
need=""
for pkg in build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
           libyuv-dev iproute2 util-linux clang libclang-rt-14-dev python3 \
           libcli11-dev libspng-dev libcpp-httplib-dev libfastrtps-dev libfastcdr-dev \
           libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base \
           gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-tools \
           chromium doxygen python3-numpy python3-pytest python3-venv python3-pip \
           python3-open3d pcl-tools; do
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
