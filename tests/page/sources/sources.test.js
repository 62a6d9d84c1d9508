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
    // A replaced frame is closed at once.
    out.oldClosed = old.format === null && old.codedWidth === 0;
    out.isFrame = src.raw instanceof VideoFrame && src.raw === src.latest;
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
    out.stopped = [src.latest, src.reader, src.stream, stream.getVideoTracks()[0].readyState];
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
  assert.deepEqual(r.stopped, [null, null, null, 'ended']);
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
