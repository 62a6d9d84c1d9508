// The page's video sources, run in the machine's Chromium: the NV12 converter, the native screen feed over a
// screen frame buffer, track reading from Chromium's fake camera, rotation and the device list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from '../support/page-server.js';
import { launchBrowser } from '../support/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let page;
const errors = [];

before(async () => {
  server = await startPageServer({ extra: { '/__prova/': path.join(here, 'harness') } });
  browser = await launchBrowser({
    width: 800,
    height: 600,
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
  page = browser.page;
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${server.url}/__prova/harness.html`);
  await page.waitForFunction(() => window.T_READY === true);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Each test starts from a fresh document, so that stubs and sources never leak between tests.
async function fresh() {
  await page.reload();
  await page.waitForFunction(() => window.T_READY === true);
}

const near = (got, want, tol, what) =>
  assert.ok(
    got.every((v, i) => Math.abs(v - want[i]) <= tol),
    `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)} ±${tol}`,
  );

// Native frames here go through the engine's own NV12 drawing (its WebGL is only software), exact to a level
// or two for the host's full-range frames.
const NATIVE_TOL = 3;

const QUADRANTS = [
  [200, 30, 60],
  [20, 180, 90],
  [40, 60, 220],
  [250, 250, 250],
];

test('NV12NaPlaca turns studio-range BT.709 frames back into their colours', async () => {
  await fresh();
  const r = await page.evaluate((quadrants) => {
    const { nv12, px } = window.T;
    const gpu = new window.S.NV12NaPlaca({ softwareGl: true });
    const out = {};
    for (const [w, h] of [
      [64, 48],
      [320, 180],
    ]) {
      const colourAt = (x, y) => quadrants[(y >= h / 2) * 2 + (x >= w / 2)];
      // The frame sits at an offset inside a larger buffer, as a slot does.
      const buf = new ArrayBuffer(100 + (w * h * 3) / 2);
      new Uint8Array(buf, 100).set(nv12(w, h, colourAt));
      gpu.desenhar(buf, 100, w, h);
      out[w] = {
        size: [gpu.canvas.width, gpu.canvas.height],
        px: [
          px(gpu.canvas, w / 4, h / 4),
          px(gpu.canvas, (3 * w) / 4, h / 4),
          px(gpu.canvas, w / 4, (3 * h) / 4),
          px(gpu.canvas, (3 * w) / 4, (3 * h) / 4),
        ],
      };
    }
    return out;
  }, QUADRANTS);
  for (const w of [64, 320]) {
    assert.deepEqual(r[w].size, w === 64 ? [64, 48] : [320, 180]);
    r[w].px.forEach((got, q) => near(got, QUADRANTS[q], 3, `quadrant ${q} at ${w}`));
  }
});

test('without WebGL, after losing it, or with only software WebGL, frames are drawn as NV12 VideoFrames and the path is logged once', async () => {
  await fresh();
  const logs = [];
  const onConsole = (m) => logs.push(m.text());
  page.on('console', onConsole);
  const r = await page.evaluate((quadrants) => {
    const { nv12, px } = window.T;
    const w = 64;
    const h = 48;
    const buf = new ArrayBuffer(100 + (w * h * 3) / 2);
    new Uint8Array(buf, 100).set(nv12(w, h, (x, y) => quadrants[(y >= h / 2) * 2 + (x >= w / 2)]));
    const read = (c) => [px(c, w / 4, h / 4), px(c, (3 * w) / 4, h / 4), px(c, w / 4, (3 * h) / 4), px(c, (3 * w) / 4, (3 * h) / 4)];
    // A converter whose WebGL context is lost after the first frame.
    const lost = new window.S.NV12NaPlaca({ softwareGl: true });
    lost.desenhar(buf, 100, w, h);
    lost.gl.getExtension('WEBGL_lose_context').loseContext();
    lost.desenhar(buf, 100, w, h);
    // And one made where the engine offers no WebGL at all.
    const getContext = OffscreenCanvas.prototype.getContext;
    OffscreenCanvas.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl2' ? null : getContext.call(this, kind, ...rest);
    };
    // And the default one where the engine only emulates WebGL (as here, without a graphics card).
    const soft = new window.S.NV12NaPlaca();
    soft.desenhar(buf, 100, w, h);
    let none;
    try {
      none = new window.S.NV12NaPlaca();
      none.desenhar(buf, 100, w, h);
    } finally {
      OffscreenCanvas.prototype.getContext = getContext;
    }
    return {
      lost: { gl: lost.gl, size: [lost.canvas.width, lost.canvas.height], px: read(lost.canvas) },
      none: { gl: none.gl, size: [none.canvas.width, none.canvas.height], px: read(none.canvas) },
      soft: { gl: soft.gl, size: [soft.canvas.width, soft.canvas.height], px: read(soft.canvas) },
    };
  }, QUADRANTS);
  page.off('console', onConsole);
  for (const k of ['lost', 'none', 'soft']) {
    assert.equal(r[k].gl, null, k);
    assert.deepEqual(r[k].size, [64, 48], k);
    r[k].px.forEach((got, q) => near(got, QUADRANTS[q], 3, `${k}: quadrant ${q}`));
  }
  assert.deepEqual(
    logs.filter((l) => l.startsWith('[fontes]')).map((l) => l.replace(/\(.*\)/, '(…)')),
    ['[fontes] quadros da tela: WebGL2 (…)'],
  );
});

test('without a graphics card a new frame redraws the rows that changed and leaves the rest as it was', async () => {
  await fresh();
  const r = await page.evaluate((quadrants) => {
    const { nv12, px } = window.T;
    const [w, h] = [64, 48];
    const read = (c) => [px(c, w / 4, h / 4), px(c, (3 * w) / 4, h / 4), px(c, w / 4, (3 * h) / 4), px(c, (3 * w) / 4, (3 * h) / 4)];
    const buf = new ArrayBuffer(64 + (w * h * 3) / 2);
    const frame = new Uint8Array(buf, 64);
    frame.set(nv12(w, h, (x, y) => quadrants[(y >= h / 2) * 2 + (x >= w / 2)]));
    const soft = new window.S.NV12NaPlaca();
    soft.desenhar(buf, 64, w, h);
    const first = read(soft.canvas);
    // The lower half changes (the two lower quadrants swap), then a few rows in the upper half only.
    const swapped = [quadrants[0], quadrants[1], quadrants[3], quadrants[2]];
    frame.set(nv12(w, h, (x, y) => swapped[(y >= h / 2) * 2 + (x >= w / 2)]));
    let puts = 0;
    const put = soft.ctx2d.putImageData;
    soft.ctx2d.putImageData = function (...a) {
      puts++;
      return put.apply(this, a);
    };
    soft.desenhar(buf, 64, w, h);
    const second = { px: read(soft.canvas), puts };
    frame.set(nv12(w, 4, () => [0, 0, 255]).subarray(0, w * 4), 10 * w);
    frame.set(nv12(w, 4, () => [0, 0, 255]).subarray(w * 4), w * h + 5 * w);
    soft.desenhar(buf, 64, w, h);
    const fresh = new window.S.NV12NaPlaca();
    fresh.desenhar(buf, 64, w, h);
    const same = (() => {
      const a = soft.canvas.getContext('2d').getImageData(0, 0, w, h).data;
      const b = fresh.canvas.getContext('2d').getImageData(0, 0, w, h).data;
      return a.every((v, i) => v === b[i]);
    })();
    return { first, second, third: px(soft.canvas, 5, 11), same, puts: puts - second.puts };
  }, QUADRANTS);
  r.first.forEach((got, q) => near(got, QUADRANTS[q], 2, `first frame, quadrant ${q}`));
  [QUADRANTS[0], QUADRANTS[1], QUADRANTS[3], QUADRANTS[2]].forEach((want, q) => near(r.second.px[q], want, 2, `second frame, quadrant ${q}`));
  assert.equal(r.second.puts, 1, 'one band of rows for the lower half');
  assert.equal(r.puts, 1, 'one band for the four changed rows');
  near(r.third, [0, 0, 255], 2, 'the changed rows');
  assert.equal(r.same, true, 'the picture equals a whole conversion of the same frame');
});

test('native feed: no picture before the first frame, each new sequence number converted once', async () => {
  await fresh();
  const r = await page.evaluate(() => {
    const { nv12, telaBuffer, writeFrame, px } = window.T;
    const capacity = (64 * 48 * 3) / 2;
    const buf = telaBuffer(capacity);
    const src = new window.S.VideoSource('screen');
    src.setNative(buf, 'Tela 1');
    const out = { before: [src.raw, src.rawSize, src.width, src.version] };
    writeFrame(buf, { seq: 1, slot: 0, w: 64, h: 48, capacity, bytes: nv12(64, 48, () => [200, 30, 60]) });
    const first = src.frame;
    out.first = [src.version, src.rawSize, px(first, 10, 10)];
    src.raw;
    src.frame;
    out.sameSeq = src.version;
    writeFrame(buf, { seq: 2, slot: 1, w: 32, h: 16, capacity, bytes: nv12(32, 16, () => [40, 60, 220]) });
    out.second = [src.rawSize, px(src.raw, 5, 5), src.version];
    // A header that names a frame outside the buffer is ignored.
    new Uint32Array(buf)[2] = 100000;
    new Uint32Array(buf)[0] = 3;
    out.bad = [src.version, src.rawSize];
    out.label = src.label;
    return out;
  });
  assert.deepEqual(r.before, [null, [0, 0], 0, 0]);
  assert.equal(r.first[0], 1);
  assert.deepEqual(r.first[1], [64, 48]);
  near(r.first[2], [200, 30, 60], NATIVE_TOL, 'first frame');
  assert.equal(r.sameSeq, 1);
  assert.deepEqual(r.second[0], [32, 16]);
  near(r.second[1], [40, 60, 220], NATIVE_TOL, 'second frame');
  assert.equal(r.second[2], 2);
  assert.deepEqual(r.bad, [2, [32, 16]]);
  assert.equal(r.label, 'Tela 1');
});

test('native feed: the capture is asked for the drawn size once the wish holds, never twice for the same', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const { nv12, telaBuffer, writeFrame } = window.T;
    const asked = [];
    const capacity = (1920 * 1080 * 3) / 2;
    const buf = telaBuffer(capacity);
    const src = new window.S.VideoSource('screen');
    src.setNative(buf, 'Tela 1', null, (w, h) => asked.push([w, h]));
    writeFrame(buf, { seq: 1, slot: 0, w: 1920, h: 1080, capacity, bytes: nv12(1920, 1080, () => [0, 0, 0]) });
    src.raw;
    const tick = async (w, h, n) => {
      for (let i = 0; i < n; i++) src.wantSize(w, h);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return asked.length;
    };
    const out = {};
    out.atOwnSize = await tick(1920, 1080, 20);
    out.withinTwo = await tick(1918, 1079, 20);
    // A morph moves the picture every frame: nothing is asked until the size holds.
    let n = 0;
    for (let i = 0; i < 20; i++) n = await tick(1200 + i * 10, 675 + i * 6, 1);
    out.moving = n;
    out.sevenFrames = await tick(1728, 972, 7);
    out.eighth = await tick(1728, 972, 1);
    out.same = await tick(1728, 972, 30);
    out.asked = asked.slice();
    // The capture delivers it: nothing more to ask; then a window smaller than the wish is not asked again.
    writeFrame(buf, { seq: 2, slot: 1, w: 1728, h: 972, capacity, bytes: nv12(1728, 972, () => [0, 0, 0]) });
    src.raw;
    out.delivered = await tick(1728, 972, 30);
    out.backToFull = await tick(1920, 1080, 8);
    writeFrame(buf, { seq: 3, slot: 0, w: 1280, h: 720, capacity, bytes: nv12(1280, 720, () => [0, 0, 0]) });
    src.raw;
    out.unmet = await tick(1920, 1080, 40);
    out.last = asked.at(-1);
    return out;
  });
  assert.equal(r.atOwnSize, 0);
  assert.equal(r.withinTwo, 0);
  assert.equal(r.moving, 0);
  assert.equal(r.sevenFrames, 0);
  assert.equal(r.eighth, 1);
  assert.equal(r.same, 1);
  assert.deepEqual(r.asked, [[1729, 973]]);
  assert.equal(r.delivered, 1);
  assert.equal(r.backToFull, 2);
  assert.equal(r.unmet, 2);
  assert.deepEqual(r.last, [1921, 1081]);
});

test('native feed: switching captures releases nothing, stopping releases the current one once, the converter stays', async () => {
  await fresh();
  const r = await page.evaluate(() => {
    const { nv12, telaBuffer, writeFrame } = window.T;
    const released = [];
    // The source never asks the host itself; only the callback given with the buffer ends a capture.
    let hostStops = 0;
    window.velko = { tela: { parar: () => (hostStops++, Promise.resolve()) } };
    const release = (name) => () => (released.push(name), Promise.reject(new Error('ignorado')));
    const capacity = (8 * 8 * 3) / 2;
    const a = telaBuffer(capacity);
    const b = telaBuffer(capacity);
    const src = new window.S.VideoSource('screen');
    src.setNative(a, '', release('a'));
    writeFrame(a, { seq: 1, slot: 0, w: 8, h: 8, capacity, bytes: nv12(8, 8, () => [0, 0, 0]) });
    src.raw;
    const gpu = src.native.gpu;
    src.setNative(b, 'Janela', release('b'));
    const afterSwitch = released.slice();
    const keptOnSwitch = src.native.gpu === gpu;
    const noFrameYet = src.raw;
    src.stop();
    const afterStop = released.slice();
    src.stop();
    src.setNative(a);
    new Uint32Array(a)[0] = 2;
    src.raw;
    const keptAfterStop = src.native.gpu === gpu;
    src.stop();
    return { afterSwitch, keptOnSwitch, noFrameYet, afterStop, again: released, hostStops, keptAfterStop };
  });
  assert.deepEqual(r, {
    afterSwitch: [],
    keptOnSwitch: true,
    noFrameYet: null,
    afterStop: ['b'],
    again: ['b'],
    hostStops: 0,
    keptAfterStop: true,
  });
});

test('rotation swaps the size, turns the picture and is redrawn only for a new frame', async () => {
  await fresh();
  const r = await page.evaluate(() => {
    const { nv12, telaBuffer, writeFrame, px } = window.T;
    const capacity = (64 * 32 * 3) / 2;
    const buf = telaBuffer(capacity);
    const src = new window.S.VideoSource('camera');
    src.setNative(buf);
    // Top half red, bottom half blue.
    const bytes = nv12(64, 32, (x, y) => (y < 16 ? [220, 20, 20] : [20, 20, 220]));
    writeFrame(buf, { seq: 1, slot: 0, w: 64, h: 32, capacity, bytes });
    const out = {};
    out.none = [src.frame === src.raw, src.width, src.height];
    src.rotate = 180;
    out.r180 = [src.width, src.height, px(src.frame, 32, 4), px(src.frame, 32, 28)];
    // A new size wipes the rotated copy, so it is drawn again at once.
    src.rotate = 90;
    // Turned clockwise: the top (red) ends up on the right.
    out.r90 = [src.width, src.height, px(src.frame, 28, 32), px(src.frame, 4, 32)];
    src.rotate = 270;
    out.stale = [src.width, src.height, px(src.frame, 28, 32)];
    writeFrame(buf, { seq: 2, slot: 1, w: 64, h: 32, capacity, bytes });
    out.r270 = [px(src.frame, 28, 32), px(src.frame, 4, 32)];
    return out;
  });
  assert.deepEqual(r.none, [true, 64, 32]);
  assert.deepEqual(r.r180.slice(0, 2), [64, 32]);
  near(r.r180[2], [20, 20, 220], NATIVE_TOL, '180: top is blue');
  near(r.r180[3], [220, 20, 20], NATIVE_TOL, '180: bottom is red');
  assert.deepEqual(r.r90.slice(0, 2), [32, 64]);
  near(r.r90[2], [220, 20, 20], NATIVE_TOL, '90: right is red');
  near(r.r90[3], [20, 20, 220], NATIVE_TOL, '90: left is blue');
  assert.deepEqual(r.stale.slice(0, 2), [32, 64]);
  near(r.stale[2], [220, 20, 20], NATIVE_TOL, 'no new frame: still the 90-degree picture');
  near(r.r270[0], [20, 20, 220], NATIVE_TOL, '270: right is blue');
  near(r.r270[1], [220, 20, 20], NATIVE_TOL, '270: left is red');
});

// Frames of known colours in each layout and colour space a camera may give, converted by the page's own
// converter (the camera worker's) and drawn by the engine from the same VideoFrame: they must agree.
test('the camera converter gives the engine\'s colours for I420 and NV12, studio and full range, BT.601 and BT.709', async () => {
  await fresh();
  const cases = [
    ['I420', { matrix: 'smpte170m', primaries: 'smpte170m', transfer: 'iec61966-2-1', fullRange: false }],
    ['I420', { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: false }],
    ['NV12', { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: true }],
    ['NV12', { matrix: 'bt470bg', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: true }],
  ];
  const r = await page.evaluate(
    async ({ cases, quadrants }) => {
      const out = [];
      const [w, h] = [64, 48];
      for (const [format, colorSpace] of cases) {
        // Planes filled with the YUV of each quadrant, written with the frame's own matrix and range.
        const [kr, kb] = colorSpace.matrix === 'bt709' ? [0.2126, 0.0722] : [0.299, 0.114];
        const full = colorSpace.fullRange;
        const toYuv = ([R, G, B]) => {
          const y = (kr * R + (1 - kr - kb) * G + kb * B) / 255;
          const u = (B / 255 - y) / (2 * (1 - kb));
          const v = (R / 255 - y) / (2 * (1 - kr));
          const q = (x) => Math.max(0, Math.min(255, Math.round(x)));
          return full ? [q(255 * y), q(128 + 255 * u), q(128 + 255 * v)] : [q(16 + 219 * y), q(128 + 224 * u), q(128 + 224 * v)];
        };
        const at = (x, y) => toYuv(quadrants[(y >= h / 2) * 2 + (x >= w / 2)]);
        const bytes = new Uint8Array((w * h * 3) / 2);
        for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) bytes[y * w + x] = at(x, y)[0];
        for (let y = 0; y < h / 2; y++)
          for (let x = 0; x < w / 2; x++) {
            const [, u, v] = at(2 * x, 2 * y);
            if (format === 'NV12') {
              bytes[w * h + y * w + 2 * x] = u;
              bytes[w * h + y * w + 2 * x + 1] = v;
            } else {
              bytes[w * h + y * (w / 2) + x] = u;
              bytes[w * h + (w * h) / 4 + y * (w / 2) + x] = v;
            }
          }
        const frame = new VideoFrame(bytes, { format, codedWidth: w, codedHeight: h, timestamp: 0, colorSpace });
        const engine = new OffscreenCanvas(w, h).getContext('2d', { willReadFrequently: true });
        engine.drawImage(frame, 0, 0);
        const layout = await frame.copyTo(new Uint8Array(frame.allocationSize()));
        const copy = new Uint8Array(frame.allocationSize());
        await frame.copyTo(copy);
        const ours = new ImageData(w, h);
        window.S.yuvToRgba(copy, layout, format, w, h, window.S.yuvCoefficients(frame.colorSpace), ours.data, w, h);
        // And at half size, as for a smaller output (a 2x2 block's mean).
        const half = new ImageData(w / 2, h / 2);
        window.S.yuvToRgba(copy, layout, format, w, h, window.S.yuvCoefficients(frame.colorSpace), half.data, w / 2, h / 2);
        frame.close();
        const pick = (data, width, x, y) => [...data.slice((y * width + x) * 4, (y * width + x) * 4 + 3)];
        const spots = [[w / 4, h / 4], [(3 * w) / 4, h / 4], [w / 4, (3 * h) / 4], [(3 * w) / 4, (3 * h) / 4]];
        out.push({
          what: `${format} ${colorSpace.matrix} ${full ? 'full' : 'studio'}`,
          engine: spots.map(([x, y]) => [...engine.getImageData(x, y, 1, 1).data.slice(0, 3)]),
          ours: spots.map(([x, y]) => pick(ours.data, w, x, y)),
          half: spots.map(([x, y]) => pick(half.data, w / 2, x / 2, y / 2)),
        });
      }
      return out;
    },
    { cases, quadrants: QUADRANTS },
  );
  // Ours within 2 levels of the colours written; the engine's own drawing within 9 of ours (for studio range
  // it is itself up to 9 levels off in strong blues).
  for (const c of r) {
    QUADRANTS.forEach((want, q) => {
      near(c.ours[q], want, 2, `${c.what}: ours, quadrant ${q}`);
      near(c.half[q], want, 2, `${c.what}: ours at half size, quadrant ${q}`);
      near(c.engine[q], c.ours[q], 9, `${c.what}: the engine against ours, quadrant ${q}`);
    });
  }
});

test('the camera is converted no larger than the scene draws it, in steps, between the thumbnails and the output', async () => {
  await fresh();
  const r = await page.evaluate(() => {
    const src = new window.S.VideoSource('camera');
    const posted = [];
    src.worker = { postMessage: (m) => posted.push(m.most) };
    src.latest = { width: 1920, height: 1080, close() {} };
    const out = [];
    for (const scale of [0, 0.2, 0.5, 0.5, 1, 2.5]) {
      src.wantScale(scale);
      out.push(src.most);
    }
    src.setMost(1280, 720);
    src.wantScale(1);
    out.push(src.most);
    // A smaller picture (converted for a bubble) asked to fill the frame: the size follows the scale.
    src.latest = { width: 640, height: 360, close() {} };
    src.wantScale(2);
    out.push(src.most);
    src.worker = null;
    src.latest = null;
    return { out, posted };
  });
  assert.deepEqual(r.out, [[640, 360], [640, 360], [960, 540], [960, 540], [1920, 1080], [1920, 1080], [1280, 720], [1280, 720]]);
  // Only changes reach the worker.
  assert.deepEqual(r.posted, [[640, 360], [960, 540], [1920, 1080], [1280, 720]]);
});

test('after each frame the compositor tells the camera how large the scene drew it', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const { Compositor } = await import('/js/compositor.js');
    const { LAYOUTS, cloneLayout } = await import('/js/layouts.js');
    const picture = new OffscreenCanvas(1920, 1080);
    picture.getContext('2d').fillRect(0, 0, 1920, 1080);
    const scales = [];
    const camera = { kind: 'camera', width: 1920, height: 1080, frame: picture, version: 1, wantScale: (s) => scales.push(s) };
    const screen = { kind: 'screen', width: 1920, height: 1080, frame: picture, version: 1 };
    const out = document.createElement('canvas');
    Object.assign(out, { width: 1920, height: 1080 });
    const comp = new Compositor(out, { screen, camera });
    const scene = (id) => cloneLayout(LAYOUTS.find((l) => l.id === id));
    for (const id of ['bolha', 'camera', 'tela']) comp.frame(scene(id), null, performance.now());
    return scales;
  });
  // The bubble: 300 output pixels over the middle 1080 camera pixels; the full-frame camera: one for one;
  // a scene without the camera: nothing.
  assert.equal(r.length, 3);
  assert.ok(Math.abs(r[0] - 300 / 1080) < 0.01, `bubble: ${r[0]}`);
  assert.ok(Math.abs(r[1] - 1) < 0.01, `camera: ${r[1]}`);
  assert.equal(r[2], 0);
});

test('a camera read through the track processor keeps only the newest frame', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const { sleep } = window.T;
    const stream = await window.S.captureCamera(undefined, 30);
    const out = { video: stream.getVideoTracks().length, audio: stream.getAudioTracks().length };
    const src = new window.S.VideoSource('camera');
    await src.setStream(stream, 'Câmera falsa');
    while (src.version < 3) await sleep(20);
    const old = src.latest;
    const v = src.version;
    while (src.version === v) await sleep(10);
    // A replaced picture is closed at once.
    out.oldClosed = old.width === 0 && old.height === 0;
    // Converted off the page's thread: the page gets bitmaps, not the camera's YUV frames.
    out.isFrame = src.raw instanceof ImageBitmap && src.raw === src.latest && src.worker instanceof Worker;
    out.size = src.rawSize;
    src.rotate = 90;
    out.rotated = [src.width, src.height];
    src.rotate = 0;
    // The page is busy for a second: the frames of that second are not queued up behind it.
    const before = src.version;
    const until = performance.now() + 1000;
    while (performance.now() < until);
    await sleep(150);
    out.afterBusy = src.version - before;
    src.stop();
    out.stopped = [src.latest, src.reader, src.worker, src.stream, stream.getVideoTracks()[0].readyState];
    const v2 = src.version;
    await sleep(200);
    out.quietAfterStop = src.version === v2;
    return out;
  });
  assert.equal(r.video, 1);
  assert.equal(r.audio, 0);
  assert.equal(r.oldClosed, true);
  assert.equal(r.isFrame, true);
  assert.ok(r.size[0] > 0 && r.size[1] > 0);
  assert.deepEqual(r.rotated, [r.size[1], r.size[0]]);
  assert.ok(r.afterBusy >= 1 && r.afterBusy <= 6, `frames read after a busy second: ${r.afterBusy}`);
  assert.deepEqual(r.stopped, [null, null, null, null, 'ended']);
  assert.equal(r.quietAfterStop, true);
});

test('only the current stream ending stops the source and calls onEnded', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const { sleep } = window.T;
    const src = new window.S.VideoSource('camera');
    let ended = 0;
    src.onEnded = () => ended++;
    const first = await window.S.captureCamera(undefined, 30);
    await src.setStream(first);
    const second = await window.S.captureCamera(undefined, 30);
    await src.setStream(second);
    first.getVideoTracks()[0].dispatchEvent(new Event('ended'));
    await sleep(50);
    const out = { afterOld: [ended, src.stream === second] };
    second.getVideoTracks()[0].dispatchEvent(new Event('ended'));
    await sleep(50);
    out.afterCurrent = [ended, src.stream, src.reader];
    return out;
  });
  assert.deepEqual(r.afterOld, [0, true]);
  assert.deepEqual(r.afterCurrent, [1, null, null]);
});

test('without a track processor a video element reads the stream', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const { sleep } = window.T;
    window.MediaStreamTrackProcessor = undefined;
    const src = new window.S.VideoSource('camera');
    await src.setStream(await window.S.captureCamera(undefined, 30));
    for (let i = 0; i < 100 && !(src.raw && src.version > 1); i++) await sleep(30);
    const out = { element: src.raw === src.video && src.video instanceof HTMLVideoElement, version: src.version, size: src.rawSize };
    src.stop();
    out.after = [src.video, src.raw];
    return out;
  });
  assert.equal(r.element, true);
  assert.ok(r.version > 1);
  assert.ok(r.size[0] > 0);
  assert.deepEqual(r.after, [null, null]);
});

test('listDevices leaves out the studio and OBS virtual cameras and the communications microphone', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    const dev = (kind, label, deviceId = label) => ({ kind, label, deviceId });
    md.enumerateDevices = async () => [
      dev('videoinput', 'Webcam HD'),
      dev('videoinput', 'velko'),
      dev('videoinput', 'VELKO'),
      dev('videoinput', 'Velko Câmera Externa'),
      dev('videoinput', 'OBS Virtual Camera'),
      dev('videoinput', 'Minha obs virtual camera 2'),
      dev('audioinput', 'Padrão', 'default'),
      dev('audioinput', 'Comunicações', 'communications'),
      dev('audioinput', 'Microfone USB', 'usb'),
      dev('audiooutput', 'Alto-falantes', 'spk'),
    ];
    const { cameras, mics } = await window.S.listDevices();
    return { cameras: cameras.map((d) => d.label), mics: mics.map((d) => d.deviceId) };
  });
  assert.deepEqual(r.cameras, ['Webcam HD', 'Velko Câmera Externa']);
  assert.deepEqual(r.mics, ['default', 'usb']);
});

test('listDevices asks for access to reveal the names, at most four times', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    let enumerations = 0;
    let requests = 0;
    md.enumerateDevices = async () => (enumerations++, [{ kind: 'videoinput', label: '', deviceId: 'a' }]);
    md.getUserMedia = async () => {
      requests++;
      throw new DOMException('negado', 'NotAllowedError');
    };
    const t0 = performance.now();
    const { cameras } = await window.S.listDevices();
    return { enumerations, requests, ms: performance.now() - t0, cameras: cameras.length };
  });
  assert.equal(r.requests, 4);
  assert.equal(r.enumerations, 5);
  assert.ok(r.ms >= 1150, `three waits of 400 ms, took ${r.ms}`);
  assert.equal(r.cameras, 1);

  await fresh();
  const real = await page.evaluate(async () => {
    const { cameras, mics } = await window.S.listDevices();
    return { cameras: cameras.map((d) => d.label), mics: mics.length };
  });
  assert.ok(real.cameras.length >= 1 && real.cameras.every((l) => l), JSON.stringify(real));
});

test('no page errors', () => {
  assert.deepEqual(errors, []);
});
