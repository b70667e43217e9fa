// view_cloud.h - the 3D point-cloud view of `qx view` (plain WebGL 1, no
// library): the page loads it from "/cloud.js".
#ifndef QX_TOOL_VIEW_CLOUD_H
#define QX_TOOL_VIEW_CLOUD_H

namespace qx {

// The result is a string literal: it lives as long as the program and must not be freed. The page
// has to load it before its own script, which uses the Cloud class. There, update uploads a frame,
// fits the view when the image size is new, and renders. Mouse events change yaw, pitch or
// distance and go through requestRender, which merges them into one draw per animation frame.
// After a restored WebGL context, setUp rebuilds the program and buffer, and the last frame is
// uploaded again.
inline const char* ViewCloudScript()
{
    // The upload skips the 16-byte header and takes 8 bytes per pixel: four planes of 2n bytes in
    // the order B, Z, X, Y, as poll in the page reads them. At 640x480, n is 307200 and the planes
    // start at 0, 614400, 1228800 and 1843200. fit places the eye at radius / sin(22.5 degrees),
    // about 2.61 radii away, so the bounding sphere fills the 45 degree view. Pitch stops at 1.5,
    // short of a right angle (1.571), where lookAt would lose its sideways axis. The shader puts
    // pixels with Z 0 outside the clip volume.
    return R"QXCLOUD("use strict";
// A frame's B, Z, X and Y planes go to the GPU exactly as they came from the
// server, in one buffer upload per drawn frame; the vertex shader places and
// colours each point and leaves out the pixels without a measurement (Z 0).
// World axes: X right, Y up (the camera's Y grows downwards), Z towards the
// viewer (the camera looks away from it).
const CLOUD_VS = `
attribute float aB;
attribute float aZ;
attribute float aX;
attribute float aY;
uniform mat4 uMatrix;
uniform vec2 uRange;
uniform float uByIntensity;
varying vec3 vColour;
vec3 distanceColour(float t) {
  float h = (1.0 - t) * 4.0, x = 1.0 - abs(mod(h, 2.0) - 1.0);
  if (h < 1.0) return vec3(1.0, x, 0.0);
  if (h < 2.0) return vec3(x, 1.0, 0.0);
  if (h < 3.0) return vec3(0.0, 1.0, x);
  return vec3(0.0, x, 1.0);
}
void main() {
  if (aZ == 0.0) { gl_Position = vec4(0.0, 0.0, 2.0, 1.0); gl_PointSize = 1.0; vColour = vec3(0.0); return; }
  gl_Position = uMatrix * vec4(aX, -aY, -aZ, 1.0);
  gl_PointSize = 2.0;
  float t = clamp((mix(aZ, aB, uByIntensity) - uRange.x) / max(1.0, uRange.y - uRange.x), 0.0, 1.0);
  vColour = uByIntensity > 0.5 ? vec3(t) : distanceColour(t);
}`;
const CLOUD_FS = `
precision mediump float;
varying vec3 vColour;
void main() { gl_FragColor = vec4(vColour, 1.0); }`;
const CLOUD_BACKGROUND = [0.12, 0.14, 0.20];
const CLOUD_FOV = Math.PI / 4;

// 4x4 matrices, column-major as WebGL takes them.
function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2), d = near - far;
  return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / d, -1, 0, 0, 2 * far * near / d, 0];
}
function lookAt(eye, target) {
  const sub = (a, b) => a.map((v, i) => v - b[i]);
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const unit = (a) => { const l = Math.hypot(...a) || 1; return a.map(v => v / l); };
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const z = unit(sub(eye, target)), x = unit(cross([0, 1, 0], z)), y = cross(z, x);
  return [x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0, -dot(x, eye), -dot(y, eye), -dot(z, eye), 1];
}
function multiply(a, b) {
  const m = new Array(16).fill(0);
  for (let c = 0; c < 4; c++)
    for (let r = 0; r < 4; r++)
      for (let k = 0; k < 4; k++) m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
  return m;
}

class Cloud {
  // Null when the browser has no WebGL: the caller shows a note instead.
  static create(canvas) {
    const gl = canvas.getContext("webgl", {antialias: false});
    return gl ? new Cloud(canvas, gl) : null;
  }
  constructor(canvas, gl) {
    this.canvas = canvas; this.gl = gl; this.count = 0; this.byIntensity = false;
    this.ranges = {b: [0, 1], z: [0, 1]}; this.size = ""; this.frame = null;
    this.view = {target: [0, 0, 0], radius: 1, dist: 1, yaw: 0, pitch: 0};
    this.setUp();
    // A lost context (driver reset) comes back empty: build it again.
    canvas.addEventListener("webglcontextlost", (e) => e.preventDefault());
    canvas.addEventListener("webglcontextrestored", () => { this.setUp(); if (this.frame) this.update(this.frame, this.ranges); });
    this.listen();
  }
  setUp() {
    const gl = this.gl, program = gl.createProgram();
    for (const [type, text] of [[gl.VERTEX_SHADER, CLOUD_VS], [gl.FRAGMENT_SHADER, CLOUD_FS]]) {
      const s = gl.createShader(type);
      gl.shaderSource(s, text); gl.compileShader(s); gl.attachShader(program, s);
    }
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error("3D view: " + gl.getProgramInfoLog(program));
    this.program = program; this.buffer = gl.createBuffer(); this.count = 0;
    this.attrib = {}; this.uniform = {};
    for (const a of ["aB", "aZ", "aX", "aY"]) this.attrib[a] = gl.getAttribLocation(program, a);
    for (const u of ["uMatrix", "uRange", "uByIntensity"]) this.uniform[u] = gl.getUniformLocation(program, u);
  }
  listen() {
    const c = this.canvas;
    c.addEventListener("pointerdown", (e) => { this.drag = [e.clientX, e.clientY]; c.setPointerCapture(e.pointerId); });
    c.addEventListener("pointerup", () => { this.drag = null; });
    c.addEventListener("pointermove", (e) => {
      if (!this.drag || !(e.buttons & 1)) return;
      const v = this.view;
      v.yaw -= (e.clientX - this.drag[0]) * 0.01;
      v.pitch = Math.max(-1.5, Math.min(1.5, v.pitch + (e.clientY - this.drag[1]) * 0.01));
      this.drag = [e.clientX, e.clientY];
      this.requestRender();
    });
    c.addEventListener("wheel", (e) => {
      e.preventDefault();
      const v = this.view;
      v.dist = Math.max(v.radius * 0.05, Math.min(v.radius * 50, v.dist * Math.exp(e.deltaY * 0.002)));
      this.requestRender();
    }, {passive: false});
    c.addEventListener("dblclick", () => { if (this.frame) { this.fit(this.frame); this.requestRender(); } });
  }
  setColourBy(intensity) { this.byIntensity = intensity; this.requestRender(); }
  // f: {buf, cols, rows, b, z, x, y} as the page decoded it; ranges: {b, z}
  // as [low, high] the way the 2D views show them.
  update(f, ranges) {
    const gl = this.gl, n = f.cols * f.rows;
    this.frame = f; this.ranges = ranges;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Uint8Array(f.buf, 16, 8 * n), gl.STREAM_DRAW);
    const layout = [["aB", gl.UNSIGNED_SHORT], ["aZ", gl.UNSIGNED_SHORT], ["aX", gl.SHORT], ["aY", gl.SHORT]];
    layout.forEach(([a, type], k) => {
      gl.enableVertexAttribArray(this.attrib[a]);
      gl.vertexAttribPointer(this.attrib[a], 1, type, false, 0, 2 * n * k);
    });
    this.count = n;
    // A new size (first frame, other window) gets the view fitted to it;
    // otherwise the user's view stays.
    const size = f.cols + "x" + f.rows;
    if (size !== this.size) { this.size = size; this.fit(f); }
    this.render();
  }
  // Looks at the measured points from the camera's side, all in sight.
  fit(f) {
    const lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
    for (let i = 0; i < f.z.length; i++) {
      if (f.z[i] === 0) continue;
      const p = [f.x[i], -f.y[i], -f.z[i]];
      for (let k = 0; k < 3; k++) { if (p[k] < lo[k]) lo[k] = p[k]; if (p[k] > hi[k]) hi[k] = p[k]; }
    }
    const v = this.view;
    if (lo[0] > hi[0]) { v.target = [0, 0, 0]; v.radius = 1000; }
    else { v.target = lo.map((l, k) => (l + hi[k]) / 2); v.radius = Math.max(1, Math.hypot(...hi.map((h, k) => h - lo[k])) / 2); }
    v.dist = v.radius / Math.sin(CLOUD_FOV / 2);
    v.yaw = 0; v.pitch = 0;
  }
  requestRender() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => { this.pending = false; this.render(); });
  }
  render() {
    const gl = this.gl, v = this.view, c = this.canvas;
    gl.viewport(0, 0, c.width, c.height);
    gl.clearColor(...CLOUD_BACKGROUND, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!this.count) return;
    const eye = [v.target[0] + v.dist * Math.sin(v.yaw) * Math.cos(v.pitch),
                 v.target[1] + v.dist * Math.sin(v.pitch),
                 v.target[2] + v.dist * Math.cos(v.yaw) * Math.cos(v.pitch)];
    const near = Math.max(v.dist - 2 * v.radius, v.dist / 100), far = v.dist + 2 * v.radius;
    const matrix = multiply(perspective(CLOUD_FOV, c.width / c.height, near, far), lookAt(eye, v.target));
    gl.enable(gl.DEPTH_TEST);
    gl.useProgram(this.program);
    gl.uniformMatrix4fv(this.uniform.uMatrix, false, matrix);
    gl.uniform2fv(this.uniform.uRange, this.byIntensity ? this.ranges.b : this.ranges.z);
    gl.uniform1f(this.uniform.uByIntensity, this.byIntensity ? 1 : 0);
    gl.drawArrays(gl.POINTS, 0, this.count);
  }
}
)QXCLOUD";
}

}  // namespace qx

#endif  // QX_TOOL_VIEW_CLOUD_H
