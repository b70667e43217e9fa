#!/usr/bin/python3
"""Streams from a camera and prints its statistics once a second.

    python3 examples/python/live_stats.py [camera] [seconds]

camera: an index into the cameras found (default 0) or "address[:port]";
seconds: how long to run (default 10; 0 runs until Ctrl-C). Frames are taken
into one array over and over (grab with out=), as a viewer would; a lost
connection is reopened in the background where the library can.
"""
from __future__ import annotations

import sys
import time

import numpy as np

import qx


def main() -> int:
    camera = sys.argv[1] if len(sys.argv) > 1 else "0"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with qx.Camera(int(camera) if camera.isdigit() else camera) as cam:
        try:
            cam.set_reconnect(1.0)
        except qx.NotSupported:
            pass
        cam.start()
        first = cam.grab(timeout=10.0)
        out = np.empty(cam.frame_shape, np.uint8)
        print(f"{cam.info.serial} at {cam.path}: {first.shape[0]} x {first.shape[1]} frames")
        print("  time  frames/s  delivered  dropped  gaps  resyncs  reconnects  centre Z (mm)")
        start = last_print = time.monotonic()
        try:
            while seconds <= 0 or time.monotonic() - start < seconds:
                try:
                    frame = cam.grab(timeout=2.0, out=out)
                except qx.Timeout:
                    print("  no frame for 2 s")
                    continue
                now = time.monotonic()
                if now - last_print >= 1.0:
                    last_print = now
                    s = cam.stats()
                    centre = frame.z[frame.shape[0] // 2, frame.shape[1] // 2]
                    print(f"{now - start:6.1f}  {s.frame_rate:8.1f}  {s.frames_delivered:9d}  "
                          f"{s.frames_dropped:7d}  {s.counter_gaps:4d}  {s.resyncs:7d}  "
                          f"{s.reconnects:10d}  {centre:13d}")
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
