"""Frames per second through qx.Camera.grab, for bench_python_grab.

Usage: python_grab_rate.py DEVICE_PATH SECONDS WARM_UP_SECONDS
Prints "<frames/s into new arrays> <frames/s into one out array>".
"""
import sys
import time

import numpy as np

import qx


def rate(cam: qx.Camera, seconds: float, out=None) -> float:
    frames = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            cam.grab(timeout=2.0, out=out)
        except qx.Timeout:  # counted as no frame, as the C side does
            continue
        frames += 1
    return frames / (time.monotonic() - start)


def main() -> None:
    path, seconds, warm_up = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    with qx.Camera(path) as cam:
        cam.start()
        # The library's frame memory is touched for the first time by the
        # first frames; the C side warms up for as long.
        rate(cam, warm_up)
        fresh = rate(cam, seconds)
        reused = rate(cam, seconds, np.empty(cam.frame_shape, np.uint8))
    print(f"{fresh:.1f} {reused:.1f}")


if __name__ == "__main__":
    main()
