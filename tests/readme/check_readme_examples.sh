#!/bin/sh
# Builds every C example of the README against an installed copy of the
# library (header, library and pkg-config file only) and runs each against
# the installed emulator. Runs inside the test's own network namespace.
# Usage: check_readme_examples.sh BUILD_DIR README
set -e
build="$1"; readme="$2"
tmp=$(mktemp -d)
emu_pid=
cleanup() {
    if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib/x86_64-linux-gnu/pkgconfig"
export LD_LIBRARY_PATH="$tmp/prefix/lib:$tmp/prefix/lib/x86_64-linux-gnu"
flags=$(pkg-config --cflags --libs qx_api)

# One file per ```c block, numbered in the order they appear.
awk -v dir="$tmp" '
    /^```c[ \t]*$/ { n++; file = sprintf("%s/example%d.c", dir, n); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
' "$readme"
count=$(ls "$tmp"/example*.c 2>/dev/null | wc -l)
if [ "$count" -eq 0 ]; then
    echo "no C example found in $readme" >&2
    exit 1
fi

"$tmp/prefix/bin/qx_emulator" >"$tmp/emulator.log" 2>&1 &
emu_pid=$!
tries=0
while [ "$(grep -c 'Camera: ip address' "$tmp/emulator.log" || true)" -lt 15 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$emu_pid" 2>/dev/null; then
        echo "the emulator did not start" >&2
        cat "$tmp/emulator.log" >&2
        exit 1
    fi
    sleep 0.1
done

failed=0
for src in "$tmp"/example*.c; do
    name=$(basename "$src" .c)
    if ! cc -Wall -Werror -o "$tmp/$name" "$src" $flags; then
        echo "$name: does not compile" >&2
        failed=1
        continue
    fi
    if (cd "$tmp" && timeout 120 "./$name"); then
        echo "$name: ok"
    else
        echo "$name: exited with $?" >&2
        failed=1
    fi
done
exit $failed
