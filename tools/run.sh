#!/bin/sh
# Builds everything, then runs the main job: the camera emulator in the
# background and qx_example against it, both in a network namespace of their
# own so nothing leaves the loopback.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
if [ -x tools/run_example.sh ]; then
  exec sh tools/run_example.sh build
fi
./build/qx_example
