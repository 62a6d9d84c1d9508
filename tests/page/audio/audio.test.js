// The studio's sound, run in the machine's Chromium with generated tones and its fake microphone: the level
// meter, gains and mute, attaching and detaching, the microphone's capture options, and a recording of the
// mix that must go on when its last source is removed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startPageServer } from '../support/page-server.js';
import { CHROMIUM } from '../support/browser.js';
import { startXvfb } from '../tela/desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const WINDOW = process.env.VP_MODO === 'janela';
let server;
let xvfb;
let context;
let profile;
let page;
const errors = [];

before(async () => {
  server = await startPageServer({ extra: { '/__prova/': path.join(here, 'harness') } });
  if (WINDOW) xvfb = await startXvfb({ width: 1280, height: 800 });
  profile = await fs.mkdtemp(path.join(os.tmpdir(), 'vp-som-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: false,
    viewport: { width: 800, height: 600 },
    env: WINDOW ? { ...process.env, DISPLAY: xvfb.display } : process.env,
    args: [
      ...(WINDOW ? [] : ['--headless=new']),
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding',
    ],
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${server.url}/__prova/harness.html`);
  await page.waitForFunction(() => window.T_READY === true);
});

after(async () => {
  await context?.close().catch(() => {});
  if (profile) await fs.rm(profile, { recursive: true, force: true });
  await xvfb?.stop();
  await server?.close();
  assert.deepEqual(errors, []);
});

async function fresh() {
  await page.reload();
  await page.waitForFunction(() => window.T_READY === true);
}

test('the meter reads a peak on a decibel scale from -60 dBFS to 0 dBFS', async () => {
  const table = [
    { peak: 0, want: 0 },
    { peak: 0.5, want: 0.8997 },
    { peak: 1, want: 1 },
    { peak: 2, want: 1 },
    { peak: 0.001, want: 0 },
    { peak: 0.0001, want: 0 },
  ];
  const got = await page.evaluate(
    (peaks) =>
      peaks.map((p) => {
        const samples = new Float32Array(1024);
        samples[300] = -p; // a negative peak counts as much as a positive one
        return window.A.meterLevel(samples);
      }),
    table.map((c) => c.peak),
  );
  table.forEach((c, i) => assert.ok(Math.abs(got[i] - c.want) < 0.0005, `peak ${c.peak}: ${got[i]}`));
});

test('live tones through a channel read as their peaks on the meter', async () => {
  await fresh();
  const cases = [
    { amplitude: 0, want: 0, tol: 0.001 },
    { amplitude: 0.5, want: 0.8997, tol: 0.01 },
    { amplitude: 1, want: 1, tol: 0.01 },
    { amplitude: 0.001, want: 0, tol: 0.01 },
  ];
  const got = await page.evaluate(async (amplitudes) => {
    await window.T.resume();
    const mixer = new window.A.Mixer();
    const out = [];
    for (const a of amplitudes) {
      mixer.attach('mic', window.T.tone(a));
      out.push(await window.T.settledLevel(mixer, 'mic'));
    }
    return out;
  }, cases.map((c) => c.amplitude));
  cases.forEach((c, i) => assert.ok(Math.abs(got[i] - c.want) <= c.tol, `amplitude ${c.amplitude}: ${got[i]}`));
});

test('gains apply after the fact, mute silences and unmute restores the last volume', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    await window.T.resume();
    const { settledLevel, tone } = window.T;
    const mixer = new window.A.Mixer();
    // Set before any computer sound exists: creates the channel, and the sound later attached plays at 0.5.
    mixer.setVolume('system', 0.5);
    const created = 'system' in mixer.channels;
    mixer.attach('system', tone(1));
    const half = await settledLevel(mixer, 'system');
    mixer.setMuted('system', true);
    const muted = await settledLevel(mixer, 'system');
    mixer.setMuted('system', false);
    const unmuted = await settledLevel(mixer, 'system');
    mixer.setVolume('system', 0.001);
    const quiet = await settledLevel(mixer, 'system');
    return { created, half, muted, unmuted, quiet, volume: mixer.channels.system.volume };
  });
  assert.equal(r.created, true);
  assert.ok(Math.abs(r.half - 0.8997) < 0.01, `volume 0.5: ${r.half}`);
  assert.ok(r.muted < 0.01, `muted: ${r.muted}`);
  assert.ok(Math.abs(r.unmuted - 0.8997) < 0.01, `unmuted: ${r.unmuted}`);
  assert.ok(r.quiet < 0.01, `volume 0.001: ${r.quiet}`);
  assert.equal(r.volume, 0.001);
});

test('attaching replaces and stops the previous stream, detaching clears, the track stays the same', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    await window.T.resume();
    const { settledLevel, tone } = window.T;
    const mixer = new window.A.Mixer();
    const track = mixer.track;
    const neverAttached = mixer.level('mic');
    const first = tone(0.5);
    mixer.attach('mic', first);
    const second = tone(0.5);
    mixer.attach('mic', second);
    const afterReplace = { first: first.getTracks()[0].readyState, second: second.getTracks()[0].readyState };
    const playing = await settledLevel(mixer, 'mic');
    mixer.attach('mic', null);
    const nullAttach = { stream: mixer.channels.mic.stream, second: second.getTracks()[0].readyState };
    mixer.attach('mic', tone(0.5));
    mixer.detach('mic');
    mixer.detach('nunca');
    return {
      neverAttached,
      afterReplace,
      playing,
      nullAttach,
      detached: mixer.level('mic'),
      node: mixer.channels.mic.node,
      sameTrack: mixer.track === track,
      trackLive: mixer.track.readyState,
      names: Object.keys(mixer.channels),
    };
  });
  assert.equal(r.neverAttached, 0);
  assert.deepEqual(r.afterReplace, { first: 'ended', second: 'live' });
  assert.ok(r.playing > 0.85, `playing: ${r.playing}`);
  assert.deepEqual(r.nullAttach, { stream: null, second: 'ended' });
  assert.equal(r.detached, 0);
  assert.equal(r.node, null);
  assert.equal(r.sameTrack, true);
  assert.equal(r.trackLive, 'live');
  assert.deepEqual(r.names, ['mic']);
});

test('the microphone opens mono without automatic gain, with the requested processing', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    const open = async (...args) => {
      const stream = await window.A.captureMic(...args);
      const t = stream.getAudioTracks()[0];
      const s = t.getSettings();
      const got = {
        audio: stream.getAudioTracks().length,
        video: stream.getVideoTracks().length,
        // Mono is asked for; a stereo device without processing may still deliver two channels.
        channelCount: t.getConstraints().channelCount,
        autoGainControl: s.autoGainControl,
        noiseSuppression: s.noiseSuppression,
        echoCancellation: s.echoCancellation,
        deviceId: s.deviceId,
      };
      t.stop();
      return got;
    };
    const studio = await open('', false);
    const meeting = await open('default', true, true);
    let missing = null;
    try {
      await window.A.captureMic('nao-existe', true);
    } catch (e) {
      missing = e.name;
    }
    return { studio, meeting, missing };
  });
  assert.deepEqual(
    { ...r.studio, deviceId: undefined },
    { audio: 1, video: 0, channelCount: 1, autoGainControl: false, noiseSuppression: false, echoCancellation: false, deviceId: undefined },
  );
  assert.equal(r.meeting.noiseSuppression, true);
  assert.equal(r.meeting.echoCancellation, true);
  assert.equal(r.meeting.deviceId, 'default');
  assert.equal(r.missing, 'OverconstrainedError');
});

test('a recording of picture and mix keeps going after the mix loses its only source', async () => {
  await fresh();
  const r = await page.evaluate(async () => {
    await window.T.resume();
    const { tone, sleep } = window.T;
    const mixer = new window.A.Mixer();
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext('2d');
    let n = 0;
    const painter = setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, 320, 240);
    }, 33);
    mixer.attach('mic', tone(0.5));
    const stream = new MediaStream([canvas.captureStream(30).getVideoTracks()[0], mixer.track]);
    const rec = new MediaRecorder(stream, { mimeType: 'video/x-matroska;codecs=avc1,opus' });
    const chunks = [];
    rec.ondataavailable = (e) => chunks.push({ at: performance.now(), size: e.data.size });
    rec.start(1000);
    await sleep(2500);
    mixer.detach('mic');
    const removedAt = performance.now();
    await sleep(4500);
    const stopAt = performance.now();
    await new Promise((res) => {
      rec.onstop = res;
      rec.stop();
    });
    clearInterval(painter);
    // Chunks the recorder produced on its own, well after the removal (not the one that stop flushes).
    return chunks.filter((c) => c.at > removedAt + 2000 && c.at < stopAt && c.size > 0).length;
  });
  // Once the mix stopped carrying data the muxer waited for sound that never came and produced nothing.
  assert.ok(r >= 2, `chunks recorded after the removal: ${r}`);
});
