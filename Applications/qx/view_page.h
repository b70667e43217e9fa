// view_page.h - the page `qx view` serves: per camera the B image in grey
// and the Z image colour-mapped (scale bar in mm), drawn on canvases from raw
// 16-bit planes; the pixel under the cursor; a status line; controls; the 3D
// point cloud (view_cloud.h) where the browser has WebGL.
#ifndef QX_TOOL_VIEW_PAGE_H
#define QX_TOOL_VIEW_PAGE_H

namespace qx {

inline const char* ViewPage()
{
    // poll expects little-endian fields: a 64-bit frame number at byte 0, columns at 8, rows at
    // 10, then the B, Z, X and Y planes from byte 16; the server must keep to this. A typed Z
    // range such as 500-2000 counts when it gives two numbers with the second larger; otherwise
    // the measured range is used, without zeros. The same range serves image, scale bar and cloud.
    // With 1000 to 3000 mm, Z 1500 gives 500 * 1023 / 2000 = 255.75, so table entry 256; values
    // outside the range take the end colours.
    return R"QXPAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>qx view</title>
<style>
body { margin: 0; font: 13px monospace; background: #fff; color: #000; }
.cam { position: relative; height: 1100px; }
.title { position: absolute; left: 0; top: 0; height: 20px; }
.status { position: absolute; left: 0; top: 20px; height: 20px; white-space: pre; }
canvas.img { position: absolute; top: 40px; image-rendering: pixelated; }
canvas.bar { position: absolute; top: 40px; }
.probe { position: absolute; left: 0; top: 525px; white-space: pre; }
.controls { position: absolute; left: 0; top: 550px; }
.nodata { display: inline-block; width: 10px; height: 10px; background: #ff00ff; }
.head3d { position: absolute; left: 0; top: 580px; }
canvas.cloud { position: absolute; left: 0; top: 605px; touch-action: none; cursor: move; }
.note3d { position: absolute; left: 0; top: 605px; width: 640px; }
</style></head>
<body><div id="cams"></div>
<script src="/cloud.js"></script>
<script>
"use strict";
const NODATA = [255, 0, 255];
// Distance colours: blue (near) through green to red (far).
function zColour(t) {
  t = Math.min(1, Math.max(0, t));
  const h = (1 - t) * 240 / 60, x = 1 - Math.abs(h % 2 - 1);
  const i = Math.floor(h);
  const rgb = [[1, x, 0], [x, 1, 0], [0, 1, x], [0, x, 1], [0, x, 1]][i] || [1, 0, 0];
  return rgb.map(v => Math.round(v * 255));
}
// Pixels are written as 32-bit words (RGBA bytes in little-endian order), the
// distance colours looked up in a table: a frame costs one pass per image.
const rgbaWord = (r, g, b) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
const NODATA_WORD = rgbaWord(...NODATA);
const Z_STEPS = 1024;
const Z_WORDS = Uint32Array.from({length: Z_STEPS}, (_, k) => rgbaWord(...zColour(k / (Z_STEPS - 1))));
function planeRange(plane, skipZero) {
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < plane.length; i++) {
    const v = plane[i];
    if (skipZero && v === 0) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return lo <= hi ? [lo, hi] : [0, 1];
}
function fillGrey(words, plane, lo, hi) {
  const scale = 255 / Math.max(1, hi - lo);
  for (let i = 0; i < plane.length; i++) { const g = Math.round((plane[i] - lo) * scale); words[i] = rgbaWord(g, g, g); }
}
function fillDistance(words, plane, lo, hi) {
  const scale = (Z_STEPS - 1) / Math.max(1, hi - lo);
  for (let i = 0; i < plane.length; i++) {
    const z = plane[i];
    words[i] = z === 0 ? NODATA_WORD : Z_WORDS[Math.min(Z_STEPS - 1, Math.max(0, Math.round((z - lo) * scale)))];
  }
}
class CamView {
  constructor(index, info) {
    this.index = index; this.frameNo = 0; this.frame = null;
    const div = document.createElement("div"); div.className = "cam"; div.id = "cam" + index;
    div.innerHTML = `<div class="title">${info.device}</div><div class="status" id="status${index}">connecting</div>
      <canvas class="img" id="b${index}" style="left:0"></canvas><canvas class="img" id="z${index}" style="left:650px"></canvas>
      <canvas class="bar" id="bar${index}" width="60" height="480" style="left:1300px"></canvas>
      <div class="probe" id="probe${index}">row - col - B - Z - mm  X - Y - Z - m</div>
      <div class="controls">
        <button id="start${index}">start</button> <button id="stop${index}">stop</button>
        fps <input id="fps${index}" size="4"> <button id="setfps${index}">set</button>
        window x,y,w,h <input id="win${index}" size="16"> <button id="setwin${index}">set</button>
        Z range mm <input id="zr${index}" size="12" placeholder="auto"> <span class="nodata"></span> no measurement
        <button id="saveply${index}">save PLY</button> <button id="savepng${index}">save PNG</button>
      </div>
      <div class="head3d">3D colour by <select id="colour3d${index}"><option value="z">distance</option>
        <option value="b">intensity</option></select>  drag: rotate  wheel: zoom  double-click: camera's view</div>
      <canvas class="cloud" id="cloud${index}" width="640" height="480"></canvas>`;
    document.getElementById("cams").appendChild(div);
    const ctl = (q) => fetch(`/api/control?cam=${index}&${q}`, {method: "POST"});
    this.el = (id) => document.getElementById(id + index);
    this.el("start").onclick = () => ctl("run=1");
    this.el("stop").onclick = () => ctl("run=0");
    this.el("setfps").onclick = () => ctl("fps=" + encodeURIComponent(this.el("fps").value));
    this.el("setwin").onclick = () => ctl("window=" + encodeURIComponent(this.el("win").value));
    this.el("saveply").onclick = () => { location.href = `/api/save?cam=${index}&fmt=ply`; };
    this.el("savepng").onclick = () => { location.href = `/api/save?cam=${index}&fmt=png`; };
    this.cloud = null;
    try { this.cloud = Cloud.create(this.el("cloud")); } catch (e) { console.error(e); }
    if (this.cloud)
      this.el("colour3d").onchange = () => this.cloud.setColourBy(this.el("colour3d").value === "b");
    else {
      // The 2D views need no WebGL; say why the 3D view is missing.
      const note = document.createElement("div");
      note.className = "note3d"; note.id = "note3d" + index;
      note.textContent = "No 3D view: this browser offers no WebGL.";
      this.el("cloud").replaceWith(note);
    }
    for (const id of ["b", "z"])
      this.el(id).addEventListener("mousemove", (e) => this.probe(Math.floor(e.offsetY), Math.floor(e.offsetX)));
  }
  async poll() {
    const r = await fetch(`/api/frame?cam=${this.index}&after=${this.frameNo}`);
    if (r.status !== 200) return;
    const buf = await r.arrayBuffer();
    const head = new DataView(buf, 0, 16);
    this.frameNo = Number(head.getBigUint64(0, true));
    const cols = head.getUint16(8, true), rows = head.getUint16(10, true), n = cols * rows;
    this.frame = { buf, cols, rows, b: new Uint16Array(buf, 16, n), z: new Uint16Array(buf, 16 + 2 * n, n),
                   x: new Int16Array(buf, 16 + 4 * n, n), y: new Int16Array(buf, 16 + 6 * n, n) };
    this.draw();
  }
  draw() {
    const f = this.frame;
    const [blo, bhi] = planeRange(f.b, false);
    let [zlo, zhi] = planeRange(f.z, true);
    const set = this.el("zr").value.split(/[ ,-]+/).map(Number);
    if (set.length === 2 && set[1] > set[0]) [zlo, zhi] = set;
    for (const [id, fill] of [["b", (w) => fillGrey(w, f.b, blo, bhi)], ["z", (w) => fillDistance(w, f.z, zlo, zhi)]]) {
      const cv = this.el(id);
      if (cv.width !== f.cols || cv.height !== f.rows) { cv.width = f.cols; cv.height = f.rows; }
      const ctx = cv.getContext("2d"), img = ctx.createImageData(f.cols, f.rows), words = new Uint32Array(img.data.buffer);
      fill(words);
      ctx.putImageData(img, 0, 0);
    }
    if (this.barRange !== zlo + "-" + zhi) {
      this.barRange = zlo + "-" + zhi;
      const bar = this.el("bar").getContext("2d");
      bar.clearRect(0, 0, 60, 480);
      for (let y = 0; y < 440; y++) { const c = zColour(1 - y / 439); bar.fillStyle = `rgb(${c})`; bar.fillRect(0, y + 20, 16, 1); }
      bar.fillStyle = "#000"; bar.fillText(zhi + " mm", 18, 26); bar.fillText(zlo + " mm", 18, 460);
    }
    if (this.cloud) this.cloud.update(f, {b: [blo, bhi], z: [zlo, zhi]});
  }
  probe(row, col) {
    const f = this.frame;
    if (!f || row < 0 || col < 0 || row >= f.rows || col >= f.cols) return;
    const i = row * f.cols + col, z = f.z[i];
    this.el("probe").textContent = z === 0
      ? `row ${row} col ${col} B ${f.b[i]} Z none  (no measurement)`
      : `row ${row} col ${col} B ${f.b[i]} Z ${z} mm  X ${(f.x[i] / 1000).toFixed(3)} Y ${(f.y[i] / 1000).toFixed(3)} Z ${(z / 1000).toFixed(3)} m`;
  }
  async status() {
    const s = await (await fetch(`/api/status?cam=${this.index}`)).json();
    this.el("status").textContent = `${s.state}  frame ${s.framecounter}  ${s.rate.toFixed(1)} fps  dropped ${s.dropped}  resyncs ${s.resyncs}  counter gaps ${s.counter_gaps}` + (s.state === "lost" ? "  (" + s.message + ")" : "");
  }
}
async function main() {
  const cams = (await (await fetch("/api/cameras")).json()).map((c, i) => new CamView(i, c));
  window.cams = cams;  // for a look from the browser's console
  const q = new URLSearchParams(location.search).get("probe");
  // Newest frame only, at most at the display's rate.
  const loop = async () => {
    for (const c of cams) { try { await c.poll(); } catch (e) {} }
    if (q && cams.length && cams[0].frame) {
      // A simulated cursor over the B image (for checks without a mouse).
      const [r, c] = q.split(",").map(Number), rect = cams[0].el("b").getBoundingClientRect();
      cams[0].el("b").dispatchEvent(new MouseEvent("mousemove", {clientX: rect.left + c, clientY: rect.top + r}));
    }
    requestAnimationFrame(loop);
  };
  setInterval(() => cams.forEach(c => c.status().catch(() => {})), 250);
  cams.forEach(c => c.status().catch(() => {}));
  loop();
}
main();
</script></body></html>
)QXPAGE";
}

}  // namespace qx

#endif  // QX_TOOL_VIEW_PAGE_H
