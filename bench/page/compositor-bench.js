#!/usr/bin/env node
// Output frame time of the compositor at 1920x1080 in Chromium, with two live canvas sources
// (screen 1920x1080 and camera 1280x720, both repainted every frame): every layout and running
// transitions, then three layouts over a screen that stays still. Each frame is timed from the draw
// call until its pixels are rasterised (a one-pixel read forces the canvas to finish). Prints median
// and p95 per case, then where the time of each case goes (every piece of the frame forced and timed
// on its own), the cost of one round of the eleven 300x168 scene thumbnails, and the main thread's busy
// share while the output runs at 30 fps on the heaviest scene with the thumbnails refreshed every 500 ms.
//   node bench/page/compositor-bench.js [frames=300] [--janela] [--caso=NAME ...]
// --janela runs Chromium in a real window on a private Xvfb display (no graphics card, no WebGL).
// --caso=NAME measures only the case of that name, or else the cases whose name contains NAME
// (repeatable; e.g. --caso=lado --caso=slide), without the thumbnails and the busy share, to keep a
// run short on a shared machine.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from '../../tests/page/support/page-server.js';
import { launchBrowser } from '../../tests/page/support/browser.js';
import { startXvfb } from '../../tests/page/tela/desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const windowed = args.includes('--janela');
const FRAMES = Math.max(100, Number(args.find((a) => /^\d+$/.test(a))) || 300);
const only = args.filter((a) => a.startsWith('--caso=')).map((a) => a.slice('--caso='.length));
// A case's whole name picks that case alone (`lado` is not `slide mesa→lado`); any other text picks
// every case whose name contains it.
const chosen = (name, all) => !only.length || only.some((o) => name === o || (!all.includes(o) && name.includes(o)));
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

const xvfb = windowed ? await startXvfb({ width: 1440, height: 900 }) : null;
const server = await startPageServer({ extra: { '/__prova/': path.join(here, '../../tests/page/picture/harness') } });
const browser = await launchBrowser({ width: 1280, height: 800, display: xvfb?.display });
try {
  const { page } = browser;
  await page.goto(`${server.url}/__prova/harness.html`);
  await page.waitForFunction(() => window.T_READY === true);
  console.log(`Chromium ${windowed ? `em janela (Xvfb ${xvfb.display})` : 'headless'}`);
  console.log(`carga antes: ${load()} (${os.cpus().length} núcleos)`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // CPU time of the page's main thread: unlike wall time it does not grow with the machine's load.
  const cpu = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
  const names = await page.evaluate(async (FRAMES) => {
    const { makeComp, pattern, canvas, source, LAYOUTS, cloneLayout, logoReady } = window.T;
    // Live sources: a fixed test picture plus a moving block, repainted before each frame.
    const live = (kind, w, h, label) => {
      const base = pattern(kind, w, h, label).frame;
      const c = canvas(w, h);
      const g = c.getContext('2d');
      const s = source(kind, c);
      s.version = 0;
      s.tick = (n) => {
        g.drawImage(base, 0, 0);
        g.fillStyle = '#fff';
        g.fillRect((n * 13) % (w - 100), (n * 7) % (h - 100), 100, 100);
        g.getImageData(0, 0, 1, 1);
        s.version++;
      };
      return s;
    };
    const screen = live('screen', 1920, 1080, 'TELA');
    const camera = live('camera', 1280, 720, 'CÂMERA');
    const comp = makeComp({ screen, camera });
    await logoReady(comp);
    const scenes = LAYOUTS.map(cloneLayout);
    const find = (id) => scenes.find((s) => s.id === id);
    const probe = comp.ctx;
    const clock = { n: 0 };
    const cases = scenes.map((s) => ({ name: s.id, draw: (i, now) => comp.frame(s, null, now) }));
    // Running transitions: progress sweeps 0..1 over every 100 frames.
    const tr = (from, to, type) => ({
      name: `${type} ${from}→${to}`,
      draw: (i, now) => {
        const p = (i % 100) / 100;
        comp.frame(find(from), { from: find(from), to: find(to), type, start: now - p * 1000, dur: 1000 }, now);
      },
    });
    cases.push(tr('bolha', 'cartao', 'morph'), tr('apresentador', 'velko3d', 'morph'), tr('lado', 'abertura', 'morph'));
    cases.push(tr('apresentador', 'velko3d', 'flip'), tr('cartao', 'conversa', 'fade'), tr('mesa', 'lado', 'slide'));
    cases.push(tr('velko3d', 'pausa', 'zoom'), tr('conversa', 'mesa', 'wipe'), tr('lado', 'velko3d', 'iris'));
    // Both scenes over the blurred screen.
    cases.push(tr('lado', 'pausa', 'fade'));
    // A screen that does not change (a slide, a still page) while the camera goes on.
    for (const id of ['pausa', 'lado', 'velko3d']) cases.push({ name: `${id}, tela parada`, still: true, draw: (i, now) => comp.frame(find(id), null, now) });

    const run = ({ name, draw, still }) => {
      const times = [];
      for (let i = 0; i < FRAMES + 30; i++) {
        if (!still) screen.tick(clock.n);
        camera.tick(clock.n);
        clock.n++;
        const t0 = performance.now();
        draw(i, t0);
        probe.getImageData(0, 0, 1, 1);
        const dt = performance.now() - t0;
        if (i >= 30) times.push(dt);
      }
      times.sort((a, b) => a - b);
      const q = (f) => times[Math.min(times.length - 1, Math.floor(f * times.length))];
      return { name, median: q(0.5), p95: q(0.95), max: times[times.length - 1] };
    };
    // Where the time goes: every piece is forced on its own, so the sum exceeds the plain frame.
    const breakdown = ({ name, draw, still }) => {
      const parts = new Map();
      const frames = 60;
      let mark = 0;
      comp.meter = (label, ctx) => {
        ctx.getImageData(0, 0, 1, 1);
        const t = performance.now();
        parts.set(label, (parts.get(label) || 0) + t - mark);
        mark = t;
      };
      for (let i = 0; i < frames + 10; i++) {
        if (!still) screen.tick(clock.n);
        camera.tick(clock.n);
        clock.n++;
        if (i === 10) parts.clear();
        mark = performance.now();
        draw(i, mark);
        comp.meter('combinação', probe);
      }
      comp.meter = null;
      return { name, parts: [...parts].map(([k, v]) => [k, v / frames]).filter(([, v]) => v >= 0.05).sort((a, b) => b[1] - a[1]) };
    };

    // Repainting the two sources costs CPU time too; this case measures it alone.
    cases.unshift({ name: 'só as fontes', draw: () => {} });
    window.B = { cases, run, breakdown, comp, scenes, screen, camera, probe, find, clock };
    return cases.map((c) => c.name);
  }, FRAMES);
  // The sources-only case stays first: every other case's CPU time is net of it.
  names.splice(1, names.length, ...names.slice(1).filter((name) => chosen(name, names)));
  const rows = [];
  for (const name of names) {
    const before = await cpu();
    const row = await page.evaluate((name) => window.B.run(window.B.cases.find((c) => c.name === name)), name);
    row.cpu = ((await cpu()) - before) / (FRAMES + 30);
    rows.push(row);
  }
  const sourcesOnly = rows.shift();
  for (const row of rows) row.cpu -= sourcesOnly.cpu;
  const parts = [];
  for (const name of names.slice(1)) {
    parts.push(await page.evaluate((name) => window.B.breakdown(window.B.cases.find((c) => c.name === name)), name));
  }
  // The thumbnails and the busy share need every layout; a run of chosen cases leaves them out.
  const extras = only.length ? null : await (async () => {
    // One round of thumbnails: every scene at 300x168 onto its own canvas.
    await page.evaluate(() => {
      const { canvas } = window.T;
      const B = window.B;
      B.thumbs = B.scenes.map(() => canvas(300, 168).getContext('2d'));
      B.round = () => {
        const t0 = performance.now();
        B.scenes.forEach((s, i) => {
          B.comp.thumbnail(B.thumbs[i], 300, 168, s);
          B.thumbs[i].getImageData(0, 0, 1, 1);
        });
        return performance.now() - t0;
      };
      B.tick = () => {
        B.screen.tick(B.clock.n);
        B.camera.tick(B.clock.n);
        B.clock.n++;
      };
      for (let i = 0; i < 5; i++) B.round();
    });
    const ROUNDS = 20;
    let before = await cpu();
    const thumbWall = await page.evaluate((ROUNDS) => {
      const B = window.B;
      const rounds = [];
      for (let i = 0; i < ROUNDS; i++) {
        B.tick();
        rounds.push(B.round());
      }
      return rounds.sort((a, b) => a - b)[Math.floor(ROUNDS / 2)];
    }, ROUNDS);
    const thumbCpu = ((await cpu()) - before) / ROUNDS - sourcesOnly.cpu;

    // Busy share: the output at 30 fps on the heaviest layout for 6 s, thumbnails every 500 ms,
    // driven by a timer as the studio's clock is.
    const heaviest = rows.slice(0, names.length - 1).filter((x) => !x.name.includes('→')).reduce((a, b) => (b.cpu > a.cpu ? b : a));
    before = await cpu();
    const busy = await page.evaluate((name) => {
      const B = window.B;
      const scene = B.find(name);
      return new Promise((done) => {
        let frames = 0;
        let next = performance.now();
        let nextThumbs = next;
        const start = next;
        const step = () => {
          const t0 = performance.now();
          B.tick();
          B.comp.frame(scene, null, t0);
          B.probe.getImageData(0, 0, 1, 1);
          // Thumbnails drawn by the frame are finished here too, as the page's paint would.
          for (const t of B.thumbs) t.getImageData(0, 0, 1, 1);
          if (t0 >= nextThumbs) {
            if (B.comp.scheduleThumbnail) B.scenes.forEach((s, i) => B.comp.scheduleThumbnail(B.thumbs[i], 300, 168, s));
            else B.round();
            nextThumbs += 500;
          }
          frames++;
          next += 1000 / 30;
          if (t0 - start > 6000) {
            done({ frames, wall: performance.now() - start });
            return;
          }
          setTimeout(step, Math.max(0, next - performance.now()));
        };
        step();
      });
    }, heaviest.name);
    const busyCpu = (await cpu()) - before - busy.frames * sourcesOnly.cpu;
    return { thumbWall, thumbCpu, heaviest, busy, busyCpu };
  })();
  console.log(`quadros medidos por caso: ${FRAMES} (mais 30 de aquecimento), saída 1920x1080`);
  console.log('tempo de relógio do pedido ao quadro pronto; CPU = média da thread principal por quadro (sem as fontes)');
  console.log('caso                                mediana ms   p95 ms   máx ms   CPU ms');
  for (const row of rows) {
    const cells = [row.median, row.p95, row.max, row.cpu].map((v, i) => v.toFixed(2).padStart(i ? 9 : 8));
    console.log(`${row.name.padEnd(36)}${cells.join('')}`);
  }
  const fullScreen = rows.filter((x) => x.name === 'tela' || x.name === 'camera');
  if (fullScreen.length) {
    const cheapest = Math.min(...fullScreen.map((x) => x.median));
    const worst = rows.reduce((a, b) => (b.median > a.median ? b : a));
    console.log(`pior mediana ${worst.name} ${worst.median.toFixed(2)} ms = ${(worst.median / cheapest).toFixed(2)} × a mais barata de tela cheia (${cheapest.toFixed(2)} ms)`);
    const cheapestCpu = Math.min(...fullScreen.map((x) => x.cpu));
    const worstCpu = rows.reduce((a, b) => (b.cpu > a.cpu ? b : a));
    console.log(`pior CPU ${worstCpu.name} ${worstCpu.cpu.toFixed(2)} ms = ${(worstCpu.cpu / cheapestCpu).toFixed(2)} × a mais barata de tela cheia (${cheapestCpu.toFixed(2)} ms)`);
  }
  console.log('\nonde vai o tempo (ms por quadro, cada parte forçada sozinha):');
  for (const p of parts) {
    console.log(`${p.name.padEnd(36)}${p.parts.map(([k, v]) => `${k} ${v.toFixed(2)}`).join(' · ')}`);
  }
  const byKind = new Map();
  for (const p of parts) for (const [k, v] of p.parts) byKind.set(k, (byKind.get(k) || 0) + v);
  console.log(`soma por tipo em todos os casos: ${[...byKind].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(' · ')}`);
  if (extras) {
    const { thumbWall, thumbCpu, heaviest, busy, busyCpu } = extras;
    console.log(`\nminiaturas: rodada de 11 a cada 500 ms: mediana ${thumbWall.toFixed(2)} ms de relógio, ${thumbCpu.toFixed(2)} ms de CPU`);
    console.log(`thread principal a 30 qps em ${heaviest.name} com miniaturas: ${busy.frames} quadros em ${(busy.wall / 1000).toFixed(1)} s, ` +
      `${((100 * busyCpu) / busy.wall).toFixed(1)} % ocupada (CPU, sem as fontes); pela soma: ` +
      `${((30 * heaviest.cpu + 2 * thumbCpu) / 10).toFixed(1)} %`);
  }
  console.log(`carga depois: ${load()}`);
} finally {
  await browser.close();
  await server.close();
  await xvfb?.stop();
}
