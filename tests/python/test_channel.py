"""Frames between two processes over a frame channel."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import qx
from conftest import REPO, WAIT

RECEIVER = textwrap.dedent("""
    import dataclasses, json, sys
    import numpy as np
    if not {installed}:
        sys.path.insert(0, {package!r})
    import qx
    results = []
    with qx.Channel({number}, "receive") as rx:
        first = rx.receive()
        np.save({first_path!r}, first.array)
        results.append(dataclasses.asdict(first.header))
        try:
            rx.receive(out=np.empty(first.array.nbytes - 1, np.uint8))
            results.append("accepted")
        except qx.BadParameters:
            results.append("refused")
        third = rx.receive()
        np.save({third_path!r}, third.array)
        results.append(dataclasses.asdict(third.header))
    print(json.dumps(results))
""")


def _open_sender(number, deadline):
    while True:
        try:
            return qx.Channel(number, "send")
        except qx.Timeout:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def test_frames_pass_between_two_processes(camera, tmp_path):
    camera.set_format(qx.FMT_DEFAULT | qx.FMT_INTERLEAVED, (100, 50, 64, 32))
    frames = [camera.grab(timeout=WAIT) for _ in range(3)]
    script = RECEIVER.format(installed=bool(os.environ.get("QX_TEST_INSTALLED")), package=str(REPO / "python"),
                             number=7, first_path=str(tmp_path / "first.npy"),
                             third_path=str(tmp_path / "third.npy"))
    receiver = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with _open_sender(7, time.monotonic() + 20) as tx:
            for frame in frames:
                tx.send(frame)
            out, err = receiver.communicate(timeout=60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait(timeout=10)
    assert receiver.returncode == 0, err.decode()
    first, middle, third = json.loads(out.decode().strip().splitlines()[-1])
    assert middle == "refused"  # one byte short: skipped, and the channel stays in step
    for sent, got, path in ((frames[0], first, "first.npy"), (frames[2], third, "third.npy")):
        assert got["framecounter"] == sent.header.framecounter
        assert qx.FrameHeader(**{**got, "timestamp": tuple(got["timestamp"])}) == sent.header
        np.testing.assert_array_equal(np.load(tmp_path / path), sent.array)


@pytest.mark.parametrize("number, mode, error", [
    (20, "send", qx.BadHandle),
    (-1, "receive", qx.BadHandle),
    (3, "both", ValueError),
])
def test_channel_refuses_bad_arguments(number, mode, error):
    with pytest.raises(error):
        qx.Channel(number, mode)
