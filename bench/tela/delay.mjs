// Delay from a frame the host writes to the page's VideoSource having converted it, through the real
// host (--servir) and Chromium. The captured window shows the wall clock (ms, 32 bits) as a strip of blocks
// repainted every 2 ms; the page reads the strip back from each converted frame, so the figure runs from the
// host's grab (at most 2 ms after the stamp) to the converted picture.
//
// Beside it: the delay until the frame is in the page's buffer (before conversion), how many frame intervals
// the converted frame was behind at worst, and the host's own time per frame (the capture thread's CPU time
// per delivered frame: grab, scale and convert, copy into the buffer and the wire message), the floor of
// the path.
//
//   node bench/tela/delay.mjs [frames=150] [fps=30]
import os from 'node:os';
import { readFileSync, readdirSync } from 'node:fs';
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startXvfb, openWindow } from '../../tests/page/tela/desktop.mjs';

const frames = Number(process.argv[2] || 150);
const fps = Number(process.argv[3] || 30);

// CPU seconds of the host's capture thread, or 0 while it does not run.
function captureCpu(pid) {
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() !== 'tela-captura') continue;
      const f = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8').split(') ')[1].split(' ');
      return (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // The thread ended meanwhile.
    }
  }
  return 0;
}

const xvfb = await startXvfb();
const host = await startHost({ env: { DISPLAY: xvfb.display } });
const janela = await openWindow(xvfb.display, 'Relógio', 1920, 1080, { clock: true });
const { page, close } = await openPage(host, { path: '/projector.html' });
page.on('console', (m) => console.error('[página]', m.text()));
page.on('pageerror', (e) => console.error('[página]', String(e)));
page.on('crash', () => console.error('[página] caiu'));
try {
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  let cpu = [0, 0];
  const sampler = setInterval(() => {
    const c = captureCpu(host.process.pid);
    if (c > 0) cpu = [cpu[0] || c, c];
  }, 500);
  const r = await page.evaluate(
    async ({ frames, fps }) => {
      await import('/js/bridge-vorlen.js');
      const S = await import('/js/sources.js');
      const alvo = (await window.velko.listSources('window', false)).find((w) => w.name === 'Relógio');
      const buf = await window.velko.tela.iniciar(alvo.id, 1920, 1080, fps, false);
      const words = new Uint32Array(buf, 0, 16);
      const bytes = new Uint8Array(buf);
      const src = new S.VideoSource('screen');
      src.setNative(buf);
      const strip = new OffscreenCanvas(512, 1).getContext('2d', { willReadFrequently: true });
      // A timer poll (every 4 ms or so) leaves the page's other tasks, such as the buffer updates, their turn.
      const nextTask = () => new Promise((ok) => setTimeout(ok, 1));
      const out = [];
      const arrived = [];
      let seen = src.version;
      let seq = 0;
      let firstSeq = 0;
      while (out.length < frames) {
        // Arrival in the buffer: the stamp straight from the luma bytes of row 8.
        if (words[0] !== seq && words[0] !== 0) {
          seq = words[0];
          firstSeq ||= seq;
          const base = 64 + words[1] * words[4] + 8 * words[2];
          let stamp = 0;
          for (let bit = 0; bit < 32; bit++) stamp = stamp * 2 + (bytes[base + bit * 16 + 8] > 128 ? 1 : 0);
          const delay = (Date.now() % 2 ** 32) - stamp;
          if (seq > 2 && delay >= 0 && delay < 10000) arrived.push(delay);
        }
        src.raw;
        if (src.version !== seen) {
          seen = src.version;
          strip.drawImage(src.frame, 0, 8, 512, 1, 0, 0, 512, 1);
          const now = Date.now();
          const row = strip.getImageData(0, 0, 512, 1).data;
          let stamp = 0;
          for (let bit = 0; bit < 32; bit++) stamp = (stamp * 2) + (row[(bit * 16 + 8) * 4 + 1] > 128 ? 1 : 0);
          const delay = (now % 2 ** 32) - stamp;
          if (seen > 2 && delay >= 0 && delay < 10000) out.push(delay);
        }
        await nextTask();
      }
      const delivered = words[0] - firstSeq;
      await window.velko.tela.parar();
      return { delays: out, arrived, delivered };
    },
    { frames, fps },
  );
  clearInterval(sampler);
  const stats = (v) => {
    const d = [...v].sort((a, b) => a - b);
    const at = (q) => d[Math.min(d.length - 1, Math.floor(q * d.length))];
    return `median ${at(0.5)} ms, p95 ${at(0.95)} ms, min ${d[0]} ms, max ${d[d.length - 1]} ms`;
  };
  const interval = 1000 / fps;
  console.log(`frames ${r.delays.length} converted at ${fps} fps (interval ${interval.toFixed(1)} ms), 1920x1080 window`);
  console.log(`delay host grab -> page converted: ${stats(r.delays)}; at worst ${(Math.max(...r.delays) / interval).toFixed(1)} frame intervals`);
  console.log(`delay host grab -> frame in the page's buffer: ${stats(r.arrived)}`);
  const perFrame = r.delivered > 0 ? ((cpu[1] - cpu[0]) * 1000) / r.delivered : NaN;
  console.log(`host's own time per frame (capture thread CPU / ${r.delivered} frames delivered): ${perFrame.toFixed(1)} ms`);
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await close();
  await janela.close();
  await host.stop();
  await xvfb.stop();
}
