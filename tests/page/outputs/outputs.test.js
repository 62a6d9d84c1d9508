// Recording and live streaming from the page end to end: the real host (--servir) with the real ffmpeg, a
// real nginx-rtmp on loopback, the page in Chromium with a painted canvas and a tone in the mix, driven
// through the studio's own buttons and selects. The controller is replaced by a small start-up that wires
// only the sound and output controls, so these behaviours do not depend on the rest of the studio.
// VP_MODO=janela runs the page in a real browser window on an Xvfb of the suite's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, basename } from 'node:path';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { FAKE_MEDIA, startRtmp, probe, plays, lastVideoTime, ffmpegChildren, pageMedia, flashesAndBeeps } from './media.mjs';
import { clockText, rateText, isStreamError, ffmpegText, fileName, conversationView } from '../../../page/js/outputs.js';

const HAND_OVER_MS = 1500;
const WINDOW = process.env.VP_MODO === 'janela';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in start-up: the studio's objects and its settings copy as the controller has them.
const START_UP = `
import { Mixer, controles as sound } from './audio.js';
import { Recorder, Streamer, controles as outputs } from './outputs.js';
const api = window.velko;
let settings = await api.settings.get();
const store = {
  ui: { micId: '', micNoise: true, sysAudio: false, micVol: 1, sysVol: 1 },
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
const mixer = new Mixer();
mixer.attach('mic', (${pageMedia.toString()})());
const studio = {
  api, store, toast, mixer,
  canvas: document.getElementById('out'),
  recorder: new Recorder({ handOverMs: ${HAND_OVER_MS} }),
  streamer: new Streamer({ handOverMs: ${HAND_OVER_MS} }),
  // Stands in for the virtual camera output, which is not part of this build yet: slow to start, as the host's is.
  vcam: {
    active: false,
    starts: [],
    stops: 0,
    async start(w, h, fps) {
      this.starts.push([w, h, fps]);
      await new Promise((r) => setTimeout(r, 400));
      this.active = true;
      return { ok: true, name: 'Velko' };
    },
    stop() {
      this.active = false;
      this.stops++;
    },
    // The tracks it is told to take its frames from (ids; null for the canvas itself).
    fed: [],
    feedFrom(track) {
      this.fed.push(track ? track.id : null);
    },
  },
  clock: { start(fps) { window.clockFps = fps; } },
  emReuniao: false,
  casca: {
    irAjustes(section) {
      window.settingsOpened = section;
      for (let e = document.getElementById('rtmpKey'); e; e = e.parentElement) e.hidden = false;
    },
  },
};
const groups = [sound(studio), outputs(studio)];
for (const g of groups) g.init();
window.T = { studio, toasts, store, groups };
window.T_READY = true;
`;

let host;
let xvfb;
let rtmp;
let folder;
const opened = [];

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'vp-gravacoes-'));
  if (WINDOW) {
    xvfb = await startXvfb({ width: 1600, height: 1000 });
    process.env.DISPLAY = xvfb.display; // the browsers this suite launches open their windows there
  }
  rtmp = await startRtmp();
  host = await startHost();
});

after(async () => {
  for (const o of opened) await o.close().catch(() => {});
  await host?.stop();
  await rtmp?.stop();
  await xvfb?.stop();
  rmSync(folder, { recursive: true, force: true });
});

// The studio page of `h` with the stand-in start-up, the recording folder of this run and `settings`. The
// shared host's page is opened once and reloaded for each test: a fresh document, the same browser.
let shared = null;
async function studio(h = host, settings = {}) {
  let o = h === host ? shared : null;
  if (!o) {
    o = await openPage(h, { launchArgs: FAKE_MEDIA, headless: !WINDOW });
    opened.push(o);
    o.errors = [];
    o.page.on('pageerror', (e) => o.errors.push(String(e)));
    await o.page.route('**/js/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: START_UP }));
    if (h === host) shared = o;
  }
  const { page, errors } = o;
  errors.length = 0;
  await page.reload();
  await page.waitForFunction(() => window.T_READY === true, null, { timeout: 20000 });
  await page.evaluate(
    (patch) => window.T.store.set(patch),
    { record: { folder, remux: true }, output: { width: 1920, height: 1080, fps: 30 }, ...settings },
  );
  return { page, errors };
}

const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const toasts = (page) => page.evaluate(() => window.T.toasts);
const waitText = (page, id, want, timeout = 30000) =>
  page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], { timeout });

// The saved file's name from "Salvo: <name>", found in the recording folder.
async function savedFile(page) {
  const shown = await text(page, 'lastFile');
  assert.match(shown, /^Salvo: Pradnel .+\.(mp4|mkv)$/);
  return join(folder, shown.slice('Salvo: '.length));
}

test('the small texts: clock, rate, error words, file name and ffmpeg line', () => {
  const clocks = [
    [0, '00:00'],
    [59999, '00:59'],
    [61000, '01:01'],
    [3599000, '59:59'],
    [3600000, '1:00:00'],
    [36061000, '10:01:01'],
  ];
  for (const [ms, want] of clocks) assert.equal(clockText(ms), want, `${ms} ms`);
  assert.equal(rateText(2345), '2.3 Mb/s');
  assert.equal(rateText(800), '0.8 Mb/s');
  for (const line of ['Connection REFUSED', 'Error opening output', 'Input/output error', 'auth Denied', 'Invalid data', 'x failed'])
    assert.equal(isStreamError(line), true, line);
  for (const line of ['Stream mapping:', 'frame=  30 fps=30', '']) assert.equal(isStreamError(line), false, line);
  assert.equal(fileName('C:\\Users\\a\\Videos\\Pradnel 1.mp4'), 'Pradnel 1.mp4');
  assert.equal(fileName('/home/a/Pradnel 2.mkv'), 'Pradnel 2.mkv');
  assert.equal(
    ffmpegText({ ok: true, version: 'ffmpeg version 6.1.1-3 Copyright (c) 2000-2023 the FFmpeg developers' }),
    'ffmpeg version 6.1.1-3',
  );
  assert.equal(ffmpegText({ ok: false, error: 'x' }), 'ffmpeg não encontrado (só gravação em .mkv/.webm)');
});

test('the conversation indicator and the tray tip follow the recording state', () => {
  const person = { identidade: 'a', nome: 'A', falaSeg: 1, pedacos: 0, falando: true };
  const cases = [
    [{ ligado: false, naFila: 0 }, { shown: false, dot: 'ponto', status: 'Parada', button: 'Gravar a conversa', queue: '', tip: 'Vandrel Pradnel' }],
    [
      { ligado: true, souOGravador: true, pessoas: [person], naFila: 1 },
      { shown: true, dot: 'ponto gravando', status: 'Gravando a conversa · 1 pessoa', button: 'Pausar gravação', queue: '1 pedaço esperando para subir.', tip: 'Vandrel Pradnel · gravando a conversa · 1 na fila' },
    ],
    [
      { ligado: true, souOGravador: true, pessoas: [person, person, person], naFila: 0 },
      { shown: true, dot: 'ponto gravando', status: 'Gravando a conversa · 3 pessoas', button: 'Pausar gravação', queue: '', tip: 'Vandrel Pradnel · gravando a conversa' },
    ],
    [
      { ligado: true, souOGravador: false, quemGrava: 'Rita', pessoas: [], naFila: 2 },
      { shown: true, dot: 'ponto', status: 'Gravando na máquina de Rita', button: 'Gravar a conversa', queue: '2 pedaços esperando para subir.', tip: 'Vandrel Pradnel' },
    ],
    [
      { ligado: true, souOGravador: false, quemGrava: '', pessoas: [], naFila: 0 },
      { shown: true, dot: 'ponto', status: 'Gravando na máquina de outra pessoa', button: 'Gravar a conversa', queue: '', tip: 'Vandrel Pradnel' },
    ],
  ];
  for (const [state, want] of cases) assert.deepEqual({ ...conversationView(state), error: undefined }, { ...want, error: undefined });
  assert.equal(conversationView({ ligado: true, ultimoErro: 'sem rede' }).error, 'sem rede');
});

test('record, pause, continue, stop: an MP4 as long as the wall time without the pause', async () => {
  const { page, errors } = await studio();
  const line = await text(page, 'fmtInfo');
  assert.match(line, /^Gravação: video\/x-matroska;codecs=avc1,opus · Transmissão: video\/x-matroska;codecs=avc1,opus · ffmpeg version \S+$/);

  const wallStart = Date.now();
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  assert.equal(await hidden(page, 'pillRec'), false);
  assert.equal(await text(page, 'btnPause'), 'Pausar gravação');
  await sleep(2500);
  const pauseStart = Date.now();
  await click(page, 'btnPause');
  assert.equal(await text(page, 'btnPause'), 'Continuar gravação');
  await sleep(600);
  const paused = await text(page, 'recTime');
  assert.match(paused, /^⏸ 00:0\d$/);
  await sleep(3000);
  assert.equal(await text(page, 'recTime'), paused, 'the clock stands still while paused');
  await click(page, 'btnPause');
  const pauseEnd = Date.now();
  assert.equal(await text(page, 'btnPause'), 'Pausar gravação');
  await sleep(2500);
  const elapsed = await page.evaluate(() => window.T.studio.recorder.elapsed);
  const wall = Date.now() - wallStart - (pauseEnd - pauseStart);
  // Each step waits for the page; on a busy machine a round trip takes a few hundred milliseconds.
  assert.ok(Math.abs(elapsed - wall) < 1000, `elapsed ${elapsed} ms, wall time without the pause ${wall} ms`);

  await click(page, 'btnRec');
  assert.equal(await text(page, 'btnRec'), 'Finalizando…');
  await waitText(page, 'btnRec', 'Gravar');
  assert.equal(await hidden(page, 'pillRec'), true);
  assert.equal(await hidden(page, 'btnPause'), true);
  const file = await savedFile(page);
  assert.match(file, /\.mp4$/);
  const p = probe(file);
  assert.deepEqual(p.streams.sort(), ['audio:aac', 'video:h264']);
  assert.ok(Math.abs(p.duration - elapsed / 1000) < 1.0, `duration ${p.duration} s, recorded ${elapsed} ms`);
  assert.deepEqual((await toasts(page)).at(-1), { message: 'Gravação salva.', isError: false });

  // Stopped while paused, a new recording starts unpaused.
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  await click(page, 'btnPause');
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  assert.equal(await text(page, 'btnPause'), 'Pausar gravação');
  await sleep(300);
  assert.doesNotMatch(await text(page, 'recTime'), /⏸/);
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');
  assert.deepEqual(errors, []);
});

test('size and frame rate are refused while an output runs and accepted otherwise', async () => {
  const { page } = await studio();
  const change = (id, value) =>
    page.evaluate(
      ([i, v]) => {
        const s = document.getElementById(i);
        s.value = v;
        s.dispatchEvent(new Event('change'));
      },
      [id, value],
    );
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  await change('outRes', '1280x720');
  await change('outFps', '60');
  assert.equal(await page.evaluate(() => document.getElementById('outRes').value), '1920x1080');
  assert.equal(await page.evaluate(() => document.getElementById('outFps').value), '30');
  assert.deepEqual((await toasts(page)).slice(-2), [
    { message: 'Pare gravação, transmissão e câmera virtual antes de mudar a saída.', isError: true },
    { message: 'Pare as saídas antes de mudar os quadros/s.', isError: true },
  ]);
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');

  await change('outRes', '1280x720');
  await page.waitForFunction(() => document.getElementById('out').width === 1280);
  await change('outFps', '60');
  await page.waitForFunction(() => window.clockFps === 60);
  const r = await page.evaluate(async () => ({
    canvas: [document.getElementById('out').width, document.getElementById('out').height],
    output: (await window.velko.settings.get()).output,
  }));
  assert.deepEqual(r, { canvas: [1280, 720], output: { fps: 60, height: 720, width: 1280 } });
});

test('a live stream reaches nginx-rtmp and shows its rate; stopping leaves a playable stream', async () => {
  const { page, errors } = await studio(host, { stream: { server: rtmp.url('live'), key: 'chave-teste', bitrateKbps: 1500 } });
  await click(page, 'btnLive');
  await waitText(page, 'btnLive', 'Encerrar transmissão');
  assert.equal(await hidden(page, 'pillLive'), false);
  await page.waitForFunction(() => /^\d+\.\d Mb\/s$/.test(document.getElementById('liveRate').textContent), null, {
    timeout: 20000,
  });
  await sleep(1500);
  await click(page, 'btnLive');
  assert.equal(await text(page, 'btnLive'), 'Transmitir');
  assert.equal(await hidden(page, 'pillLive'), true);
  let p = null;
  for (let i = 0; i < 50 && !(p && p.streams.includes('audio:aac')); i++) {
    await sleep(200);
    if (existsSync(rtmp.recorded('chave-teste'))) p = probe(rtmp.recorded('chave-teste'));
  }
  assert.ok(p, 'nginx recorded the stream');
  assert.deepEqual(p.streams.sort(), ['audio:aac', 'video:h264']);
  assert.ok(p.duration > 1, `duration ${p.duration}`);
  assert.deepEqual(
    (await toasts(page)).filter((t) => t.isError),
    [],
  );
  assert.deepEqual(errors, []);
});

test('without a key the settings open at the stream fields instead', async () => {
  const { page } = await studio(host, { stream: { server: rtmp.url('live'), key: '' } });
  await click(page, 'btnLive');
  assert.equal(await page.evaluate(() => window.settingsOpened), 'gravar');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'rtmpKey');
  assert.deepEqual((await toasts(page)).at(-1), {
    message: 'Coloque a chave de transmissão em Configurações (fica criptografada no Windows).',
    isError: true,
  });
  assert.equal(await text(page, 'btnLive'), 'Transmitir');
});

test('a server that refuses the stream gives the error toast and the button returns', async () => {
  const { page } = await studio(host, { stream: { server: rtmp.url('errada'), key: 'chave-recusada' } });
  await click(page, 'btnLive');
  await page.waitForFunction(() => window.T.toasts.some((t) => t.message.startsWith('A transmissão caiu')), null, {
    timeout: 30000,
  });
  assert.equal(await text(page, 'btnLive'), 'Transmitir');
  const got = await toasts(page);
  assert.ok(got.some((t) => t.isError && t.message.startsWith('Transmissão: ') && isStreamError(t.message)), JSON.stringify(got));
  assert.ok(!got.some((t) => t.message.includes('chave-recusada')), 'the key never shows');
  assert.deepEqual(got.at(-1), { message: 'A transmissão caiu. Confira servidor, chave e internet.', isError: true });
  assert.equal(await hidden(page, 'pillLive'), true);
});

test('ffmpeg killed mid-stream: the stream stops with a toast and what was sent plays', async () => {
  const { page } = await studio(host, { stream: { server: rtmp.url('live'), key: 'chave-morta', bitrateKbps: 1500 } });
  const before = ffmpegChildren(host.process.pid);
  await click(page, 'btnLive');
  await page.waitForFunction(() => /Mb\/s$/.test(document.getElementById('liveRate').textContent), null, {
    timeout: 20000,
  });
  await sleep(1500);
  const pids = ffmpegChildren(host.process.pid).filter((p) => !before.includes(p));
  assert.equal(pids.length, 1, `ffmpeg children: ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  await waitText(page, 'btnLive', 'Transmitir', 15000);
  assert.deepEqual((await toasts(page)).at(-1), {
    message: 'A transmissão caiu. Confira servidor, chave e internet.',
    isError: true,
  });
  await sleep(1000);
  assert.ok(plays(rtmp.recorded('chave-morta')));
  assert.ok(probe(rtmp.recorded('chave-morta')).duration > 1);
});

test('a chunk the host refuses ends the recording with a toast, and the written part plays', async () => {
  const { page } = await studio();
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  await sleep(2500);
  // The host loses the recording under the page's feet: later chunks are refused.
  const closed = await page.evaluate(() => window.velko.rec.close(window.T.studio.recorder.id));
  assert.equal(closed.ok, true);
  await waitText(page, 'btnRec', 'Gravar', 15000);
  const got = (await toasts(page)).at(-1);
  assert.deepEqual(got, { message: 'A gravação parou: gravação não encontrada.', isError: true });
  assert.equal(await hidden(page, 'pillRec'), true);
  assert.ok(plays(closed.file), closed.file);
  assert.ok(probe(closed.file).duration > 1.5);
});

test('a host that stops answering ends the recording; once it answers again the file is finished', async () => {
  const own = await startHost();
  try {
    const { page } = await studio(own);
    await click(page, 'btnRec');
    await waitText(page, 'btnRec', 'Parar gravação');
    await sleep(2500);
    own.process.kill('SIGSTOP');
    await sleep(HAND_OVER_MS + 1500);
    own.process.kill('SIGCONT');
    await waitText(page, 'btnRec', 'Gravar', 30000);
    const got = (await toasts(page)).at(-1);
    assert.match(got.message, /^A gravação parou: o programa não respondeu em \d+ s\. O que foi gravado até ali ficou salvo\.$/);
    const file = await savedFile(page);
    assert.match(basename(file), /\.mp4$/);
    assert.ok(plays(file));
    assert.ok(probe(file).duration > 1.5);
  } finally {
    await own.stop();
  }
});

test('a host that dies mid-recording ends it with a toast, and the file on disk plays', async () => {
  const own = await startHost();
  const ownFolder = mkdtempSync(join(tmpdir(), 'vp-gravacoes-'));
  const { page } = await studio(own, { record: { folder: ownFolder, remux: true } });
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  // Killed only once the host has written more than 1.5 s of picture, however slow the machine is, so the
  // check below is about what survives the kill and not about how fast the chunks came.
  const written = () => {
    const files = readdirSync(ownFolder);
    try {
      return files.length === 1 && lastVideoTime(join(ownFolder, files[0])) > 1.5;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 60 && !written(); i++) await sleep(500);
  own.process.kill('SIGKILL');
  await waitText(page, 'btnRec', 'Gravar', 15000);
  const got = (await toasts(page)).at(-1);
  assert.equal(got.isError, true);
  assert.match(got.message, /^A gravação parou: /);
  await own.stop();
  const left = readdirSync(ownFolder);
  assert.equal(left.length, 1, String(left));
  assert.match(left[0], /\.mkv$/);
  assert.ok(plays(join(ownFolder, left[0])));
  assert.ok(lastVideoTime(join(ownFolder, left[0])) > 1.5);
  rmSync(ownFolder, { recursive: true, force: true });
});

test('the virtual camera toggles once per finished toggle and restarts at a new size', async () => {
  const { page } = await studio(host, { vcam: { width: 1280, height: 720 } });
  // Followed by the installer's link where the camera is not installed on this machine.
  assert.match(await text(page, 'vcamHint'), /^No Meet, Zoom, Teams ou Orbeza, escolha a câmera Velko\./);
  await page.evaluate(() => {
    document.getElementById('btnVcam').click();
    document.getElementById('btnVcam').click();
  });
  await page.waitForFunction(() => window.T.studio.vcam.active);
  assert.equal(await hidden(page, 'pillVcam'), false);
  assert.deepEqual(await page.evaluate(() => window.T.studio.vcam.starts), [[1280, 720, 30]]);
  await page.evaluate(() => {
    const s = document.getElementById('outRes');
    s.value = '1280x720';
    s.dispatchEvent(new Event('change'));
  });
  assert.equal(await page.evaluate(() => document.getElementById('outRes').value), '1920x1080');
  await page.evaluate(() => {
    const s = document.getElementById('vcamRes');
    s.value = '1920x1080';
    s.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => window.T.studio.vcam.starts.length === 2 && window.T.studio.vcam.active);
  assert.deepEqual(await page.evaluate(() => [window.T.studio.vcam.starts[1], window.T.studio.vcam.stops]), [[1920, 1080, 30], 1]);
  assert.deepEqual((await page.evaluate(() => window.velko.settings.get())).vcam, { height: 1080, width: 1920 });
  await click(page, 'btnVcam');
  assert.equal(await page.evaluate(() => window.T.studio.vcam.active), false);
  assert.equal(await hidden(page, 'pillVcam'), true);
});

test('the canvas capture lives only while the recording or the stream runs, and feeds the virtual camera meanwhile', async () => {
  const { page, errors } = await studio(host, { stream: { server: rtmp.url('live'), key: 'chave-partilha', bitrateKbps: 1500 } });
  // Every capture of the canvas the controls make.
  await page.evaluate(() => {
    const canvas = window.T.studio.canvas;
    const capture = canvas.captureStream.bind(canvas);
    window.capturas = [];
    canvas.captureStream = (fps) => {
      const stream = capture(fps);
      window.capturas.push(...stream.getVideoTracks());
      return stream;
    };
  });
  const state = () =>
    page.evaluate(() => ({
      captures: window.capturas.map((t) => t.readyState),
      fed: window.T.studio.vcam.fed.map((id) => (id === null ? null : window.capturas.findIndex((t) => t.id === id))),
    }));
  await click(page, 'btnVcam');
  await page.waitForFunction(() => window.T.studio.vcam.active);
  assert.deepEqual((await state()).captures, [], 'the camera alone captures nothing');
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  assert.deepEqual(await state(), { captures: ['live'], fed: [null, 0] });
  await click(page, 'btnLive');
  await waitText(page, 'btnLive', 'Encerrar transmissão');
  assert.deepEqual((await state()).captures, ['live'], 'the stream shares the capture of the recording');
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');
  assert.deepEqual(await state(), { captures: ['live'], fed: [null, 0, 0, 0] });
  await click(page, 'btnLive');
  await waitText(page, 'btnLive', 'Transmitir');
  await page.waitForFunction(() => window.capturas[0].readyState === 'ended');
  assert.deepEqual((await state()).fed.at(-1), null);
  // The next recording makes a capture of its own and lets it go at its end as well.
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');
  assert.deepEqual(await state(), { captures: ['ended', 'ended'], fed: [null, 0, 0, 0, null, 1, null] });
  await click(page, 'btnVcam');
  assert.deepEqual(errors, []);
});

test('sound controls: the chosen microphone is opened for the meeting or not, failures are toasts', async () => {
  const { page } = await studio();
  const choose = (id) =>
    page.evaluate((value) => {
      const s = document.getElementById('micSelect');
      s.add(new Option(value, value));
      s.value = value;
      s.dispatchEvent(new Event('change'));
    }, id);
  const micSettings = () =>
    page.evaluate(() => {
      const t = window.T.studio.mixer.channels.mic.stream?.getAudioTracks()[0];
      return t ? { state: t.readyState, echo: t.getSettings().echoCancellation, noise: t.getSettings().noiseSuppression } : null;
    });
  const tone = await page.evaluateHandle(() => window.T.studio.mixer.channels.mic.stream);
  await choose('default');
  await page.waitForFunction((t) => {
    const s = window.T.studio.mixer.channels.mic.stream;
    return s && s !== t;
  }, tone);
  assert.equal(await tone.evaluate((t) => t.getAudioTracks()[0].readyState), 'ended');
  assert.deepEqual(await micSettings(), { state: 'live', echo: false, noise: true });
  await page.evaluate(() => {
    window.T.studio.emReuniao = true;
    for (const g of window.T.groups) g.modoReuniao?.(true);
  });
  await page.waitForFunction(() => window.T.studio.mixer.channels.mic.stream?.getAudioTracks()[0]?.getSettings().echoCancellation === true);
  await choose('');
  await page.waitForFunction(() => window.T.studio.mixer.channels.mic.stream === null);
  await choose('nao-existe');
  await page.waitForFunction(() => window.T.toasts.length > 0);
  const got = (await toasts(page)).at(-1);
  assert.equal(got.isError, true);
  assert.match(got.message, /^Microfone indisponível: OverconstrainedError$/);

  // Computer sound comes through the sharing picker (this browser's fake one gives a sound track too); only
  // the sound is kept, and switching it off releases it.
  await page.evaluate(() => {
    for (let e = document.getElementById('sysAudio'); e; e = e.parentElement) e.hidden = false;
  });
  await page.click('#sysAudio');
  await page.waitForFunction(() => window.T.studio.mixer.channels.system?.stream);
  const shared = await page.evaluateHandle(() => window.T.studio.mixer.channels.system.stream);
  assert.deepEqual(await shared.evaluate((s) => s.getTracks().map((t) => [t.kind, t.readyState])), [['audio', 'live']]);
  await page.click('#sysAudio');
  await page.waitForFunction(() => window.T.studio.mixer.channels.system.stream === null);
  assert.deepEqual(await shared.evaluate((s) => s.getTracks().map((t) => t.readyState)), ['ended']);
  assert.equal((await toasts(page)).length, 1);
});

// The canvas and the mix as the outputs receive them; the screen's own way to the canvas is the studio's test.
test('picture and sound stay in step: a flash and its beep are typically within 100 ms in the MP4', async () => {
  const { page } = await studio();
  // Every second the canvas turns white and a beep starts, at the same instant, for 200 ms each.
  await page.evaluate(() => {
    const tone = new AudioContext({ sampleRate: 48000 });
    const dest = tone.createMediaStreamDestination();
    const start = tone.currentTime + 0.5;
    // The flashes follow the beeps' own clock.
    window.paint = (g, canvas) => {
      const t = tone.currentTime - start;
      g.fillStyle = t >= 0 && t % 1 < 0.2 ? '#fff' : '#000';
      g.fillRect(0, 0, canvas.width, canvas.height);
    };
    for (let i = 0; i < 12; i++) {
      const osc = new OscillatorNode(tone, { frequency: 1000 });
      osc.connect(new GainNode(tone, { gain: 0.5 })).connect(dest);
      osc.start(start + i);
      osc.stop(start + i + 0.2);
    }
    window.T.studio.mixer.attach('mic', dest.stream);
  });
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Parar gravação');
  await sleep(8000);
  await click(page, 'btnRec');
  await waitText(page, 'btnRec', 'Gravar');
  const { flashes, beeps } = flashesAndBeeps(await savedFile(page));
  assert.ok(flashes.length >= 5, `flashes ${flashes}`);
  // Signed: positive when the beep comes after its flash.
  const offsets = flashes.map((f) => beeps.reduce((best, b) => (Math.abs(b - f) < Math.abs(best) ? b - f : best), Infinity));
  const gaps = offsets.map(Math.abs);
  console.log(`beep after flash (ms): ${offsets.map((o) => Math.round(o * 1000)).join(' ')}`);
  // The sound comes 40 to 90 ms after its picture here; on a machine shared by many builds a single flash
  // can reach about 120 ms, so the typical gap is held to 100 ms and every gap to 150 ms.
  const median = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
  assert.ok(median <= 0.1, `median gap ${median}, flashes ${flashes}, beeps ${beeps}`);
  assert.ok(Math.max(...gaps) <= 0.15, `gaps ${gaps}, flashes ${flashes}, beeps ${beeps}`);
});
