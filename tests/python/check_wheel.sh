#!/bin/sh
# Installs the Python package with pip (default build isolation, so the
# package's own build backend builds the library with CMake and packs it into
# the wheel) into a fresh virtual environment, then runs the Python tests
# against the installed package and the library inside it. Last, the sdist's
# library sources are configured on their own.
#
# Usage: check_wheel.sh python3 source-dir cmake-build-dir emulator
set -eu
PYTHON=$1 SOURCE=$2 CMAKE_BUILD=$3 EMULATOR=$4
WORK=$(mktemp -d /tmp/qx_wheel.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
"$PYTHON" -m venv --system-site-packages "$WORK/venv"
QX_CMAKE_BUILD_DIR=$CMAKE_BUILD "$WORK/venv/bin/pip" install --disable-pip-version-check "$SOURCE/python"
cd "$WORK"
# The installed package must load the library it ships, not one from elsewhere.
env -u QX_LIBRARY "$WORK/venv/bin/python" -c '
import os, qx
assert qx.library_path == os.path.join(os.path.dirname(qx.__file__), "libqx_api.so.1"), qx.library_path
print("installed qx", qx.__version__, "with", qx.library_path)'
env -u QX_LIBRARY QX_TEST_INSTALLED=1 QX_EMULATOR="$EMULATOR" \
  "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider "$SOURCE/tests/python"

# The sdist carries what building the library needs: its native/ tree
# configures on its own (building it is what the pip install above did).
"$WORK/venv/bin/python" -c "
import sys
sys.path.insert(0, '$SOURCE/python/backend')
import qx_build_backend
print(qx_build_backend.build_sdist('$WORK/sdist'))"
tar -xzf "$WORK"/sdist/qx-*.tar.gz -C "$WORK/sdist"
cmake -S "$WORK"/sdist/qx-*/native -B "$WORK/sdist/build" -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF \
  -DQX_BUILD_COMPONENTS=OFF >/dev/null
echo "the sdist's library sources configure"
