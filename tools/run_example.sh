#!/bin/sh
# Runs the capture example against the camera emulator: builds both, then in
# a network namespace of its own (nothing leaves the loopback) starts the
# emulator in the background, runs qx_example, stops the emulator and
# describes the image file written. Exits with qx_example's status.
#
# Usage: tools/run_example.sh [build-dir]
#   build-dir: a configured build directory (default ./build, configured
#   when it is not yet).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  echo "run_example.sh: needs root and unshare for a network namespace of its own" >&2
  exit 1
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja || exit 1
fi
cmake --build "$BUILD" --target qx_example qx_emulator || exit 1
BUILD=$(cd "$BUILD" && pwd)
WORK=$(mktemp -d /tmp/qx_run_example.XXXXXX) || exit 1

unshare -n sh -s "$BUILD" "$WORK" <<'INNER'
BUILD=$1
WORK=$2
ip link set lo up && ip addr add 127.0.0.2/8 dev lo label lo:1 || exit 1
cd "$WORK" || exit 1

"$BUILD/qx_emulator" >qx_emulator.log 2>&1 </dev/null &
EMULATOR=$!
# Ready when it listens on UDP 1288 (0x0508) and on the last command port,
# 1317 (0x0525); at most 10 s.
tries=0
until grep -q ':0508 00000000:0000 07' /proc/net/udp && grep -q ':0525 00000000:0000 0A' /proc/net/tcp; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 $EMULATOR 2>/dev/null; then
    echo "qx_emulator did not start; its output:"
    tail -n 20 qx_emulator.log
    kill $EMULATOR 2>/dev/null
    exit 1
  fi
  sleep 0.1
done

"$BUILD/qx_example" >qx_example.log 2>&1 </dev/null
STATUS=$?
kill $EMULATOR 2>/dev/null
wait $EMULATOR 2>/dev/null

echo "=== qx_example (exit status $STATUS), last lines of $WORK/qx_example.log:"
tail -n 12 qx_example.log

FILE=qx_example.3dd
if [ -f $FILE ]; then
  SIZE=$(wc -c <$FILE)
  set -- $(od -A n -t u2 -N 8 $FILE)
  VERSION=$1 BPP=$2 ROWS=$3 COLS=$4
  echo "=== $WORK/$FILE: $SIZE bytes (52-byte header + $ROWS x $COLS x $BPP = $((ROWS * COLS * BPP)) pixel bytes)"
  set -- $(od -A n -t u4 -j 8 -N 24 $FILE)
  echo "version $VERSION, frame counter $1, mode $4, reported frame rate $5, measured frame rate $6"
  set -- $(od -A n -t u2 -j 48 -N 4 $FILE)
  echo "precision_b $1, format $(printf '0x%x' $2)"
  if [ "$BPP" = 8 ] && [ "$ROWS" -gt 240 ] && [ "$COLS" -gt 320 ]; then
    # Rows hold four planes of 16-bit values: B, Z, X, Y.
    AT=$((52 + 2 * (240 * COLS * 4 + 320)))
    B=$(od -A n -t d2 -j $AT -N 2 $FILE)
    Z=$(od -A n -t u2 -j $((AT + 2 * COLS)) -N 2 $FILE)
    X=$(od -A n -t d2 -j $((AT + 4 * COLS)) -N 2 $FILE)
    Y=$(od -A n -t d2 -j $((AT + 6 * COLS)) -N 2 $FILE)
    echo "pixel (x 320, y 240): B" $B ", Z" $Z ", X" $X ", Y" $Y
  fi
else
  echo "=== no $FILE written"
fi
exit $STATUS
INNER
