// The native capture end to end: the real host (--servir) lists and captures a window of an Xvfb started
// here, and the page shows it through the bridge, VideoSource and NV12NaPlaca in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb, openWindow } from './desktop.mjs';

let xvfb;
let host;
let opened;
let page;

before(async () => {
  xvfb = await startXvfb();
  host = await startHost({ env: { DISPLAY: xvfb.display } });
  opened = await openPage(host, { path: '/projector.html' });
  page = opened.page;
  await page.evaluate(async () => {
    await import('/js/bridge-vorlen.js');
    window.S = await import('/js/sources.js');
  });
});

after(async () => {
  await opened?.close();
  await host?.stop();
  await xvfb?.stop();
});

const QUADRANTS = [
  [200, 30, 60],
  [20, 180, 90],
  [40, 60, 220],
  [250, 250, 250],
];

test('a captured window reaches the page with its colours', async () => {
  // Its clock strip keeps the picture changing: the capture delivers changed pictures only.
  const janela = await openWindow(xvfb.display, 'Janela de prova', 640, 480, { ticking: true });
  try {
    const r = await page.evaluate(async () => {
      const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
      const screens = await window.velko.listSources('screen', false);
      const windows = await window.velko.listSources('window', true);
      const alvo = windows.find((w) => w.name === 'Janela de prova');
      const buf = await window.velko.tela.iniciar(alvo.id, 1920, 1080, 30, false);
      const src = new window.S.VideoSource('screen');
      src.setNative(buf, alvo.name, () => window.velko.tela.parar());
      for (let i = 0; i < 200 && src.version < 3; i++) {
        src.raw;
        await sleep(10);
      }
      const probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
      const px = (x, y) => {
        probe.drawImage(src.frame, x, y, 1, 1, 0, 0, 1, 1);
        return Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3));
      };
      const out = {
        screens: screens.map((s) => s.name),
        window: { id: alvo.id, bounds: alvo.bounds, thumb: alvo.thumb.slice(0, 23) },
        version: src.version,
        size: [src.width, src.height],
        px: [px(160, 120), px(480, 120), px(160, 360), px(480, 360)],
        capacity: new Uint32Array(buf, 0, 16)[4],
      };
      src.stop(); // asks the host to stop: nothing is reported when the window closes later
      return out;
    });
    assert.deepEqual(r.screens, ['Tela 1 (principal) · 1920×1080']);
    assert.deepEqual(r.window.bounds, { h: 480, w: 640, x: 0, y: 0 });
    assert.equal(r.window.thumb, 'data:image/jpeg;base64,');
    assert.ok(r.version >= 3, `frames converted: ${r.version}`);
    assert.deepEqual(r.size, [640, 480]);
    assert.equal(r.capacity, 3110400);
    r.px.forEach((got, q) =>
      assert.ok(
        got.every((v, i) => Math.abs(v - QUADRANTS[q][i]) <= 3),
        `quadrant ${q}: got ${JSON.stringify(got)}, want ${JSON.stringify(QUADRANTS[q])} ±3`,
      ),
    );
  } finally {
    await janela.close();
  }
});

test('closing the captured window tells the page with "tela:fim"', async () => {
  const janela = await openWindow(xvfb.display, 'Vai fechar', 320, 240);
  const id = await page.evaluate(async () => {
    window.fins = [];
    window.velko.tela.onFim((p) => window.fins.push(p));
    const alvo = (await window.velko.listSources('window', false)).find((w) => w.name === 'Vai fechar');
    await window.velko.tela.iniciar(alvo.id, 1280, 720, 30, true);
    return alvo.id;
  });
  await janela.close();
  await page.waitForFunction(() => window.fins.length > 0, null, { timeout: 5000 });
  const fins = await page.evaluate(() => window.fins);
  assert.deepEqual(fins, [{ erro: 'a janela foi fechada', id }]);
  await page.evaluate(() => window.velko.tela.parar());
});

test('bad starts are rejected with their texts', async () => {
  const r = await page.evaluate(async () => {
    const tries = [['screen:abc', 1920, 1080], ['window:1', 0, 1080]];
    const out = [];
    for (const [id, w, h] of tries) {
      try {
        await window.velko.tela.iniciar(id, w, h, 30, false);
        out.push('aceito');
      } catch (e) {
        out.push(String(e.message ?? e));
      }
    }
    return out;
  });
  assert.deepEqual(r, ['fonte inválida', 'largura e altura da saída precisam ser de pelo menos 2 pixels']);
});
