"""Cameras through the qx package against the emulator."""
from __future__ import annotations

import gc
import subprocess
import socket
import threading
import time

import numpy as np
import pytest

import qx
from conftest import COLS, ROWS, WAIT, listening, open_camera, pattern


def test_enumerate_finds_the_fifteen_cameras(emulator):
    cameras = qx.enumerate(timeout=1.0)
    assert sorted(c.serial for c in cameras) == sorted(f"em{n}" for n in range(15))
    assert sorted(c.port for c in cameras) == [1289 + 2 * n for n in range(15)]
    assert {c.address for c in cameras} == {"127.0.0.2"}
    assert all(c.path == f"{c.address}:{c.port}" and c.name == c.address for c in cameras)


def test_camera_by_index_and_its_identity(emulator):
    with qx.Camera(0) as cam:
        info = cam.info
        assert info.serial.startswith("em")
        assert info.product_code == "emuethK41"
        assert info.de_version == "Emulated eth camera DE 1.0"
        assert info.sensor_size == (120, 160)
        assert info.library_version.startswith("qx_api v4.1.2")
        code, reply = cam.ioctl(0x5003)  # frame rate
        assert code == 0x6001 and len(reply) == 2


def _window(plane, window):
    """``plane`` cut to window (x, y, w, h), zeros outside the frame."""
    x, y, w, h = window
    out = np.zeros((h, w), dtype=plane.dtype)
    rows = slice(max(y, 0), min(y + h, ROWS))
    cols = slice(max(x, 0), min(x + w, COLS))
    out[rows.start - y:rows.stop - y, cols.start - x:cols.stop - x] = plane[rows, cols]
    return out


@pytest.mark.parametrize("flags, window", [
    (qx.FMT_DEFAULT, None),
    (qx.FMT_DEFAULT | qx.FMT_INTERLEAVED, None),
    (qx.FMT_B | qx.FMT_Z | qx.FMT_XY | qx.FMT_RZ, (600, 470, 64, 16)),  # beyond the frame: zeros
    (qx.FMT_Z | qx.FMT_XY | qx.FMT_RZ | qx.FMT_INTERLEAVED | qx.FMT_NEGATE_Y, (-5, -3, 40, 20)),
], ids=["planar", "interleaved", "planar-window-rz", "interleaved-window-negated"])
def test_views_equal_the_emulator_pattern(camera, flags, window):
    camera.set_format(flags, window)
    frame = camera.grab(timeout=WAIT)
    b, z, x, y = pattern()
    if flags & qx.FMT_NEGATE_Y:
        y = -y
    raw_y = pattern()[3].astype(float)
    rz = np.trunc(np.sqrt(raw_y ** 2 + z.astype(float) ** 2 + x.astype(float) ** 2))  # before negation
    expected = {"b": b, "z": z, "x": x, "y": y, "rz": rz.astype(np.int64) & 0xFFFF}
    rows, cols = (window[3], window[2]) if window else (ROWS, COLS)
    assert frame.shape == (rows, cols) and frame.header.format == flags
    assert frame.array.shape == (rows, cols * qx.bytes_per_pixel(flags))
    for name in frame.components:
        view = frame.component(name)
        assert view.shape == (rows, cols)
        assert np.shares_memory(view, frame.array)
        want = expected[name] if window is None else _window(expected[name], window)
        np.testing.assert_array_equal(view, want.astype(view.dtype), err_msg=name)
    assert frame.z.dtype == np.uint16 and (not flags & qx.FMT_XY or frame.y.dtype == np.int16)


def test_points_are_the_pattern_in_metres_without_empty_pixels(camera):
    frame = camera.grab(timeout=WAIT)
    points = frame.points()
    b, z, x, y = pattern()
    measured = z != 0  # row 0, columns 0 to 15, has distance 0
    assert points.dtype == np.float32 and points.shape == (ROWS * COLS - 16, 3)
    want = np.stack([x[measured], y[measured], z[measured]], axis=1) / 1000.0
    np.testing.assert_allclose(points, want, rtol=1e-6)


def test_scaled_distances_come_back_in_metres(camera):
    camera.set_format(qx.FMT_Z | qx.FMT_XY | qx.FMT_SCALE_Z)
    frame = camera.grab(timeout=WAIT)
    assert frame.z[100, 100] == 2100 * 65535 // 5000
    np.testing.assert_allclose(frame.points()[:, 2].max(), 2.639, atol=1e-3)


def test_frames_outlive_the_camera(camera_path):
    with open_camera(camera_path) as cam:
        cam.start()
        frames = [cam.grab(timeout=WAIT) for _ in range(2)]
        z_view = frames[0].z
    del cam
    gc.collect()
    noise = [np.full(ROWS * COLS * 8, 0x5A, np.uint8) for _ in range(4)]  # reuse of freed memory
    b, z, x, y = pattern()
    np.testing.assert_array_equal(z_view, z)
    np.testing.assert_array_equal(frames[1].y, y)
    assert frames[1].header.framecounter > frames[0].header.framecounter
    del noise


def test_out_array_is_written_in_place(camera):
    camera.grab(timeout=WAIT)  # the camera learns the frame size
    out = np.empty(camera.frame_shape, np.uint8)
    frame = camera.grab(timeout=WAIT, out=out)
    assert frame.array is out
    np.testing.assert_array_equal(frame.b, pattern()[0])


@pytest.mark.parametrize("make_out", [
    lambda shape: np.zeros(shape, np.uint16),                        # dtype
    lambda shape: np.zeros((shape[0], shape[1] * 2), np.uint8)[:, ::2],  # not contiguous
    lambda shape: np.zeros((shape[1], shape[0]), np.uint8),          # shape
    lambda shape: np.zeros(shape[0] * shape[1] - 1, np.uint8),       # one byte short
    lambda shape: _read_only(np.zeros(shape, np.uint8)),             # read-only
    lambda shape: bytearray(shape[0] * shape[1]),                    # not an array
], ids=["dtype", "strided", "shape", "short", "read-only", "bytearray"])
def test_wrong_out_is_refused_before_anything_is_written(camera, make_out):
    camera.set_format(qx.FMT_DEFAULT, (0, 0, 32, 8))
    out = make_out(camera.frame_shape)
    before = bytes(memoryview(out).cast("B")) if isinstance(out, bytearray) else out.copy()
    with pytest.raises(ValueError):
        camera.grab(timeout=WAIT, out=out)
    if isinstance(out, bytearray):
        assert bytes(out) == before
    else:
        np.testing.assert_array_equal(out, before)


def _read_only(array):
    array.flags.writeable = False
    return array


class _SilentCamera:
    """A command port that accepts connections and never answers."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        return f"127.0.0.1:{self.sock.getsockname()[1]}"

    def __exit__(self, *exc):
        self.sock.close()


@pytest.mark.parametrize("kind", ["refused", "silent"])
def test_unreachable_camera_raises_within_its_limit(kind):
    start = time.monotonic()
    with pytest.raises(qx.DeviceNotFound) as caught:
        if kind == "refused":
            qx.Camera("127.0.0.1:1")
        else:
            with _SilentCamera() as path:
                qx.Camera(path)
    assert time.monotonic() - start < 15  # the status word is due within 2 s
    assert caught.value.call == "QX_Open" and caught.value.code == 0x1005
    assert "QX_DEVICE_NOT_FOUND" in str(caught.value)
    assert isinstance(caught.value, ConnectionError)


def test_errors_name_the_call_and_code(camera_path):
    with open_camera(camera_path) as cam:
        with pytest.raises(qx.StreamNotRunning, match=r"QX_GetFrameTimeout failed: QX_STREAM_NOT_RUNNING \(0x1009\)"):
            cam.grab(timeout=1)
        with pytest.raises(qx.BadParameters):
            cam.set_format(0)  # no component
        assert cam.format == qx.FMT_DEFAULT
    with pytest.raises(ValueError):
        cam.grab()
    cam.close()  # closing twice does nothing


def test_a_grab_releases_the_gil(camera):
    camera.set_frame_rate(1)
    progress = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 1000 == 0:
                progress.append(time.monotonic())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        # Frames already on their way come at once; at one frame a second a
        # later grab waits long.
        for _ in range(20):
            start = time.monotonic()
            camera.grab(timeout=WAIT)
            end = time.monotonic()
            if end - start > 0.3:
                break
    finally:
        stop.set()
        counter.join(timeout=10)
    assert end - start > 0.3
    # The other thread kept counting through the wait, not only in the
    # moments before the call began.
    middle = [t for t in progress if start + 0.25 * (end - start) < t < end - 0.25 * (end - start)]
    assert middle, f"the other thread made no progress while grab waited {end - start:.2f} s"


def test_iteration_yields_consecutive_frames(camera):
    counters = [frame.header.framecounter for frame in camera.frames(5, timeout=WAIT)]
    assert counters == sorted(counters) and len(set(counters)) == 5


def test_log_callback_receives_library_messages(camera_path):
    lines = []
    qx.set_logging(qx.LOG_ERROR | qx.LOG_INFO, stdout=False, callback=lambda meta, msg: lines.append((meta, msg)))
    try:
        with open_camera(camera_path):
            pass
    finally:
        qx.reset_logging()
    assert any("QX_API Open: Device Opened" in msg for _, msg in lines)
    assert all(meta[0] in "EWIT" and msg.endswith("\n") for meta, msg in lines)


def test_stream_statistics_count_the_frames(camera):
    frames = [camera.grab(timeout=WAIT) for _ in range(5)]
    stats = camera.stats()
    assert stats.connection_state == qx.StreamStats.CONNECTED and stats.streaming
    assert stats.frames_delivered >= 5 and stats.frames_completed >= 5
    assert stats.bytes_received >= 5 * ROWS * COLS * 8
    assert all(f.receive_time_ns <= stats.last_frame_time_ns for f in frames)
    assert frames[-1].receive_time_ns <= time.monotonic_ns()


@pytest.fixture
def disconnecting_camera(emulator, tmp_path):
    """A camera of a second emulator that closes its connections after every 5 frames."""
    program = emulator.args[0]
    with open(tmp_path / "emulator.log", "wb") as log:
        process = subprocess.Popen([program, "--cameras", "1", "--base-port", "1401", "--fault", "disconnect=5"],
                                   cwd=tmp_path, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not listening("tcp", 1401, "0A"):
            assert process.poll() is None and time.monotonic() < deadline, (tmp_path / "emulator.log").read_text()
            time.sleep(0.05)
        yield "127.0.0.2:1401"
    finally:
        process.kill()
        process.wait(timeout=10)


def test_grab_waits_through_a_reconnection(disconnecting_camera):
    with open_camera(disconnecting_camera) as cam:
        cam.set_frame_rate(50)
        try:
            cam.set_reconnect(0.2)
        except qx.NotSupported:
            pytest.skip("this library does not reconnect")
        cam.start()
        counters = [cam.grab(timeout=WAIT).header.framecounter for _ in range(12)]
        stats = cam.stats()
    assert counters == sorted(counters)
    assert stats.reconnects >= 1
