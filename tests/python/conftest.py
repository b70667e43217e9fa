"""Fixtures of the Python package tests.

The tests run in a network namespace of their own (entered here, whoever
starts pytest), with the camera emulator started once for the session.
Environment: QX_LIBRARY (the library to test), QX_EMULATOR (the emulator
program); both default to the build/ folder of the repository.
QX_TEST_INSTALLED=1 tests the installed package (and the library it ships)
instead of the source tree's.
"""
from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
CLONE_NEWNET = 0x40000000


def _enter_own_network_namespace() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise RuntimeError(f"cannot enter a network namespace of its own (errno {ctypes.get_errno()}); "
                           "the Python tests need root")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo", "label", "lo:1"], check=True)


_enter_own_network_namespace()
if not os.environ.get("QX_TEST_INSTALLED"):
    # The package from the source tree, with the library of the build tree.
    os.environ.setdefault("QX_LIBRARY", str(REPO / "build" / "libqx_api.so.1"))
    sys.path.insert(0, str(REPO / "python"))

import qx  # noqa: E402  (after the namespace and the library are chosen)

ROWS, COLS = 480, 640
# Longest wait for a frame: generous, as the machine may be loaded; a frame
# that comes ends the wait at once.
WAIT = 30.0


def listening(table: str, port: int, state: str) -> bool:
    needle = f":{port:04X} 00000000:0000 {state}"
    return any(needle in line for line in Path(f"/proc/net/{table}").read_text().splitlines())


@pytest.fixture(scope="session")
def emulator(tmp_path_factory):
    """The camera emulator: fifteen cameras at 127.0.0.2, ports 1289 + 2n."""
    program = os.path.abspath(os.environ.get("QX_EMULATOR", str(REPO / "build" / "qx_emulator")))
    workdir = tmp_path_factory.mktemp("emulator")
    with open(workdir / "emulator.log", "wb") as log:
        process = subprocess.Popen([program], cwd=workdir, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not (listening("udp", 1288, "07") and listening("tcp", 1317, "0A")):
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail("the emulator did not start: " + (workdir / "emulator.log").read_text()[-2000:])
            time.sleep(0.05)
        yield process
    finally:
        process.kill()
        process.wait(timeout=10)


@pytest.fixture
def camera_path(emulator):
    """Path of a camera of its own for each test, in turn; camera 0 is left
    to the tests that open the first camera found."""
    index = 1 + camera_path.next_index % 14
    camera_path.next_index += 1
    return f"127.0.0.2:{1289 + 2 * index}"


camera_path.next_index = 0


def open_camera(path: str) -> "qx.Camera":
    """Opens a camera; a camera closed a moment ago may still report busy
    until it has noticed the close, so busy is retried for a while."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return qx.Camera(path)
        except qx.DeviceBusy:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@pytest.fixture
def camera(camera_path):
    """An open, started camera at its fastest frame rate."""
    with open_camera(camera_path) as cam:
        cam.set_frame_rate(600)
        cam.start()
        yield cam


def pattern():
    """The emulator's test image: B, Z, X, Y planes, each (480, 640) int64."""
    y, x = np.mgrid[0:ROWS, 0:COLS]
    b = np.where(x < 16, y, x)
    z = np.where(x < 16, y, x + 2000)
    xs = np.where(x < 16, y, (x - COLS // 2) * 14)
    ys = np.where(x < 16, y, (y - ROWS // 2) * 14)
    return b, z, xs, ys
