// Helpers the video-source tests run inside the page: NV12 frames of known colours, screen frame buffers
// laid out as the host writes them, and pixel reads of whatever a source hands the compositor.
import * as S from '/js/sources.js';

// BT.709, full range, as the host writes the screen's frames.
function yuv([r, g, b]) {
  const [R, G, B] = [r / 255, g / 255, b / 255];
  const y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  const q = (v) => Math.max(0, Math.min(255, Math.round(v)));
  return [q(255 * y), q(128 + 255 * ((B - y) / 1.8556)), q(128 + 255 * ((R - y) / 1.5748))];
}

// An NV12 frame whose pixel (x, y) has the colour colourAt(x, y); each chroma pair comes from the top-left
// pixel of its 2 × 2 block.
function nv12(w, h, colourAt) {
  const out = new Uint8Array((w * h * 3) / 2);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) out[y * w + x] = yuv(colourAt(x, y))[0];
  for (let y = 0; y < h; y += 2)
    for (let x = 0; x < w; x += 2) {
      const [, u, v] = yuv(colourAt(x, y));
      out[w * h + (y / 2) * w + x] = u;
      out[w * h + (y / 2) * w + x + 1] = v;
    }
  return out;
}

function telaBuffer(capacity) {
  return new ArrayBuffer(64 + 2 * capacity);
}

// Writes a frame into a slot and then the header, sequence number last, as the host does.
function writeFrame(buf, { seq, slot, w, h, capacity, bytes }) {
  new Uint8Array(buf, 64 + slot * capacity, bytes.length).set(bytes);
  const u32 = new Uint32Array(buf, 0, 16);
  u32[1] = slot;
  u32[2] = w;
  u32[3] = h;
  u32[4] = capacity;
  u32[0] = seq;
}

const probe = new OffscreenCanvas(1, 1);
const probeCtx = probe.getContext('2d', { willReadFrequently: true });
// The colour at (x, y) of a canvas, video frame or video element.
function px(image, x, y) {
  probeCtx.clearRect(0, 0, 1, 1);
  probeCtx.drawImage(image, x, y, 1, 1, 0, 0, 1, 1);
  return Array.from(probeCtx.getImageData(0, 0, 1, 1).data.slice(0, 3));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

window.S = S;
window.T = { yuv, nv12, telaBuffer, writeFrame, px, sleep };
window.T_READY = true;
