// Every output at once, as a person would run them: the studio (real host, Chromium, a captured 1920x1080
// window and the fake camera on "Foco na tela") recording, sending to the virtual camera and, with
// `stream`, live to a real nginx-rtmp, at 1920x1080 and 30 fps. Prints the render rate from the statistics
// line, the virtual camera's sent and dropped frames, the recording's bytes per second against its bitrate,
// and the page main thread's busy share. The camera library comes from a ProgramData of the run's own. The
// window shows a clock that changes all the time; with `parada`, four still quadrants (a slide).
//
//   node bench/page/outputs-bench.mjs [seconds=60] [headless|janela] [stream] [parada]
// VELKO_CAMERA_SO names the camera library to use (cmake passes the build's).
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, readdirSync, statSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { printProfile } from './perfil.mjs';
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startXvfb, openWindow } from '../../tests/page/tela/desktop.mjs';
import { startRtmp } from '../../tests/page/outputs/media.mjs';

const seconds = Math.max(10, Number(process.argv[2]) || 60);
const modo = process.argv[3] === 'janela' ? 'janela' : 'headless';
const withStream = process.argv.includes('stream');
const still = process.argv.includes('parada');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const BITRATE_KBPS = 8000;

const work = mkdtempSync(join(tmpdir(), 'vp-saidas-'));
const folder = join(work, 'gravacoes');
mkdirSync(folder);
const programData = join(work, 'ProgramData');
if (process.env.VELKO_CAMERA_SO) {
  mkdirSync(join(programData, 'Velko/camera/x64'), { recursive: true });
  copyFileSync(process.env.VELKO_CAMERA_SO, join(programData, 'Velko/camera/x64/libvelko-camera.so'));
}
const rtmp = withStream ? await startRtmp() : null;
const xvfb = await startXvfb();
const janela = await openWindow(xvfb.display, 'Relógio', 1920, 1080, { clock: !still });
const env = { DISPLAY: xvfb.display, ProgramData: programData, VELKO_CAMERA_NAMESPACE: `vp-saidas-${process.pid}-` };
const host = await startHost({ env });
const { page, context, close } = await openPage(host, {
  headless: modo === 'headless',
  env,
  launchArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
});
page.on('pageerror', (e) => console.error('[página]', String(e)));
try {
  console.log(`carga antes: ${loadavg().map((l) => l.toFixed(2)).join(' ')} (2 núcleos)`);
  await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 30000 });
  await page.evaluate(
    async ({ folder, bitrate, server }) => {
      const v = window.__velko;
      await v.store.set({
        record: { folder, remux: false, bitrateKbps: bitrate },
        output: { width: 1920, height: 1080, fps: 30 },
        vcam: { width: 1280, height: 720 },
        ...(server ? { stream: { server, key: 'bancada', bitrateKbps: 4500 } } : {}),
      });
      v.casca.ir('reuniao');
      const entry = (await window.velko.listSources('window', false)).find((w) => w.name === 'Relógio');
      if (!(await v.useScreen(entry))) throw new Error('a captura não começou');
      const cam = document.getElementById('camSelect');
      cam.value = cam.options[1].value;
      cam.dispatchEvent(new Event('change'));
      window.__linhas = [];
      new MutationObserver(() => window.__linhas.push(document.getElementById('stats').textContent)).observe(
        document.getElementById('stats'),
        { childList: true, characterData: true, subtree: true },
      );
    },
    { folder, bitrate: BITRATE_KBPS, server: rtmp?.url('live') ?? null },
  );
  await page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 15000 });
  await page.evaluate(() => window.__velko.goTo(2));
  const click = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
  await click('btnRec');
  await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Parar gravação', null, { timeout: 20000 });
  await page.evaluate(() => window.__velko.toggleVcam());
  await page.waitForFunction(() => window.__velko.vcam?.active === true, null, { timeout: 20000 }).catch(() => {
    console.log('câmera virtual: não ligou (biblioteca ausente?)');
  });
  if (rtmp) {
    await click('btnLive');
    await page.waitForFunction(() => /Mb\/s$/.test(document.getElementById('liveRate').textContent), null, { timeout: 30000 });
  }
  await sleep(2000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  // VP_PERFIL=1: a CPU profile of the page for 5 s first.
  if (process.env.VP_PERFIL) await printProfile(cdp);
  const bytes = () => readdirSync(folder).reduce((n, f) => n + statSync(join(folder, f)).size, 0);
  const m0 = await metric();
  const b0 = bytes();
  const v0 = await page.evaluate(() => ({ dropped: window.__velko.vcam?.dropped ?? 0 }));
  await page.evaluate(() => {
    window.__linhas.length = 0;
  });
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  const m1 = await metric();
  const b1 = bytes();
  const r = await page.evaluate(() => ({ linhas: window.__linhas.slice(), dropped: window.__velko.vcam?.dropped ?? 0, rate: document.getElementById('liveRate')?.textContent ?? '' }));
  const parsed = r.linhas
    .map((l) => l.match(/(\d+) fps · render ([\d.]+) ms(?: · cam virtual (\d+) quadros)?/))
    .filter(Boolean)
    .map((m) => ({ fps: Number(m[1]), render: Number(m[2]), vcam: m[3] === undefined ? null : Number(m[3]) }));
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  const vcamSent = parsed.map((p) => p.vcam).filter((x) => x !== null);
  console.log(`studio ${modo}: recording + virtual camera${rtmp ? ' + live stream' : ''}, ${still ? 'still' : 'clock'} window, 1920x1080 at 30 fps, ${wall.toFixed(0)} s`);
  console.log(`render: fps mean ${mean(parsed.map((p) => p.fps)).toFixed(1)}, render mean ${mean(parsed.map((p) => p.render)).toFixed(1)} ms (${parsed.length} stats lines)`);
  console.log(`virtual camera: ${vcamSent.length ? mean(vcamSent).toFixed(1) : '—'} frames/s sent, ${r.dropped - v0.dropped} dropped in the page`);
  console.log(`recording: ${(((b1 - b0) * 8) / wall / 1000).toFixed(0)} kbit/s written against ${BITRATE_KBPS} kbit/s configured`);
  if (rtmp) console.log(`live stream: ${r.rate}`);
  console.log(`main thread busy ${(((m1.TaskDuration - m0.TaskDuration) / wall) * 100).toFixed(1)} % (script ${(((m1.ScriptDuration - m0.ScriptDuration) / wall) * 100).toFixed(1)} %)`);
  console.log(`carga depois: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  if (rtmp) await click('btnLive');
  await page.evaluate(() => window.__velko.toggleVcam());
  await click('btnRec');
  await page.waitForFunction(() => document.getElementById('btnRec').textContent === 'Gravar', null, { timeout: 120000 });
} finally {
  await close();
  await host.stop();
  await janela.close();
  await xvfb.stop();
  await rtmp?.stop();
  rmSync(work, { recursive: true, force: true });
}
