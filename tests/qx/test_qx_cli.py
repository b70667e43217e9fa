"""The qx command-line tool against the emulated cameras.

Runs inside a network namespace of its own (tests/netns_run.sh): the emulator
answers on 127.0.0.2. Paths come from the environment: QX_TOOL (the qx
program), QX_EMULATOR (the emulator), QX_ARTIFACTS (a directory for output).
Files are checked with readers of this test's own (PLY, 3DD) and with the
standard library's zlib (PNG), never with the tool's writers.
"""
import array
import importlib.util
import json
import math
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

QX = os.environ.get("QX_TOOL", "qx")
HAVE_NUMPY = importlib.util.find_spec("numpy") is not None
EMULATOR = os.environ.get("QX_EMULATOR", "qx_emulator")
CAMERA = "127.0.0.2"
COLS, ROWS = 640, 480


def pattern(r, c):
    """B, Z, X, Y of the emulator's test pattern at row r, column c."""
    if c < 16:
        return r, r, r, r
    return c, c + 2000, (c - COLS // 2) * 14, (r - ROWS // 2) * 14


def run_qx(*args, timeout=60):
    # The emulator still answers "busy" for a moment after the previous run
    # closed the camera; such a run is repeated a few times.
    for _ in range(5):
        result = subprocess.run([QX, *args], capture_output=True, text=True, timeout=timeout)
        if "is busy" not in result.stderr:
            return result
        time.sleep(0.3)
    return result


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_ply(path):
    """Header lines and the float values of a binary little-endian PLY."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    values = array.array("f")
    values.frombytes(data[end:])
    if sys.byteorder != "little":
        values.byteswap()
    return header, values


def read_png_gray16(path):
    """Width, height and samples of a 16-bit greyscale PNG (zlib + filters)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = ihdr[:4]
    assert (depth, colour) == (16, 0), "16-bit greyscale"
    raw = zlib.decompress(idat)
    stride, bpp = width * 2, 2
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(struct.unpack(">%dH" % width, bytes(line)))
        prev = line
    return width, height, rows


def read_3dd(path):
    """(header fields, pixel bytes) of every record of a 3DD file."""
    records = []
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        fields = struct.unpack("<HHHHIIIIIIi3IHH", data[pos:pos + 52])
        size = fields[1] * fields[2] * fields[3]
        records.append((fields, data[pos + 52:pos + 52 + size]))
        assert len(records[-1][1]) == size, "whole record"
        pos += 52 + size
    return records


def expected_cloud():
    """x, y, z in metres (float32, every pixel in row order), intensity B and
    the mask of pixels with a measurement, from the emulator's pattern."""
    import numpy as np
    r, c = np.mgrid[0:ROWS, 0:COLS]
    left = c < 16
    x = np.where(left, r, (c - COLS // 2) * 14)
    y = np.where(left, r, (r - ROWS // 2) * 14)
    z = np.where(left, r, c + 2000)
    b = np.where(left, r, c)
    xyz = np.stack([x, y, z], axis=-1).reshape(-1, 3).astype(np.float32) / np.float32(1000)
    return xyz, b.reshape(-1).astype(np.float32), (z != 0).reshape(-1)


def read_pcd_ascii(path):
    """Header fields and the values (float32) of an ASCII PCD file."""
    import numpy as np
    with open(path) as f:
        text = f.read()
    head, body = text.split("DATA ascii\n", 1)
    header = {}
    for line in head.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition(" ")
            header[key] = value
    return header, np.array(body.split(), dtype=np.float32)


def expected_default_pixels():
    """The pattern frame as delivered in the default format (B, Z, X, Y planar)."""
    out = bytearray()
    for r in range(ROWS):
        px = [pattern(r, c) for c in range(COLS)]
        for k in range(4):
            out += struct.pack("<%dH" % COLS, *[v[k] & 0xFFFF for v in px])
    return bytes(out)


class QxTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qx-cli-")
        cls.emulator = subprocess.Popen([EMULATOR], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            if run_qx("ls", "--json").stdout.count('"serial"') == 15:
                break
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.emulator.kill()
        cls.emulator.wait(timeout=10)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_ls_json_lists_fifteen_cameras(self):
        result = run_qx("ls", "--json")
        self.assert_ok(result)
        cameras = json.loads(result.stdout)
        self.assertEqual([c["serial"] for c in cameras], ["em%d" % n for n in range(15)])
        self.assertEqual([c["port"] for c in cameras], [1289 + 2 * n for n in range(15)])
        self.assertTrue(all(c["address"] == CAMERA and c["device_type"] == 2 for c in cameras))

    def test_info_and_cmd_name_the_camera(self):
        info = run_qx("info", "em12", "--json")
        self.assert_ok(info)
        fields = json.loads(info.stdout)
        self.assertEqual((fields["unit_number"], fields["product_code"], fields["device_type"]),
                         ("em12", "emuethK41", 2))
        self.assertEqual((fields["frame_cols"], fields["frame_rows"], fields["data_format"]), (640, 480, 0x20D))
        cmd = run_qx("cmd", CAMERA + ":1313", "CMD_DE_GET_UNIT_NUMBER", "--json")
        self.assert_ok(cmd)
        answer = json.loads(cmd.stdout)
        self.assertEqual((answer["response_code"], answer["length"], answer["hex"]), (0x6001, 4, "65 6d 31 32"))
        fps = run_qx("cmd", CAMERA, "0x501b")  # window size: 160, 120
        self.assert_ok(fps)
        self.assertIn("words    160 120", fps.stdout)

    def test_grab_ply_holds_the_pattern_in_metres(self):
        out = self.path("one.ply")
        self.assert_ok(run_qx("grab", CAMERA, "-n", "1", "-o", out))
        header, values = read_ply(out)
        self.assertIn("format binary_little_endian 1.0", header)
        # Row 0, columns 0-15 have Z 0: no measurement, left out.
        expected_points = [(r, c) for r in range(ROWS) for c in range(COLS) if pattern(r, c)[1] != 0]
        self.assertIn("element vertex %d" % len(expected_points), header)
        self.assertEqual(len(expected_points), COLS * ROWS - 16)
        self.assertEqual(len(values), 4 * len(expected_points))
        for i, (r, c) in enumerate(expected_points):
            b, z, x, y = pattern(r, c)
            got = values[4 * i:4 * i + 4]
            want = (x / 1000.0, y / 1000.0, z / 1000.0, float(b))
            if any(abs(g - w) > 1e-6 for g, w in zip(got, want)):
                self.fail("point %d (row %d, col %d): %s != %s" % (i, r, c, list(got), want))

        organized = self.path("organized.ply")
        self.assert_ok(run_qx("grab", CAMERA, "-o", organized, "--organized", "--ascii"))
        with open(organized) as f:
            lines = f.read().splitlines()
        body = lines[lines.index("end_header") + 1:]
        self.assertEqual(len(body), COLS * ROWS)
        self.assertTrue(all(line.startswith("nan nan nan") for line in body[:16]))
        self.assertEqual([float(v) for v in body[COLS + 3].split()], [0.001, 0.001, 0.001, 1.0])

    @unittest.skipUnless(HAVE_NUMPY and importlib.util.find_spec("open3d"), "Open3D (or numpy) not installed")
    def test_clouds_read_by_open3d(self):
        import numpy as np
        import open3d
        xyz, b, measured = expected_cloud()
        organized_xyz = np.where(measured[:, None], xyz, np.float32("nan"))
        cases = [("o3d.ply", [], xyz[measured], b[measured]),
                 ("o3d_ascii.ply", ["--ascii"], xyz[measured], b[measured]),
                 ("o3d_organized.ply", ["--organized"], organized_xyz, b),
                 ("o3d.pcd", [], organized_xyz, b)]
        for name, flags, want_xyz, want_b in cases:
            with self.subTest(name):
                path = self.path(name)
                self.assert_ok(run_qx("grab", CAMERA, "-o", path, *flags))
                # The tensor reader keeps the intensity property; the legacy
                # one only the points.
                cloud = open3d.t.io.read_point_cloud(path)
                np.testing.assert_allclose(cloud.point.positions.numpy(), want_xyz, atol=1e-6)
                np.testing.assert_array_equal(cloud.point["intensity"].numpy().ravel(), want_b)
                legacy = open3d.io.read_point_cloud(path, remove_nan_points=False)
                self.assertEqual(len(legacy.points), len(want_xyz))

    @unittest.skipUnless(HAVE_NUMPY and shutil.which("pcl_ply2pcd") and shutil.which("pcl_convert_pcd_ascii_binary"),
                         "PCL's tools (or numpy) not installed")
    def test_clouds_read_by_pcl_tools(self):
        import numpy as np
        xyz, b, measured = expected_cloud()
        everything = np.concatenate([np.where(measured[:, None], xyz, np.float32("nan")), b[:, None]], axis=1)
        # PLY through pcl_ply2pcd, PCD through pcl_convert_pcd_ascii_binary,
        # both written by PCL as ASCII PCD and compared point by point.
        cases = [("pcl.ply", [], everything[measured], (COLS * ROWS - 16, 1)),
                 ("pcl_ascii.ply", ["--ascii"], everything[measured], (COLS * ROWS - 16, 1)),
                 ("pcl_organized.ply", ["--organized"], everything, (COLS, ROWS)),
                 ("pcl.pcd", [], everything, (COLS, ROWS)),
                 ("pcl_ascii.pcd", ["--ascii"], everything, (COLS, ROWS))]
        for name, flags, want, (width, height) in cases:
            with self.subTest(name):
                path, out = self.path(name), self.path(name + ".pcl.pcd")
                self.assert_ok(run_qx("grab", CAMERA, "-o", path, *flags))
                if name.endswith(".ply"):
                    tool = ["pcl_ply2pcd", "-format", "0", path, out]
                else:
                    tool = ["pcl_convert_pcd_ascii_binary", path, out, "0"]
                result = subprocess.run(tool, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                header, values = read_pcd_ascii(out)
                self.assertEqual((header["FIELDS"], header["WIDTH"], header["HEIGHT"], header["POINTS"]),
                                 ("x y z intensity", str(width), str(height), str(width * height)))
                np.testing.assert_allclose(values.reshape(-1, 4), want, atol=1e-6)

    def test_grab_png_decodes_to_the_plane(self):
        out = self.path("frame.png")
        self.assert_ok(run_qx("grab", CAMERA, "-n", "2", "-o", out, "--plane", "z"))
        for numbered in ("frame_0000.png", "frame_0001.png"):
            width, height, rows = read_png_gray16(self.path(numbered))
            self.assertEqual((width, height), (COLS, ROWS))
            for r in (0, 1, 7, 240, 479):
                self.assertEqual(list(rows[r]), [pattern(r, c)[1] for c in range(COLS)], "row %d" % r)
        # X is signed, stored plus 32768.
        xpng = self.path("x.png")
        self.assert_ok(run_qx("grab", CAMERA, "-o", xpng, "--plane", "x"))
        _, _, rows = read_png_gray16(xpng)
        self.assertEqual(rows[5][16], (16 - 320) * 14 + 32768)

    def test_window_and_format_reach_the_file(self):
        out = self.path("window.3dd")
        self.assert_ok(run_qx("grab", CAMERA, "-o", out, "--window", "100,20,4,3", "--format", "z,xy,interleaved"))
        (fields, pixels), = read_3dd(out)
        self.assertEqual(fields[1:4], (6, 3, 4))  # bytes per pixel, rows, cols
        self.assertEqual(fields[-1], 0x10C)
        words = struct.unpack("<36h", pixels)
        self.assertEqual(words[:3], (2100, (100 - 320) * 14, (20 - 240) * 14))

    def test_recording_converts_back_frame_by_frame(self):
        rec = self.path("rec.3dd")
        result = run_qx("record", CAMERA + ":1291", "-o", rec, "--frames", "50", "--fps", "40", timeout=120)
        self.assert_ok(result)
        # Frames the writer could not take are counted, never silently lost.
        self.assertRegex(result.stderr, r"^50 frames .*, \d+ not written \(disk behind\)")
        records = read_3dd(rec)
        self.assertEqual(len(records), 50)
        pattern_bytes = expected_default_pixels()
        counters = [fields[4] for fields, _ in records]
        self.assertEqual(counters, sorted(set(counters)))
        self.assertTrue(all(pixels == pattern_bytes for _, pixels in records))
        with open(rec + ".times") as f:
            times = f.read().splitlines()
        self.assertEqual(times[0], "# record framecounter realtime_ns monotonic_ns")
        self.assertEqual(len(times), 51)
        self.assertEqual([int(t.split()[1]) for t in times[1:]], counters)
        realtimes = [int(t.split()[2]) for t in times[1:]]
        self.assertEqual(realtimes, sorted(realtimes))
        self.assertLess(abs(realtimes[-1] / 1e9 - time.time()), 60)

        self.assert_ok(run_qx("convert", rec, "-o", self.path("back.3dd")))
        self.assertEqual(read_bytes(self.path("back.3dd")), read_bytes(rec))
        self.assert_ok(run_qx("convert", rec, "-o", self.path("each.png")))
        pngs = sorted(n for n in os.listdir(self.tmp) if n.startswith("each_"))
        self.assertEqual(pngs, ["each_%04d.png" % k for k in range(50)])
        _, _, rows = read_png_gray16(self.path("each_0049.png"))
        self.assertEqual(rows[3][100], 2100)
        self.assert_ok(run_qx("convert", rec, "--frame", "49", "-o", self.path("last.pcd")))
        with open(self.path("last.pcd"), "rb") as f:
            pcd = f.read()
        self.assertIn(b"WIDTH 640\nHEIGHT 480\n", pcd)
        self.assertEqual(len(pcd) - (pcd.index(b"DATA binary\n") + 12), COLS * ROWS * 16)

    def test_hz_reports_the_set_rate(self):
        result = run_qx("hz", CAMERA + ":1295", "-n", "25", "--fps", "10", "--json", timeout=120)
        self.assert_ok(result)
        summary = json.loads(result.stdout)
        self.assertEqual(summary["frames"], 25)
        self.assertLess(abs(summary["rate_hz"] - 10) / 10, 0.05, summary)
        self.assertLess(abs(summary["interval_ms"]["median"] - 100) / 100, 0.05, summary)
        self.assertEqual(summary["counter_gaps"], 0)

    def test_ctrl_c_ends_a_recording_with_whole_records(self):
        rec = self.path("interrupted.3dd")
        proc = subprocess.Popen([QX, "record", CAMERA + ":1297", "-o", rec], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        time.sleep(2.5)
        proc.send_signal(signal.SIGINT)
        started = time.time()
        _, err = proc.communicate(timeout=30)
        self.assertLess(time.time() - started, 3.5)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("(interrupted)", err)
        records = read_3dd(rec)
        self.assertGreater(len(records), 3)
        self.assert_ok(run_qx("convert", rec, "--frame", str(len(records) - 1), "-o", self.path("int.ply")))

    def test_record_ends_at_a_write_error_with_whole_records(self):
        rec = self.path("limited.3dd")
        # A file size limit stops the second record part-way, as a full disk would.
        limit = 52 + COLS * ROWS * 8 + 1000000

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = subprocess.run([QX, "record", CAMERA + ":1301", "-o", rec, "--frames", "20", "--fps", "40"],
                                capture_output=True, text=True, timeout=60, preexec_fn=limit_file_size)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith("qx: %s: " % rec), result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertEqual(len(read_3dd(rec)), 1)

    def test_bad_input_gives_one_line_and_exit_1(self):
        good = self.path("good.3dd")
        self.assert_ok(run_qx("grab", CAMERA, "-n", "2", "-o", good))
        data = read_bytes(good)
        with open(self.path("truncated.3dd"), "wb") as f:
            f.write(data[:len(data) - 1000])
        with open(self.path("garbage.3dd"), "wb") as f:
            f.write(bytes((i * 7919) % 251 for i in range(5000)))
        open(self.path("empty.3dd"), "wb").close()
        cases = [
            (["convert", self.path("truncated.3dd"), "-o", self.path("t.ply")], "truncated pixel data"),
            (["convert", self.path("garbage.3dd"), "-o", self.path("g.ply")], "record 0"),
            (["convert", self.path("empty.3dd"), "-o", self.path("e.ply")], "empty file"),
            (["convert", self.path("missing.3dd"), "-o", self.path("m.ply")], "No such file"),
            (["convert", good, "--frame", "2", "-o", self.path("f.ply")], "no frame 2"),
            (["grab", CAMERA + ":1400", "-o", self.path("u.ply")], "no camera answered at 127.0.0.2:1400"),
            (["grab", "10.254.254.254", "-o", self.path("u.ply")], "no camera answered at 10.254.254.254:1289"),
            (["grab", "em99", "-o", self.path("u.ply")], "no camera with serial number 'em99'"),
            (["grab", CAMERA, "-o", self.path("w.ply"), "--window", "700,0,10,10"], "lies off the 640x480 sensor"),
            (["grab", CAMERA, "-o", self.path("nodir/x.ply")], "No such file or directory"),
            (["grab", CAMERA, "-o", self.path("bz.ply"), "--format", "b,z"], "needs the Z and X/Y"),
        ]
        for args, reason in cases:
            started = time.time()
            result = run_qx(*args, timeout=60)
            with self.subTest(args=args):
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("qx: "), lines[0])
                self.assertIn(reason, lines[0])
                self.assertLess(time.time() - started, 20)

    def test_upload_names_the_file_and_the_cause(self):
        config = self.path("config.bin")
        with open(config, "wb") as f:
            f.write(bytes(range(256)) * 4)
        lookup = self.path("lookup")
        os.makedirs(lookup, exist_ok=True)
        with open(os.path.join(lookup, "unit7_lookup_spt.csv"), "w") as f:
            f.write(",".join(str(v) for v in range(1000)) + "\n")
        result = run_qx("upload", CAMERA + ":1299", "--config", config, "--lookup", lookup, timeout=120)
        self.assert_ok(result)
        self.assertIn("uploaded to 127.0.0.2:1299", result.stderr)
        with open(self.path("big.bin"), "wb") as f:
            f.write(b"x" * 2049)
        os.makedirs(self.path("nolookup"), exist_ok=True)
        cases = [
            (["--config", self.path("none.bin")], "configuration file %s: No such file" % self.path("none.bin")),
            (["--config", self.path("big.bin")], "2049 bytes, at most 2048"),
            (["--config", config, "--calib", self.path("nocal.bin")], "calibration file %s" % self.path("nocal.bin")),
            (["--config", config, "--calib", config], "not a readable calibration file"),
            (["--config", config, "--lookup", self.path("nolookup")], "no file ending in _lookup_spt.csv"),
        ]
        for args, reason in cases:
            result = run_qx("upload", CAMERA + ":1299", *args, timeout=120)
            with self.subTest(args=args):
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)

    def test_usage_errors_exit_2(self):
        for args in (["grab"], ["grab", CAMERA, "-o", "x.jpg"], ["grab", CAMERA, "-o", "x.ply", "--window", "1,2"],
                     ["grab", CAMERA, "-o", "x.ply", "--format", "q"], ["record", CAMERA, "-o", "x.ply"],
                     ["cmd", CAMERA, "NOT_A_COMMAND"], ["frobnicate"], []):
            with self.subTest(args=args):
                self.assertEqual(run_qx(*args).returncode, 2)
        self.assertEqual(run_qx("grab", "--help").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
