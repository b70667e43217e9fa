#!/usr/bin/python3
"""Grabs one frame from a camera and saves its distance and brightness as PNG.

    python3 examples/python/grab.py [camera] [prefix]

camera: an index into the cameras found (default 0) or "address[:port]".
Writes PREFIX_z.png (distance, 16-bit grey, millimetres) and PREFIX_b.png
(brightness, 8-bit grey, stretched to the frame's range); PREFIX defaults to
"frame". The PNG files are written with the standard library's zlib.
"""
from __future__ import annotations

import struct
import sys
import zlib

import numpy as np

import qx


def write_png(path: str, image: np.ndarray) -> None:
    """Writes a 2-D uint8 or uint16 array as a greyscale PNG."""
    if image.dtype not in (np.uint8, np.uint16) or image.ndim != 2:
        raise ValueError("write_png takes 2-D uint8 or uint16 arrays")
    rows, cols = image.shape
    depth = 8 * image.dtype.itemsize
    big_endian = image.astype(image.dtype.newbyteorder(">"), copy=False)
    # Every row starts with filter type 0 (none).
    raw = np.zeros((rows, 1 + cols * image.dtype.itemsize), np.uint8)
    raw[:, 1:] = big_endian.view(np.uint8).reshape(rows, -1)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", cols, rows, depth, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw.tobytes(), 6)) + chunk(b"IEND", b""))


def to_8bit(plane: np.ndarray) -> np.ndarray:
    """The plane stretched from its smallest to its largest value onto 0..255."""
    low, high = int(plane.min()), int(plane.max())
    scaled = (plane.astype(np.float32) - low) * (255.0 / max(high - low, 1))
    return scaled.astype(np.uint8)


def main() -> int:
    camera = sys.argv[1] if len(sys.argv) > 1 else "0"
    prefix = sys.argv[2] if len(sys.argv) > 2 else "frame"
    with qx.Camera(int(camera) if camera.isdigit() else camera) as cam:
        print(f"{cam.info.product_code} {cam.info.serial} at {cam.path}")
        cam.start()
        frame = cam.grab(timeout=10.0)
    print(f"frame {frame.header.framecounter}: {frame.shape[0]} x {frame.shape[1]}, "
          f"distance at the centre {frame.z[frame.shape[0] // 2, frame.shape[1] // 2]} mm")
    write_png(f"{prefix}_z.png", frame.z)
    write_png(f"{prefix}_b.png", to_8bit(frame.b))
    print(f"wrote {prefix}_z.png and {prefix}_b.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
