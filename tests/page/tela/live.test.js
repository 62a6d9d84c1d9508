// A captured 1920x1080 window at 30 fps for a minute, through the real host (--servir) and Chromium: the
// screen frame buffer follows the host's newest frame without a queue building up, also across a page that
// stops reading for 2 s, and the host's memory stays flat. The captured window shows the wall clock (see
// tela_janela), which the page reads back from every converted frame.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb, openWindow } from './desktop.mjs';

let xvfb;
let host;
let opened;
let janela;

before(async () => {
  xvfb = await startXvfb();
  host = await startHost({ env: { DISPLAY: xvfb.display } });
  janela = await openWindow(xvfb.display, 'Relógio', 1920, 1080, { clock: true });
  opened = await openPage(host, { path: '/projector.html' });
});

after(async () => {
  await opened?.close();
  await janela?.close();
  await host?.stop();
  await xvfb?.stop();
});

const residentMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

test('for a minute the page follows the newest frame, also after it stopped reading for 2 s', async () => {
  const memory = [];
  const sampler = setInterval(() => memory.push([Date.now(), residentMb(host.process.pid)]), 1000);
  const started = Date.now();
  let r;
  try {
    r = await opened.page.evaluate(async () => {
      await import('/js/bridge-vorlen.js');
      const S = await import('/js/sources.js');
      const alvo = (await window.velko.listSources('window', false)).find((w) => w.name === 'Relógio');
      const buf = await window.velko.tela.iniciar(alvo.id, 1920, 1080, 30, false);
      const src = new S.VideoSource('screen');
      src.setNative(buf);
      const strip = new OffscreenCanvas(512, 1).getContext('2d', { willReadFrequently: true });
      const words = new Uint32Array(buf, 0, 16);
      const bytes = new Uint8Array(buf);
      const frames = []; // converted: [page time ms, delay ms, sequence number, stamp]
      const arrived = []; // in the page's buffer, before conversion: the same
      const start = Date.now();
      let busy = null;
      let seen = src.version;
      let seq = 0;
      let lastConverted = 0;
      while (Date.now() - start < 60000) {
        if (!busy && Date.now() - start > 30000) {
          // The page's thread is busy for 2 s: it takes no frame meanwhile.
          const from = Date.now();
          while (Date.now() - from < 2000);
          busy = { from, to: Date.now() };
        }
        if (words[0] !== seq && words[0] !== 0) {
          // The stamp straight from the luma bytes of row 8 of the frame the buffer names.
          seq = words[0];
          const base = 64 + words[1] * words[4] + 8 * words[2];
          let stamp = 0;
          for (let bit = 0; bit < 32; bit++) stamp = stamp * 2 + (bytes[base + bit * 16 + 8] > 128 ? 1 : 0);
          const now = Date.now();
          arrived.push([now - start, (now % 2 ** 32) - stamp, seq, stamp]);
        }
        // Converted about once a second: the page's own conversion speed is not what is measured here.
        if (Date.now() - lastConverted > 1000) {
          lastConverted = Date.now();
          src.raw;
        }
        if (src.version !== seen) {
          seen = src.version;
          strip.drawImage(src.frame, 0, 8, 512, 1, 0, 0, 512, 1);
          const now = Date.now();
          const row = strip.getImageData(0, 0, 512, 1).data;
          let stamp = 0;
          for (let bit = 0; bit < 32; bit++) stamp = stamp * 2 + (row[(bit * 16 + 8) * 4 + 1] > 128 ? 1 : 0);
          frames.push([now - start, (now % 2 ** 32) - stamp, src.native.seq, stamp]);
        }
        await new Promise((ok) => setTimeout(ok, 1));
      }
      await window.velko.tela.parar();
      return { frames, arrived, busy: { from: busy.from - start, to: busy.to - start }, start };
    });
  } finally {
    clearInterval(sampler);
  }
  const { frames, arrived, busy } = r;
  // Frames grabbed before the middle of the busy stretch are old by then; all later ones are as new as the
  // host's capture keeps up.
  const busyMiddle = r.start + (busy.from + busy.to) / 2;
  const afterBusy = arrived.filter(([t]) => t >= busy.to);
  const freshAt = afterBusy.findIndex(([, , , stamp]) => stamp >= busyMiddle % 2 ** 32);
  const early = arrived.filter(([t]) => t > 5000 && t < 15000).map(([, d]) => d);
  const late = arrived.filter(([t]) => t > 50000).map(([, d]) => d);
  console.log(
    `frames in the buffer ${arrived.length}, converted ${frames.length}; median delay to the buffer early ` +
      `${median(early)} ms, late ${median(late)} ms; to the converted frame ${median(frames.map(([, d]) => d))} ms; ` +
      `after the busy stretch: ${freshAt} old frame(s), the first newer one ${afterBusy[freshAt]?.[0] - busy.to} ms later`,
  );

  assert.ok(frames.length > 5, `frames converted: ${frames.length}`);
  assert.ok(arrived.length > 10, `frames in the buffer: ${arrived.length}`);
  // Frames only go forward, in the buffer and converted.
  for (const list of [arrived, frames])
    for (let i = 1; i < list.length; i++) assert.ok(list[i][2] > list[i - 1][2], `frame ${i} stepped back`);

  // No queue builds up: a frame reaches the page's buffer only after the page took the one before it, so
  // each frame was grabbed after the page took the frame two before it, give or take the host's own time
  // from grab to publish (generously a second on a busy machine). A queue would keep older frames coming.
  const behind = [];
  for (let i = 2; i < arrived.length; i++) {
    if (arrived[i - 2][0] >= busy.from - 100 && arrived[i - 2][0] <= busy.to + 100) continue;
    const grabbed = arrived[i][3];
    const takenBefore = (r.start + arrived[i - 2][0]) % 2 ** 32;
    if (grabbed < takenBefore - 1000) behind.push([i, takenBefore - grabbed]);
  }
  assert.deepEqual(behind.slice(0, 5), [], 'frames grabbed well before the page took the frame two before them');

  // While the page was busy the host skipped frames instead of queueing them: after the busy stretch the
  // page gets at most the frame that was on its way and the one waiting behind it (replaced by every newer
  // grab until the page took the first), then the newest.
  assert.ok(freshAt >= 0, 'no newer frame after the busy stretch');
  assert.ok(freshAt <= 2, `${freshAt} old frames were applied after the busy stretch`);
  const before = arrived.filter(([t]) => t < busy.from).pop();
  assert.ok(afterBusy[freshAt][2] - before[2] >= 2, 'the host skipped no frame while the page was busy');

  // Host memory stays flat: from ten seconds in to the end.
  const settled = memory.filter(([t]) => t - started > 10000).map(([, mb]) => mb);
  assert.ok(Math.max(...settled) - settled[0] <= 30, `host memory from ${settled[0]} to ${Math.max(...settled)} MB`);
});
