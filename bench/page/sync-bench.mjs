// Picture and sound in step through the whole chain: a captured 1920x1080 window that turns white for the
// first 200 ms of every wall-clock second, a beep put into the microphone channel at the same wall-clock
// instants, the studio (real host, Chromium, "Tela cheia") recording to MP4. Prints, from the file as ffmpeg
// reads it, how long after each flash its beep comes, and the frame rate the recording got.
//
//   node bench/page/sync-bench.mjs [seconds=12] [headless|janela]
import { mkdtempSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startXvfb, openWindow } from '../../tests/page/tela/desktop.mjs';
import { flashesAndBeeps, wallClockBeeps } from '../../tests/page/outputs/media.mjs';

const seconds = Math.max(6, Number(process.argv[2]) || 12);
const modo = process.argv[3] === 'janela' ? 'janela' : 'headless';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const folder = mkdtempSync(join(tmpdir(), 'vp-passo-'));
const xvfb = await startXvfb();
const janela = await openWindow(xvfb.display, 'Pisca', 1920, 1080, { flash: true });
const settings = JSON.stringify({ record: { folder, remux: true } });
const host = await startHost({ env: { DISPLAY: xvfb.display }, files: { 'dados/teste/settings.json': settings } });
const { page, close } = await openPage(host, {
  headless: modo === 'headless',
  env: { DISPLAY: xvfb.display },
  launchArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
});
page.on('pageerror', (e) => console.error('[página]', String(e)));
try {
  console.log(`carga antes: ${loadavg().map((l) => l.toFixed(2)).join(' ')} (2 núcleos)`);
  await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 30000 });
  const entry = (await page.evaluate(() => window.velko.listSources('window', false))).find((w) => w.name === 'Pisca');
  if (!(await page.evaluate((e) => window.__velko.useScreen(e), entry))) throw new Error('a captura não começou');
  await page.evaluate(() => window.__velko.goTo(0));
  await page.evaluate(wallClockBeeps, seconds + 4);
  const text = () => page.evaluate(() => document.getElementById('btnRec').textContent);
  await page.evaluate(() => document.getElementById('btnRec').click());
  await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Parar gravação', null, { timeout: 20000 });
  await sleep(seconds * 1000);
  await page.evaluate(() => document.getElementById('btnRec').click());
  await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Gravar', null, { timeout: 120000 });
  if ((await text()) !== 'Gravar') throw new Error('a gravação não terminou');
  const shown = await page.evaluate(() => document.getElementById('lastFile').textContent);
  const file = join(folder, shown.slice('Salvo: '.length));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-count_frames', '-show_entries',
    'stream=nb_read_frames:format=duration', '-of', 'json', file], { encoding: 'utf8' });
  const info = JSON.parse(probe.stdout);
  const frames = Number(info.streams?.[0]?.nb_read_frames);
  const duration = Number(info.format?.duration);
  const { flashes, beeps } = flashesAndBeeps(file);
  const offsets = flashes.map((f) => beeps.reduce((best, b) => (Math.abs(b - f) < Math.abs(best) ? b - f : best), Infinity));
  const gaps = offsets.map(Math.abs).sort((a, b) => a - b);
  console.log(`studio ${modo}, captured flashing window, ${seconds} s recorded: ${frames} frames in ${duration.toFixed(1)} s (${(frames / duration).toFixed(1)} fps)`);
  console.log(`flashes ${flashes.length}, beeps ${beeps.length}; beep after flash (ms): ${offsets.map((o) => Math.round(o * 1000)).join(' ')}`);
  if (gaps.length) console.log(`gap median ${Math.round(gaps[gaps.length >> 1] * 1000)} ms, max ${Math.round(gaps.at(-1) * 1000)} ms`);
  console.log(`carga depois: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
} finally {
  await close();
  await host.stop();
  await janela.close();
  await xvfb.stop();
  rmSync(folder, { recursive: true, force: true });
}
