"""The Python examples against the emulator."""
from __future__ import annotations

import os
import struct
import subprocess
import sys
import time
import zlib

import numpy as np

from conftest import REPO, pattern


def _read_grey_png(path):
    """Pixels of a greyscale PNG without filters, as written by grab.py."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    cols, rows, depth, colour = header
    assert colour == 0
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(rows, -1)
    assert not raw[:, 0].any()  # filter type 0 on every row
    return raw[:, 1:].copy().view(">u2" if depth == 16 else "u1")


def _example_env():
    """The examples import the package under test: the installed one, or the source tree's."""
    if os.environ.get("QX_TEST_INSTALLED"):
        return dict(os.environ)
    return dict(os.environ, PYTHONPATH=str(REPO / "python"))


def _run_example(*args):
    """Runs an example; a camera still busy from a close a moment before is tried again."""
    for _ in range(50):
        done = subprocess.run([sys.executable, str(REPO / "examples" / "python" / args[0]), *args[1:]],
                              env=_example_env(), capture_output=True, timeout=60)
        if b"QX_DEVICE_BUSY" not in done.stderr:
            break
        time.sleep(0.2)
    return done


def test_grab_example_writes_the_frame_as_png(camera_path, tmp_path):
    done = _run_example("grab.py", camera_path, str(tmp_path / "f"))
    assert done.returncode == 0, done.stderr.decode()
    np.testing.assert_array_equal(_read_grey_png(tmp_path / "f_z.png"), pattern()[1])
    brightness = _read_grey_png(tmp_path / "f_b.png")
    assert brightness.shape == (480, 640) and brightness[0, 0] == 0 and brightness[0, 639] == 255  # 0 to 639 stretched


def test_live_stats_example_prints_statistics(camera_path):
    done = _run_example("live_stats.py", camera_path, "4")
    assert done.returncode == 0, done.stderr.decode()
    rows = [line.split() for line in done.stdout.decode().splitlines() if line[:6].strip().replace(".", "").isdigit()]
    assert rows and all(len(r) == 8 for r in rows)
    assert int(rows[-1][2]) > 0 and rows[-1][7] == "2320"  # frames delivered; Z at the centre
