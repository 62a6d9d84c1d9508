#!/usr/bin/env node
// Output frame time of the compositor at 1920x1080 in headless Chromium, with two live canvas
// sources (screen 1920x1080 and camera 1280x720, both repainted every frame): every layout,
// a running morph and a running flip. Each frame is timed from the draw call until its pixels
// are rasterised (a one-pixel read forces the canvas to finish). Prints median and p95.
//   node bench/page/compositor-bench.js [frames=300]
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from '../../tests/page/support/page-server.js';
import { launchBrowser } from '../../tests/page/support/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const FRAMES = Math.max(300, Number(process.argv[2]) || 300);

const server = await startPageServer({ extra: { '/__prova/': path.join(here, '../../tests/page/picture/harness') } });
const browser = await launchBrowser({ width: 1280, height: 800 });
try {
  const { page } = browser;
  await page.goto(`${server.url}/__prova/harness.html`);
  await page.waitForFunction(() => window.T_READY === true);
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  const rows = await page.evaluate(async (FRAMES) => {
    const { makeComp, pattern, canvas, source, LAYOUTS, cloneLayout, logoReady } = window.T;
    // Live sources: a fixed test picture plus a moving block, repainted before each frame.
    const live = (kind, w, h, label) => {
      const base = pattern(kind, w, h, label).frame;
      const c = canvas(w, h);
      const g = c.getContext('2d');
      const s = source(kind, c);
      s.tick = (n) => {
        g.drawImage(base, 0, 0);
        g.fillStyle = '#fff';
        g.fillRect((n * 13) % (w - 100), (n * 7) % (h - 100), 100, 100);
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
    let n = 0;
    const run = (name, draw) => {
      const times = [];
      for (let i = 0; i < FRAMES + 30; i++) {
        screen.tick(n);
        camera.tick(n);
        screen.frame.getContext('2d').getImageData(0, 0, 1, 1);
        camera.frame.getContext('2d').getImageData(0, 0, 1, 1);
        n++;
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
    const out = [];
    for (const s of scenes) out.push(run(s.id, (i, now) => comp.frame(s, null, now)));
    // Running transitions: progress sweeps 0..1 over every 100 frames.
    const tr = (from, to, type) => (i, now) => {
      const p = (i % 100) / 100;
      comp.frame(find(from), { from: find(from), to: find(to), type, start: now - p * 1000, dur: 1000 }, now);
    };
    out.push(run('morph bolha→cartao', tr('bolha', 'cartao', 'morph')));
    out.push(run('morph apresentador→velko3d', tr('apresentador', 'velko3d', 'morph')));
    out.push(run('flip apresentador→velko3d', tr('apresentador', 'velko3d', 'flip')));
    out.push(run('fade cartao→conversa', tr('cartao', 'conversa', 'fade')));
    return out;
  }, FRAMES);
  console.log(`quadros medidos por caso: ${FRAMES} (mais 30 de aquecimento), saída 1920x1080`);
  console.log('caso                          mediana ms   p95 ms   máx ms');
  for (const r of rows) {
    console.log(`${r.name.padEnd(30)}${r.median.toFixed(2).padStart(8)}${r.p95.toFixed(2).padStart(10)}${r.max.toFixed(2).padStart(9)}`);
  }
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
  await server.close();
}
