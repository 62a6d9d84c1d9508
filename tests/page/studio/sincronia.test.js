// Picture and sound in step through the whole chain of a captured window into a recording: the capture, the
// host's frames into the page, the scene, the encoder and the MP4, against a beep put into the microphone
// channel at the same wall-clock instants. The real host (--servir), Chromium with its fake devices, a
// window on a private Xvfb that turns white for the first 200 ms of every wall-clock second. It runs alone
// (see CMakeLists.txt): the chain's lag is what it measures, and another suite's browsers on the same two
// cores would add theirs. VP_MODO=janela runs the page in a real browser window on that Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb, openWindow } from '../tela/desktop.mjs';
import { flashesAndBeeps, wallClockBeeps } from '../outputs/media.mjs';

const MODO = process.env.VP_MODO === 'janela' ? 'janela' : 'headless';
const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let xvfb;
let folder;

before(async () => {
  xvfb = await startXvfb();
  folder = mkdtempSync(join(tmpdir(), 'vp-passo-'));
});

after(async () => {
  await xvfb?.stop();
  rmSync(folder, { recursive: true, force: true });
});

test('a captured window that flashes with a beep each second is recorded with flash and beep within 100 ms', async () => {
  const janela = await openWindow(xvfb.display, 'Pisca', 1920, 1080, { flash: true });
  const host = await startHost({
    env: { DISPLAY: xvfb.display },
    files: { 'dados/teste/settings.json': JSON.stringify({ record: { folder, remux: true } }) },
  });
  const { page, close } = await openPage(host, { headless: MODO === 'headless', launchArgs: FAKE_MEDIA, env: { DISPLAY: xvfb.display } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 20000 });
    const entry = (await page.evaluate(() => window.velko.listSources('window', false))).find((w) => w.name === 'Pisca');
    assert.ok(entry, 'the window is listed');
    assert.equal(await page.evaluate((e) => window.__velko.useScreen(e), entry), true);
    await page.evaluate(() => window.__velko.goTo(window.__velko.scenes.findIndex((c) => c.id === 'tela')));
    await page.evaluate(wallClockBeeps, 14);
    const button = () => page.evaluate(() => document.getElementById('btnRec').textContent);
    await page.evaluate(() => document.getElementById('btnRec').click());
    await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Parar gravação', null, { timeout: 20000 });
    await sleep(9000);
    await page.evaluate(() => document.getElementById('btnRec').click());
    await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Gravar', null, { timeout: 120000 });
    assert.equal(await button(), 'Gravar');
    const shown = await page.evaluate(() => document.getElementById('lastFile').textContent);
    assert.match(shown, /^Salvo: .+\.mp4$/);
    const { flashes, beeps } = flashesAndBeeps(join(folder, shown.slice('Salvo: '.length)));
    // The window flashes from before the first beep on: a flash with no beep within half a second has no
    // partner to be in step with.
    const offsets = flashes
      .map((f) => beeps.reduce((best, b) => (Math.abs(b - f) < Math.abs(best) ? b - f : best), Infinity))
      .filter((o) => Math.abs(o) < 0.5);
    console.log(`beep after flash (ms): ${offsets.map((o) => Math.round(o * 1000)).join(' ')}`);
    assert.ok(offsets.length >= 5, `flashes ${flashes}, beeps ${beeps}`);
    const gaps = offsets.map(Math.abs).sort((a, b) => a - b);
    assert.ok(gaps[gaps.length >> 1] <= 0.1, `gaps ${gaps}, flashes ${flashes}, beeps ${beeps}`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await host.stop();
    await janela.close();
  }
});
