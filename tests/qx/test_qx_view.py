"""qx view in a real (headless) browser, against the emulated cameras.

Runs inside a network namespace of its own (tests/netns_run.sh). Paths come
from the environment: QX_TOOL, QX_EMULATOR, QX_CHROMIUM (default
/usr/bin/chromium) and QX_ARTIFACTS (where the screenshot is kept).

The 2D views are checked in a one-shot screenshot of a browser without WebGL
(so they are shown to need none); the 3D view, the mouse on it and a camera
lost and back are watched on a page kept open in a browser driven over the
DevTools protocol, with WebGL in software.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402

QX = os.environ.get("QX_TOOL", "qx")
EMULATOR = os.environ.get("QX_EMULATOR", "qx_emulator")
CHROMIUM = os.environ.get("QX_CHROMIUM", "/usr/bin/chromium")
ARTIFACTS = os.environ.get("QX_ARTIFACTS", "")
URL = "http://127.0.0.1:8080"
COLS, ROWS = 640, 480
TOP = 40           # the canvases start 40 px below the top of the page
Z_LEFT = 650       # the Z canvas starts 650 px from the left
CLOUD = (0, 605, 640, 480)   # the 3D view: left, top, width, height
CLOUD_BACKGROUND = (31, 36, 51)
PAGE_SIZE = (1400, 1110)
SOFTWARE_WEBGL = ("--disable-gpu", "--enable-unsafe-swiftshader")


def pattern(r, c):
    if c < 16:
        return r, r, r, r
    return c, c + 2000, (c - COLS // 2) * 14, (r - ROWS // 2) * 14


def z_colour(t):
    """The page's distance colours: blue (near) through green to red (far)."""
    t = min(1.0, max(0.0, t))
    h = (1 - t) * 240 / 60
    x = 1 - abs(h % 2 - 1)
    table = [(1, x, 0), (x, 1, 0), (0, 1, x), (0, x, 1), (0, x, 1)]
    rgb = table[int(h)] if int(h) < len(table) else (1, 0, 0)
    return tuple(round(v * 255) for v in rgb)


def read_png_rgb(path):
    """Rows of (r, g, b) of an 8-bit RGB or RGBA PNG (zlib + filters)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and colour in (2, 6)
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return rows


def lit_pixels(rows):
    """(row, column, rgb) of every pixel of the 3D view that is not background."""
    return [(r, c, p) for r, row in enumerate(rows) for c, p in enumerate(row)
            if max(abs(v - w) for v, w in zip(p, CLOUD_BACKGROUND)) > 6]


def columns_spanned(lit):
    cols = [c for _, c, _ in lit]
    return max(cols) - min(cols) + 1 if cols else 0


def get(path, timeout=10):
    with urllib.request.urlopen(URL + path, timeout=timeout) as r:
        return r.status, r.read()


class QxView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qx-view-")
        cls.emulator = subprocess.Popen([EMULATOR], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL)
        time.sleep(0.5)
        cls.view = subprocess.Popen([QX, "view", "127.0.0.2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                status = json.loads(get("/api/status?cam=0")[1])
                if status["state"] == "streaming" and status["frames"] > 0:
                    break
            except OSError:
                pass
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "browser", None):
            cls.browser.close()
        for proc in (cls.view, cls.emulator):
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)

    def chromium(self, *args, url):
        profile = tempfile.mkdtemp(dir=self.tmp)
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--window-size=1400,620", "--force-device-scale-factor=1",
               "--disable-webgl",
               "--hide-scrollbars", "--virtual-time-budget=2500", *args, url]
        # A virtual-time run now and then stalls in the browser on a loaded
        # machine: it gets two more tries, each bounded.
        for attempt in range(3):
            try:
                return subprocess.run(cmd, capture_output=True, text=True, timeout=100, cwd=self.tmp)
            except subprocess.TimeoutExpired:
                if attempt == 2:
                    raise

    def test_1_serves_loopback_only_and_raw_planes(self):
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", 8080), timeout=5).close()
        status, body = get("/api/frame?cam=0&after=0")
        self.assertEqual(status, 200)
        cols, rows = struct.unpack("<HH", body[8:12])
        self.assertEqual((cols, rows), (COLS, ROWS))
        n = cols * rows
        self.assertEqual(len(body), 16 + 8 * n)
        planes = [struct.unpack_from("<%dH" % n, body, 16 + 2 * n * k) for k in range(4)]
        for r, c in ((7, 100), (7, 3), (479, 639)):
            self.assertEqual(tuple(p[r * cols + c] for p in planes), tuple(v & 0xFFFF for v in pattern(r, c)))

    def live_page(self):
        """The page, kept open in a browser with WebGL, once it has drawn a frame."""
        cls = type(self)
        if not getattr(cls, "browser", None):
            cls.browser = Browser(CHROMIUM, tempfile.mkdtemp(dir=self.tmp), SOFTWARE_WEBGL, *PAGE_SIZE)
            cls.browser.open(URL + "/")
        drawn = cls.browser.wait_for("typeof cams !== 'undefined' && cams.length > 0 && cams[0].frame !== null", 60)
        self.assertTrue(drawn, "the page drew no frame within 60 s")
        return cls.browser

    def cloud_shot(self, name):
        path = os.path.join(self.tmp, name)
        self.browser.screenshot(path, clip=CLOUD)
        return read_png_rgb(path)

    def test_2_page_shows_the_pattern_and_the_pixel_under_the_cursor(self):
        shot = os.path.join(self.tmp, "view.png")
        result = self.chromium("--screenshot=" + shot, url=URL + "/?probe=7,100")
        self.assertTrue(os.path.exists(shot), result.stderr[-2000:])
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(shot, os.path.join(ARTIFACTS, "qx_view_without_webgl.png"))
        img = read_png_rgb(shot)
        b_lo, b_hi = 0, 639          # B: the pattern's range on the whole frame
        z_lo, z_hi = 1, 2639         # Z: measured pixels only
        for r, c in ((10, 0), (100, 20), (200, 320), (470, 639), (5, 400)):
            b, z, _, _ = pattern(r, c)
            grey = round((b - b_lo) * 255 / (b_hi - b_lo))
            got = img[TOP + r][c]
            self.assertTrue(all(abs(v - grey) <= 2 for v in got), (r, c, got, grey))
            want = z_colour((z - z_lo) / (z_hi - z_lo))
            got = img[TOP + r][Z_LEFT + c]
            self.assertTrue(all(abs(g - w) <= 3 for g, w in zip(got, want)), (r, c, got, want))
        # Row 0, columns 0-15: no measurement, neither near nor far.
        self.assertEqual(img[TOP][Z_LEFT + 5], (255, 0, 255))

        dom = self.chromium("--dump-dom", url=URL + "/?probe=7,100").stdout
        self.assertIn("row 7 col 100 B 100 Z 2100 mm  X -3.080 Y -3.262 Z 2.100 m", dom)
        self.assertIn("streaming", dom)
        self.assertIn("No 3D view: this browser offers no WebGL.", dom)

    def test_3_point_cloud_orbits_zooms_and_colours_by_distance_or_intensity(self):
        browser = self.live_page()
        x, y = CLOUD[0] + CLOUD[2] // 2, CLOUD[1] + CLOUD[3] // 2
        time.sleep(1)
        # Seen from the camera, the pattern's slanted plane fills the middle of
        # the view, coloured by distance: yellow on the near left to red on the
        # far right (Z 2016 to 2639 mm on the page's 1 to 2639 mm scale).
        front = lit_pixels(self.cloud_shot("front.png"))
        self.assertGreater(len(front), 40000)
        by_column = sorted(front, key=lambda p: p[1])
        left, right = by_column[len(by_column) // 50][2], by_column[-len(by_column) // 50][2]
        self.assertTrue(left[0] > 230 and left[1] > 200 and left[2] < 40, left)
        self.assertTrue(right[0] > 230 and right[1] < 60 and right[2] < 40, right)

        # The page for the README, the cloud turned a little.
        browser.drag((x, y), (x + 40, y + 25))
        time.sleep(0.5)
        page = os.path.join(self.tmp, "page.png")
        browser.screenshot(page)
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(page, os.path.join(ARTIFACTS, "qx_view.png"))
        browser.double_click(x, y)

        browser.evaluate("(() => { const s = document.getElementById('colour3d0'); s.value = 'b';"
                         " s.dispatchEvent(new Event('change')); })()")
        time.sleep(0.5)
        grey = lit_pixels(self.cloud_shot("intensity.png"))
        self.assertGreater(len(grey), 40000)
        self.assertTrue(all(max(p) - min(p) <= 3 for _, _, p in grey), "intensity colours are not grey")
        levels = [p[0] for _, _, p in grey]
        self.assertLess(min(levels), 60)
        self.assertGreater(max(levels), 200)

        # Dragging sideways turns the plane edge-on: it narrows; the wheel
        # brings it closer: more pixels; a double click returns to the front.
        browser.drag((x, y), (x + 140, y))
        time.sleep(0.5)
        turned = lit_pixels(self.cloud_shot("turned.png"))
        self.assertLess(columns_spanned(turned), 0.6 * columns_spanned(grey))
        browser.double_click(x, y)
        browser.mouse("mouseWheel", x, y, deltaX=0, deltaY=-300)
        time.sleep(0.5)
        closer = lit_pixels(self.cloud_shot("closer.png"))
        self.assertGreater(columns_spanned(closer), columns_spanned(grey) * 1.3)
        self.assertGreater(len(closer), len(grey) * 1.3)

        # Pixels without a measurement are left out, not drawn at the origin:
        # a window on the pattern's unmeasured corner leaves the view empty.
        def window(w):
            request = urllib.request.Request(URL + "/api/control?cam=0&window=" + w, method="POST")
            self.assertEqual(urllib.request.urlopen(request, timeout=10).status, 200)
        window("0,0,16,1")
        try:
            self.assertTrue(browser.wait_for("cams[0].frame.cols === 16 && cams[0].frame.rows === 1", 30))
            time.sleep(0.5)
            self.assertEqual(lit_pixels(self.cloud_shot("unmeasured.png")), [])
        finally:
            window("")
        self.assertTrue(browser.wait_for("cams[0].frame.cols === %d" % COLS, 30))

    def test_4_controls_and_save(self):
        status, png = get("/api/save?cam=0&fmt=png")
        self.assertEqual((status, png[:8]), (200, b"\x89PNG\r\n\x1a\n"))
        status, ply = get("/api/save?cam=0&fmt=ply")
        self.assertIn(b"element vertex %d\n" % (COLS * ROWS - 16), ply)
        request = urllib.request.Request(URL + "/api/control?cam=0&window=100,20,40,30", method="POST")
        self.assertEqual(urllib.request.urlopen(request, timeout=10).status, 200)
        deadline = time.time() + 10
        while time.time() < deadline:
            body = get("/api/frame?cam=0&after=0")[1]
            if struct.unpack("<HH", body[8:12]) == (40, 30):
                break
            time.sleep(0.1)
        self.assertEqual(struct.unpack("<HH", body[8:12]), (40, 30))
        self.assertEqual(struct.unpack_from("<H", body, 16)[0], 100)  # B at row 20, column 100
        bad = urllib.request.Request(URL + "/api/control?cam=0&fps=0", method="POST")
        with self.assertRaises(urllib.error.HTTPError):
            urllib.request.urlopen(bad, timeout=10)
        whole = urllib.request.Request(URL + "/api/control?cam=0&window=", method="POST")
        self.assertEqual(urllib.request.urlopen(whole, timeout=10).status, 200)

    def test_5_live_page_shows_the_camera_lost_and_back(self):
        browser = self.live_page()
        status = "document.getElementById('status0').textContent"
        self.assertTrue(browser.wait_for(status + ".startsWith('streaming')", 30))
        self.emulator.kill()
        self.emulator.wait(timeout=10)
        killed = time.monotonic()
        lost = browser.wait_for(status + ".startsWith('lost')", 3.0, interval=0.05)
        self.assertTrue(lost, "after %.1f s the page shows %r" % (time.monotonic() - killed, browser.evaluate(status)))

        # Back on the same addresses: the page streams again by itself, with
        # new frames drawn.
        drawn = browser.evaluate("cams[0].frameNo")
        type(self).emulator = subprocess.Popen([EMULATOR], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               stdin=subprocess.DEVNULL)
        back = browser.wait_for(status + ".startsWith('streaming') && cams[0].frameNo > %d" % drawn, 60, 0.2)
        self.assertTrue(back, browser.evaluate(status))

    def test_6_ctrl_c_ends_the_viewer(self):
        self.view.send_signal(signal.SIGINT)
        self.assertEqual(self.view.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
