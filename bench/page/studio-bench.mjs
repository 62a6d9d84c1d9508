// The studio running as a person uses it: the real host (--servir) and the page in Chromium, a captured
// 1920x1080 window on a private Xvfb and the fake camera, on the meeting screen, for a while. Prints the frame
// rate and render time of the page's own statistics line, the main thread's busy share, and what the
// thumbnail timer costs.
//
//   node bench/page/studio-bench.mjs [seconds=60] [headless|janela]
import { printProfile } from './perfil.mjs';
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startXvfb, openWindow } from '../../tests/page/tela/desktop.mjs';

const seconds = Number(process.argv[2] || 60);
const modo = process.argv[3] === 'janela' ? 'janela' : 'headless';

const xvfb = await startXvfb();
const host = await startHost({ env: { DISPLAY: xvfb.display } });
const janela = await openWindow(xvfb.display, 'Relógio', 1920, 1080, { clock: true });
const { page, context, close } = await openPage(host, {
  headless: modo === 'headless',
  env: { DISPLAY: xvfb.display },
  launchArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
});
page.on('pageerror', (e) => console.error('[página]', String(e)));
try {
  await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 30000 });
  await page.evaluate(async () => {
    const v = window.__velko;
    v.casca.ir('reuniao');
    // The scene menu open, so that the thumbnails are drawn as while a person picks a scene.
    document.getElementById('rnCenas').hidden = false;
    const entry = (await window.velko.listSources('window', false)).find((w) => w.name === 'Relógio');
    if (!(await v.useScreen(entry))) throw new Error('a captura não começou');
    const cam = document.getElementById('camSelect');
    cam.value = cam.options[1].value;
    cam.dispatchEvent(new Event('change'));
    // Every thumbnail drawing is timed where the timer calls it.
    const thumbnail = v.comp.thumbnail.bind(v.comp);
    window.__miniaturas = { ms: 0, n: 0 };
    v.comp.thumbnail = (...args) => {
      const t = performance.now();
      thumbnail(...args);
      window.__miniaturas.ms += performance.now() - t;
      window.__miniaturas.n++;
    };
    // The statistics line, as written once a second.
    window.__linhas = [];
    new MutationObserver(() => window.__linhas.push(document.getElementById('stats').textContent)).observe(
      document.getElementById('stats'),
      { childList: true, characterData: true, subtree: true },
    );
  });
  await page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 15000 });
  await new Promise((r) => setTimeout(r, 3000));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  // VP_PERFIL=1: a CPU profile of the page for 5 s first.
  if (process.env.VP_PERFIL) await printProfile(cdp);
  const m0 = await metric();
  await page.evaluate(() => {
    window.__linhas.length = 0;
    window.__miniaturas = { ms: 0, n: 0 };
  });
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const wall = (Date.now() - t0) / 1000;
  const m1 = await metric();
  const r = await page.evaluate(() => ({ linhas: window.__linhas.slice(), mini: window.__miniaturas }));
  const parsed = r.linhas
    .map((l) => l.match(/^(\d+)×(\d+) · (\d+) fps · render ([\d.]+) ms/))
    .filter(Boolean)
    .map((m) => ({ fps: Number(m[3]), render: Number(m[4]) }));
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const fps = parsed.map((p) => p.fps);
  const render = parsed.map((p) => p.render);
  const busy = (m1.TaskDuration - m0.TaskDuration) / wall;
  const script = (m1.ScriptDuration - m0.ScriptDuration) / wall;
  const rounds = r.mini.n / 11;
  console.log(`studio ${modo}, captured 1920x1080 window + fake camera, output 1920x1080 at 30 fps, ${wall.toFixed(0)} s`);
  console.log(`stats lines ${parsed.length}: fps mean ${mean(fps).toFixed(1)} (min ${sorted(fps)[0]}, median ${sorted(fps)[Math.floor(fps.length / 2)]}), render mean ${mean(render).toFixed(1)} ms (max ${sorted(render).at(-1)})`);
  console.log(`main thread busy ${(busy * 100).toFixed(1)} % of wall time (script ${(script * 100).toFixed(1)} %)`);
  console.log(`thumbnail timer: ${rounds.toFixed(0)} rounds of 11, ${(r.mini.ms / Math.max(1, rounds)).toFixed(1)} ms per round, ${((r.mini.ms / 1000 / wall) * 100).toFixed(1)} % of wall time`);
} finally {
  await close();
  await janela.close();
  await host.stop();
  await xvfb.stop();
}
