// The virtual camera end to end: a known picture drawn on the output canvas goes through the page's camera
// output and conversion worker, the bridge's shared buffer and commit, the real host's camera worker and the
// real camera library into the frame channel, where the receiver tool reads it as the source filter does.
// The page runs the studio's own output controls and frame loop with a stand-in start-up that draws the
// picture. VP_MODO=janela runs the page in a real browser window on an Xvfb of the suite's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, chmodSync, existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { bgraToBgr, bgraToI420, createConverter } from '../../../page/js/nv12-worker.js';

const WINDOW = process.env.VP_MODO === 'janela';
const RECEIVER = process.env.VP_RECEIVER_EXE;
const INSTALLER = resolve(dirname(fileURLToPath(import.meta.url)), '../../../installer/instalar-camera.sh');
const CHANNEL = `vp-vcam-${process.pid}-`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `ready()` holds (the machine may be busy: conversions and frames take what they take).
async function until(ready, ms = 10000) {
  for (const end = Date.now() + ms; !ready(); await sleep(10)) {
    if (Date.now() > end) throw new Error('não aconteceu a tempo');
  }
}

// The picture: four flat quadrants, [r, g, b].
const QUADRANTS = [
  [200, 40, 50],
  [40, 180, 70],
  [30, 60, 200],
  [128, 128, 128],
];

const START_UP = `
import { VirtualCamOut, controles as outputs } from './outputs.js';
import { createFrameClock, createFrameLoop } from './casca.js';
const api = window.velko;
let settings = await api.settings.get();
const store = {
  get settings() { return settings; },
  replace(next) { settings = next; },
  async set(patch) { settings = await api.settings.set(patch); return settings; },
  saveUi() {},
  output() {
    const o = settings.output ?? {};
    return { width: Number(o.width) || 1920, height: Number(o.height) || 1080, fps: Number(o.fps) || 30 };
  },
};
const toasts = [];
const toast = (message, isError = false) => toasts.push({ message: String(message), isError });
const canvas = document.getElementById('out');
const quadrants = ${JSON.stringify(QUADRANTS)};
let ticks = 0;
const comp = {
  frame() {
    ticks++;
    const g = canvas.getContext('2d');
    const w = canvas.width / 2, h = canvas.height / 2;
    quadrants.forEach(([r, gr, b], i) => {
      g.fillStyle = 'rgb(' + r + ',' + gr + ',' + b + ')';
      g.fillRect((i % 2) * w, Math.floor(i / 2) * h, w, h);
    });
  },
};
const vcam = new VirtualCamOut();
const clock = createFrameClock(createFrameLoop({ comp, scenes: { settle() {} }, canvas, vcam: () => vcam }));
const studio = {
  api, store, toast, canvas, vcam, clock, mixer: null, recorder: null, streamer: null, emReuniao: false,
  casca: { irAjustes() {} },
};
const group = outputs(studio);
group.init();
clock.start(store.output().fps);
window.T = { studio, toasts, ticks: () => ticks };
window.T_READY = true;
`;

let xvfb;
const hosts = [];
const opened = [];
const folders = [];

before(async () => {
  if (WINDOW) {
    xvfb = await startXvfb({ width: 1600, height: 1000 });
    process.env.DISPLAY = xvfb.display;
  }
});

after(async () => {
  for (const o of opened) await o.close().catch(() => {});
  for (const h of hosts) await h.stop().catch(() => {});
  await xvfb?.stop();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
  // The channel's named objects of this run (a mutex outlives its last user by design).
  for (const name of readdirSync('/dev/shm')) if (name.startsWith(CHANNEL)) rmSync(join('/dev/shm', name), { force: true });
});

// A host whose ProgramData holds `library` as the camera library (none when null), on a channel name of its
// own; returns it with the environment the receiver needs to meet it.
async function cameraHost(library) {
  const folder = mkdtempSync(join(tmpdir(), 'vp-vcam-'));
  folders.push(folder);
  const programData = join(folder, 'ProgramData');
  if (library) {
    mkdirSync(join(programData, 'Velko/camera/x64'), { recursive: true });
    copyFileSync(library, join(programData, 'Velko/camera/x64/libvelko-camera.so'));
  }
  const env = { ProgramData: programData, VELKO_CAMERA_NAMESPACE: `${CHANNEL}${hosts.length}-` };
  const host = await startHost({ env });
  hosts.push(host);
  return { host, env, folder };
}

async function studio(host, settings) {
  const o = await openPage(host, { headless: !WINDOW });
  opened.push(o);
  o.errors = [];
  o.page.on('pageerror', (e) => o.errors.push(String(e)));
  await o.page.route('**/js/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: START_UP }));
  await o.page.reload();
  await o.page.waitForFunction(() => window.T_READY === true, null, { timeout: 20000 });
  await o.page.evaluate((patch) => window.velko.settings.set(patch), settings);
  return o;
}

// Runs the receiver tool; its JSON lines.
function receive(env, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(RECEIVER, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => {
      const lines = out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      resolve({ code, lines, summary: lines.at(-1) });
    });
  });
}

// The mean colour [r, g, b] of a square of a PPM picture.
function meanColour(ppm, cx, cy, half = 20) {
  const text = ppm.subarray(0, 32).toString('latin1');
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  const width = Number(m[1]);
  const data = ppm.subarray(m[0].length);
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = cy - half; y < cy + half; y++) {
    for (let x = cx - half; x < cx + half; x++) {
      const o = (y * width + x) * 3;
      for (let c = 0; c < 3; c++) sum[c] += data[o + c];
      n++;
    }
  }
  return sum.map((s) => Math.round(s / n));
}

const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

test('the conversion: a BGRA pixel becomes its first three bytes, and I420 keeps flat colours', () => {
  const bgr = new Uint8Array(3);
  bgraToBgr(new Uint8Array([10, 20, 30, 255]), bgr, 1, 1);
  assert.deepEqual([...bgr], [10, 20, 30]);
  // Pure red in BT.709 studio range: Y 63, U 102, V 240; white 235/128/128; black 16/128/128.
  for (const [b, g, r, want] of [
    [0, 0, 255, [63, 102, 240]],
    [255, 255, 255, [235, 128, 128]],
    [0, 0, 0, [16, 128, 128]],
  ]) {
    const src = new Uint8Array(16);
    for (let i = 0; i < 4; i++) src.set([b, g, r, 255], i * 4);
    const out = new Uint8Array(6);
    bgraToI420(src, out, 2, 2);
    assert.deepEqual([out[0], out[4], out[5]], want);
  }
});

test('the worker converts in arrival order, recycles buffers of the current size only', async () => {
  const posted = [];
  const onMessage = createConverter((buf) => posted.push(buf));
  // A frame whose read-out finishes after `ms`; every pixel holds `value`.
  const frame = (value, ms) => ({
    closed: false,
    async copyTo(dst) {
      await sleep(ms);
      dst.fill(value);
    },
    close() {
      this.closed = true;
    },
  });
  onMessage({ type: 'init', w: 1280, h: 720, format: 'bgr' });
  const slow = frame(1, 60);
  const fast = frame(2, 0);
  onMessage({ type: 'frame', frame: slow });
  onMessage({ type: 'frame', frame: fast });
  await until(() => posted.length === 2);
  assert.deepEqual(posted.map((b) => [b.byteLength, new Uint8Array(b)[0]]), [
    [2764800, 1],
    [2764800, 2],
  ]);
  assert.ok(slow.closed && fast.closed);
  // Given back: reused. A buffer of an earlier size: ignored.
  const reused = posted[0];
  onMessage({ type: 'recycle', buf: new ArrayBuffer(100) });
  onMessage({ type: 'recycle', buf: reused });
  onMessage({ type: 'frame', frame: frame(3, 0) });
  await until(() => posted.length === 3);
  assert.equal(posted[2], reused);
  onMessage({ type: 'frame', frame: frame(4, 0) });
  await until(() => posted.length === 4);
  assert.notEqual(posted[3], reused);
  assert.equal(posted[3].byteLength, 2764800);
  // A frame that cannot be read is closed and answered with an empty buffer; the next one goes on.
  const broken = { closed: false, copyTo: () => Promise.reject(new Error('no')), close() { this.closed = true; } };
  onMessage({ type: 'frame', frame: broken });
  onMessage({ type: 'frame', frame: frame(5, 0) });
  await until(() => posted.length === 6);
  assert.ok(broken.closed);
  assert.equal(posted[4].byteLength, 0);
  assert.equal(new Uint8Array(posted.at(-1))[0], 5);
  onMessage({ type: 'init', w: 640, h: 360, format: 'i420' });
  onMessage({ type: 'frame', frame: frame(6, 0) });
  await until(() => posted.length === 7);
  assert.equal(posted.at(-1).byteLength, (640 * 360 * 3) / 2);
});

test('fed by a track, the worker converts the newest frame per take and answers takes it cannot meet', async () => {
  const posted = [];
  const onMessage = createConverter((buf) => posted.push(buf));
  const frame = (value) => ({
    value,
    closed: false,
    async copyTo(dst) {
      dst.fill(value);
    },
    close() {
      this.closed = true;
    },
  });
  // A track's frames as a stream the test writes into.
  const track = () => {
    let controller;
    const readable = new ReadableStream({ start: (c) => (controller = c) });
    return { readable, put: (f) => controller.enqueue(f), end: () => controller.close() };
  };
  const values = () => posted.map((b) => (b.byteLength ? new Uint8Array(b)[0] : 'vazio'));
  onMessage({ type: 'init', w: 4, h: 4, format: 'bgr' });
  const t = track();
  onMessage({ type: 'feed', readable: t.readable });
  const old = frame(1);
  t.put(old);
  t.put(frame(2));
  await sleep(20);
  // Nothing is converted until asked for; the frame a newer one replaced is closed unconverted.
  assert.deepEqual(posted, []);
  assert.equal(old.closed, true);
  onMessage({ type: 'take' });
  await until(() => posted.length === 1);
  assert.deepEqual(values(), [2]);
  // A take with no frame waiting is met by the next frame, and each take by one frame only.
  onMessage({ type: 'take' });
  onMessage({ type: 'take' });
  await sleep(20);
  assert.equal(posted.length, 1);
  t.put(frame(3));
  t.put(frame(4));
  t.put(frame(5));
  await until(() => posted.length === 3);
  assert.deepEqual(values(), [2, 3, 4]);
  // Fed nothing any more: the frame kept is closed, a waiting take is answered empty, and frames come from
  // the page again.
  onMessage({ type: 'take' });
  onMessage({ type: 'take' });
  await until(() => posted.length === 4);
  assert.deepEqual(values(), [2, 3, 4, 5]);
  onMessage({ type: 'feed', readable: null });
  await until(() => posted.length === 5);
  assert.equal(values()[4], 'vazio');
  onMessage({ type: 'take' });
  onMessage({ type: 'frame', frame: frame(6) });
  await until(() => posted.length === 7);
  assert.deepEqual(values().slice(5), ['vazio', 6]);
  // A track that ends answers the takes still waiting on it.
  const u = track();
  onMessage({ type: 'feed', readable: u.readable });
  onMessage({ type: 'take' });
  await sleep(20);
  u.end();
  await until(() => posted.length === 8);
  assert.equal(values()[7], 'vazio');
});

test('a picture drawn on the output canvas arrives at the receiver at 1280x720 and at the camera rate', async () => {
  const { host, env, folder } = await cameraHost(process.env.VELKO_CAMERA_SO);
  const { page, errors } = await studio(host, { output: { width: 1920, height: 1080, fps: 30 }, vcam: { width: 1280, height: 720 } });
  await click(page, 'btnVcam');
  await page.waitForFunction(() => window.T.studio.vcam.active, null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => document.getElementById('pillVcam').hidden), false);
  const snapshot = join(folder, 'foto.ppm');
  const r = await receive(env, ['--wait=5', '--seconds=5', `--snapshot=${snapshot}`]);
  assert.equal(r.code, 0, JSON.stringify(r.lines));
  const s = r.summary;
  console.log(`receiver: ${JSON.stringify(s)}`);
  assert.equal(s.width, 1280);
  assert.equal(s.height, 720);
  assert.equal(s.backwards, 0);
  assert.equal(s.senderGone, false);
  // The library paces to the camera's 30 frames a second; a busy machine delivers fewer, never more.
  assert.ok(s.count >= 3 && s.rate <= 31.5, `${s.count} frames, rate ${s.rate}`);
  assert.ok(s.frameCount - s.firstFrameCount >= s.count - 1);
  const counts = r.lines.filter((l) => 'frameCount' in l && !('checksum' in l)).map((l) => l.frameCount);
  // Second by second the count never goes back (a very busy machine may deliver nothing in some second).
  for (let i = 1; i < counts.length; i++) assert.ok(counts[i] >= counts[i - 1], JSON.stringify(counts));
  assert.ok(s.frameCount > (counts[0] ?? 0), JSON.stringify(counts));

  // After the bottom-up read (the snapshot turns it upright again) each flat area has the canvas's colour.
  const ppm = readFileSync(snapshot);
  const centres = [
    [320, 180],
    [960, 180],
    [320, 540],
    [960, 540],
  ];
  centres.forEach(([x, y], i) => {
    const got = meanColour(ppm, x, y);
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(got[c] - QUADRANTS[i][c]) <= 4, `area ${i}: ${got} for ${QUADRANTS[i]}`);
  });

  // The controller's statistics count the frames sent and start again every second.
  const stats = await page.evaluate(() => document.getElementById('stats').textContent);
  assert.match(stats, /cam virtual \d+ quadros/);
  const sentPerSecond = Number(/cam virtual (\d+) quadros/.exec(stats)[1]);
  assert.ok(sentPerSecond > 0 && sentPerSecond <= 35, stats);

  // A new camera size while the camera runs: the controller starts it again, and the receiver meets the new one.
  await page.evaluate(() => {
    const s = document.getElementById('vcamRes');
    s.value = '1920x1080';
    s.dispatchEvent(new Event('change'));
  });
  // Not read before the restart is through: a reader that holds the old channel keeps the new camera out.
  await page.waitForFunction(() => window.T.studio.vcam.w === 1920 && window.T.studio.vcam.active, null, { timeout: 20000 });
  const resized = (await receive(env, ['--wait=5', '--frames=3', '--seconds=10'])).summary;
  assert.deepEqual([resized.width, resized.height, resized.count > 0], [1920, 1080, true], JSON.stringify(resized));
  assert.equal(await page.evaluate(() => window.T.studio.vcam.active), true);
  assert.deepEqual(await page.evaluate(() => window.T.toasts), []);

  await click(page, 'btnVcam');
  assert.equal(await page.evaluate(() => window.T.studio.vcam.active), false);
  // The camera is gone: the receiver finds its sender ended.
  const gone = await receive(env, ['--wait=1', '--seconds=2']);
  assert.ok(gone.summary.error === 'no camera channel' || gone.summary.senderGone === true, JSON.stringify(gone.summary));
  assert.deepEqual(errors, []);
});

test('fed by a capture of the canvas, the camera takes the frames of that capture and never a picture of the canvas', async () => {
  const { host, env, folder } = await cameraHost(process.env.VELKO_CAMERA_SO);
  const { page, errors } = await studio(host, { output: { width: 1920, height: 1080, fps: 30 }, vcam: { width: 1280, height: 720 } });
  await click(page, 'btnVcam');
  await page.waitForFunction(() => window.T.studio.vcam.active, null, { timeout: 15000 });
  // Pictures taken of the canvas on the page's thread, counted from here on.
  await page.evaluate(() => {
    const Original = window.VideoFrame;
    window.canvasFrames = 0;
    window.VideoFrame = class extends Original {
      constructor(source, init) {
        super(source, init);
        if (source instanceof HTMLCanvasElement) window.canvasFrames++;
      }
    };
    window.capture = window.T.studio.canvas.captureStream(30).getVideoTracks()[0];
    window.T.studio.vcam.feedFrom(window.capture);
  });
  const snapshot = join(folder, 'alimentada.ppm');
  const r = await receive(env, ['--wait=5', '--seconds=4', `--snapshot=${snapshot}`]);
  assert.equal(r.code, 0, JSON.stringify(r.lines));
  assert.ok(r.summary.count >= 3, JSON.stringify(r.summary));
  const ppm = readFileSync(snapshot);
  [[320, 180], [960, 180], [320, 540], [960, 540]].forEach(([x, y], i) => {
    const got = meanColour(ppm, x, y);
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(got[c] - QUADRANTS[i][c]) <= 4, `area ${i}: ${got} for ${QUADRANTS[i]}`);
  });
  assert.equal(await page.evaluate(() => window.canvasFrames), 0);
  // Its capture gone, the camera takes pictures of the canvas again and goes on.
  await page.evaluate(() => {
    window.T.studio.vcam.feedFrom(null);
    window.capture.stop();
  });
  await page.waitForFunction(() => window.canvasFrames >= 3, null, { timeout: 15000 });
  const again = await receive(env, ['--wait=5', '--frames=3', '--seconds=10']);
  assert.ok(again.summary.count >= 3, JSON.stringify(again.summary));
  assert.deepEqual(await page.evaluate(() => window.T.toasts), []);
  await click(page, 'btnVcam');
  assert.deepEqual(errors, []);
});

// The studio page of a host without a camera library, shared by the tests that need no camera.
// Beside its program lies the camera's installer with the library, as a release ships them.
let plain = null;
async function plainStudio() {
  if (!plain) {
    const { host, env } = await cameraHost(null);
    mkdirSync(join(host.dir, 'camera'));
    copyFileSync(INSTALLER, join(host.dir, 'camera/instalar-camera.sh'));
    chmodSync(join(host.dir, 'camera/instalar-camera.sh'), 0o755);
    copyFileSync(process.env.VELKO_CAMERA_SO, join(host.dir, 'camera/libvelko-camera.so'));
    plain = { ...(await studio(host, { output: { width: 1920, height: 1080, fps: 30 } })), env };
  }
  return plain;
}

test('a frame converted while a commit is on its way waits for it, and no other is taken meanwhile', async () => {
  const { page } = await plainStudio();
  const r = await page.evaluate(async () => {
    const { VirtualCamOut } = await import('./js/outputs.js');
    const real = window.velko.vcam;
    const written = [];
    let busy = false;
    let release = null;
    window.velko.vcam = {
      start: async (w, h) => ({ ok: true, width: w, height: h, format: 'bgr', backend: 'velko', name: 'Velko' }),
      busy: () => busy,
      idle: () => (busy ? new Promise((res) => (release = res)) : Promise.resolve()),
      write: (bytes) => {
        if (busy) return false;
        written.push(bytes[0]); // the blue of the top-left pixel tells the frames apart
        busy = true;
        return true;
      },
      stop: async () => {},
    };
    const settle = async (cam) => {
      for (const end = Date.now() + 10000; cam.inflight > 0 && Date.now() < end; ) await new Promise((res) => setTimeout(res, 10));
    };
    try {
      const canvas = document.createElement('canvas');
      Object.assign(canvas, { width: 64, height: 36 });
      const paint = (blue) => {
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = `rgb(0, 0, ${blue})`;
        ctx.fillRect(0, 0, 64, 36);
      };
      const cam = new VirtualCamOut();
      await cam.start(64, 36, 30);
      paint(10);
      await cam.push(canvas);
      await settle(cam); // written: the commit is now on its way
      paint(20);
      await cam.push(canvas);
      await settle(cam); // waits
      const waitingFirst = cam.waiting !== null;
      await cam.push(canvas); // nothing taken while one waits
      paint(30);
      const beforeRelease = { written: [...written], sent: cam.sent, dropped: cam.dropped };
      busy = false;
      release();
      await new Promise((res) => setTimeout(res, 50));
      cam.stop();
      return { waitingFirst, beforeRelease, written, sent: cam.sent, dropped: cam.dropped };
    } finally {
      window.velko.vcam = real;
    }
  });
  assert.equal(r.waitingFirst, true);
  assert.deepEqual(r.beforeRelease, { written: [10], sent: 1, dropped: 1 });
  assert.deepEqual(r.written, [10, 20]);
  assert.equal(r.sent, 2);
});

test('a frame the bridge skips because a commit is still on its way counts as dropped, not sent', async () => {
  const { page } = await plainStudio();
  const r = await page.evaluate(async () => {
    const { VirtualCamOut } = await import('./js/outputs.js');
    const real = window.velko.vcam;
    let writes = 0;
    window.velko.vcam = {
      start: async (w, h) => ({ ok: true, width: w, height: h, format: 'bgr', backend: 'velko', name: 'Velko' }),
      write: () => ++writes !== 2, // the second finds a commit in flight
      stop: async () => {},
    };
    try {
      const canvas = document.createElement('canvas');
      Object.assign(canvas, { width: 128, height: 72 });
      const cam = new VirtualCamOut();
      await cam.start(64, 36, 30);
      for (let i = 0; i < 3; i++) {
        await cam.push(canvas);
        for (const end = Date.now() + 10000; cam.inflight > 0 && Date.now() < end; ) await new Promise((res) => setTimeout(res, 10));
      }
      cam.stop();
      return { sent: cam.sent, dropped: cam.dropped, writes };
    } finally {
      window.velko.vcam = real;
    }
  });
  assert.deepEqual(r, { sent: 2, dropped: 1, writes: 3 });
});

test('the camera output: two frames in flight at most, a stop while a frame is made posts nothing', async () => {
  const { page, errors } = await plainStudio();
  const r = await page.evaluate(async () => {
    const { VirtualCamOut } = await import('./js/outputs.js');
    const real = window.velko.vcam;
    const writes = [];
    window.velko.vcam = {
      start: async (w, h) => ({ ok: true, width: w, height: h, format: 'bgr', backend: 'velko', name: 'Velko' }),
      write: (bytes) => writes.push(bytes.length) > 0,
      stop: async () => writes.push('stop'),
    };
    try {
      const canvas = document.createElement('canvas');
      canvas.width = 128;
      canvas.height = 72;
      canvas.getContext('2d').fillRect(0, 0, 128, 72);
      const cam = new VirtualCamOut();
      cam.push(canvas); // not started: nothing
      await cam.start(64, 36, 30);
      await Promise.all([cam.push(canvas), cam.push(canvas), cam.push(canvas)]);
      for (const end = Date.now() + 10000; cam.sent < 2 && Date.now() < end; ) await new Promise((res) => setTimeout(res, 10));
      const counted = { sent: cam.sent, dropped: cam.dropped, inflight: cam.inflight, writes: [...writes] };
      const pending = cam.push(canvas);
      cam.stop();
      await pending;
      await new Promise((res) => setTimeout(res, 200));
      return { counted, after: { active: cam.active, inflight: cam.inflight, sent: cam.sent, writes } };
    } finally {
      window.velko.vcam = real;
    }
  });
  assert.deepEqual(r.counted, { sent: 2, dropped: 1, inflight: 0, writes: [64 * 36 * 3, 64 * 36 * 3] });
  assert.deepEqual(r.after, { active: false, inflight: 0, sent: 2, writes: [64 * 36 * 3, 64 * 36 * 3, 'stop'] });
  assert.deepEqual(errors, []);
});

test('refusals reach the page: a size not a multiple of 4, and a camera that is not installed', async () => {
  const { page } = await plainStudio();
  assert.equal(await page.evaluate(() => window.__CASCA__.invoke('vcam_commit')), false, 'a commit with no camera');
  const refused = await page.evaluate(() => window.T.studio.vcam.start(1366, 768, 30));
  assert.deepEqual(refused, { ok: false, error: 'A resolução precisa ser múltipla de 4.' });
  await click(page, 'btnVcam');
  await page.waitForFunction(() => window.T.toasts.length > 0, null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => window.T.toasts), [
    { message: 'A câmera "Velko" não está instalada.', isError: true },
  ]);
  assert.equal(await page.evaluate(() => window.T.studio.vcam.active), false);
  assert.deepEqual(await page.evaluate(() => window.velko.vcam.info()), { velkoInstalled: false });
});

test('a camera worker that dies under the page makes commits fail with "câmera parada" and the output goes on', async () => {
  const { host } = await cameraHost(process.env.VP_DYING_CAMERA_SO);
  const { page, errors } = await studio(host, { output: { width: 1280, height: 720, fps: 30 }, vcam: { width: 1280, height: 720 } });
  await click(page, 'btnVcam');
  await page.waitForFunction(() => window.T.studio.vcam.active, null, { timeout: 15000 });
  // The stand-in library's worker ends inside its second frame; from then on every commit fails.
  const failed = await page.evaluate(async () => {
    for (const end = Date.now() + 20000; Date.now() < end; ) {
      const r = await window.__CASCA__.invoke('vcam_commit').then(
        () => null,
        (e) => ({ error: String(e?.message ?? e) }),
      );
      if (r) return r;
      await new Promise((res) => setTimeout(res, 100));
    }
    return { error: 'nenhum commit falhou' };
  });
  assert.deepEqual(failed, { error: 'câmera parada' });
  // The page keeps drawing, converting and writing: nothing froze.
  const before = await page.evaluate(() => ({ ticks: window.T.ticks(), sent: window.T.studio.vcam.sent, written: window.velko.vcam.running() }));
  await sleep(2500);
  const later = await page.evaluate(() => ({ ticks: window.T.ticks(), stats: document.getElementById('stats').textContent }));
  assert.ok(later.ticks - before.ticks >= 3, JSON.stringify([before, later]));
  assert.match(later.stats, /cam virtual [1-9]\d* quadros/);
  assert.equal(before.written, true);
  assert.deepEqual(errors, []);
});

test('the hint offers the installer; once it has run the camera is installed and the hint says no more', async () => {
  const { page, env } = await plainStudio();
  const link = () =>
    page.evaluate(() => [...document.querySelectorAll('#vcamHint a')].map((a) => a.textContent));
  // A fresh document: the controls ask at start whether the camera is installed.
  await page.reload();
  await page.waitForFunction(() => window.T_READY === true, null, { timeout: 20000 });
  await page.waitForFunction(() => document.querySelector('#vcamHint a') !== null, null, { timeout: 10000 });
  assert.deepEqual(await link(), ['Instalar a câmera "Velko"']);
  await page.evaluate(() => document.querySelector('#vcamHint a').click());
  await page.waitForFunction(() => window.T.toasts.length > 0, null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => window.T.toasts), [
    { message: 'Confirme o "Sim" do Windows. Depois de instalar, desligue e ligue a câmera virtual.', isError: false },
  ]);
  const installed = await page.evaluate(async () => {
    for (const end = Date.now() + 15000; Date.now() < end; await new Promise((res) => setTimeout(res, 200)))
      if ((await window.velko.vcam.info()).velkoInstalled) return true;
    return false;
  });
  assert.equal(installed, true);
  assert.ok(existsSync(join(env.ProgramData, 'Velko/camera/x64/libvelko-camera.so')));
  // The hint looks again a few seconds later and drops the link.
  await page.waitForFunction(() => document.querySelector('#vcamHint a') === null, null, { timeout: 20000 });
  assert.match(await page.evaluate(() => document.getElementById('vcamHint').textContent), /escolha a câmera Velko\.$/);
});
