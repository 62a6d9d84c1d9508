#!/usr/bin/env node
// The screen source's two ways of drawing a 1920x1080 NV12 frame in a real Chromium window under Xvfb (no
// graphics card): NV12NaPlaca as the window gets it without WebGL (VideoFrame NV12 on a 2D canvas), and the
// same with the browser's software WebGL switched on (--enable-unsafe-swiftshader). Each frame is timed from
// the conversion call until the converted picture has been drawn into a 1920x1080 2D canvas, as the
// compositor does, and one pixel of it read back (which makes the browser finish the work).
//   node bench/page/nv12-paths.mjs [frames=60]
import os from 'node:os';
import { chromium } from 'playwright-core';
import { startPageServer } from '../../tests/page/support/page-server.js';
import { CHROMIUM_ARGS } from '../../tests/page/support/host.mjs';
import { startXvfb } from '../../tests/page/tela/desktop.mjs';

const FRAMES = Math.max(20, Number(process.argv[2]) || 60);

async function measure(display, url, extraArgs) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: false,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    // Playwright turns software WebGL on by default; the window shell does not.
    ignoreDefaultArgs: extraArgs.length ? [] : ['--enable-unsafe-swiftshader'],
    env: { ...process.env, DISPLAY: display },
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.goto(`${url}/projector.html`);
    const r = await page.evaluate(async (frames) => {
      const S = await import('/js/sources.js');
      const w = 1920;
      const h = 1080;
      const buf = new ArrayBuffer((w * h * 3) / 2);
      const bytes = new Uint8Array(buf);
      const out = new OffscreenCanvas(w, h).getContext('2d', { alpha: false, willReadFrequently: false });
      const conv = new S.NV12NaPlaca();
      const times = [];
      for (let i = 0; i < frames; i++) {
        bytes.fill(16 + (i % 200), 0, w * h);
        bytes.fill(128, w * h);
        const t = performance.now();
        conv.desenhar(buf, 0, w, h);
        out.drawImage(conv.canvas, 0, 0);
        out.getImageData(w / 2, h / 2, 1, 1);
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return {
        webgl: conv.gl !== null,
        median: times[times.length >> 1],
        p95: times[Math.floor(times.length * 0.95)],
      };
    }, FRAMES);
    return { ...r, logs };
  } finally {
    await browser.close();
  }
}

const xvfb = await startXvfb();
const server = await startPageServer();
try {
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  for (const [name, args] of [
    ['janela sem WebGL (VideoFrame NV12)', []],
    ['janela com WebGL em software (SwiftShader)', ['--enable-unsafe-swiftshader']],
  ]) {
    const r = await measure(xvfb.display, server.url, args);
    console.log(
      `${name}: WebGL ${r.webgl ? 'sim' : 'não'}; 1920x1080 por quadro: mediana ${r.median.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms ` +
        `(${FRAMES} quadros) — ${r.logs.filter((l) => l.startsWith('[fontes]')).join('; ')}`,
    );
  }
} finally {
  await server.close();
  await xvfb.stop();
}
