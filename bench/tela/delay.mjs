// Delay from a frame the host writes to the page's VideoSource having converted it, through the real
// host (--servir) and Chromium. The captured window shows the wall clock (ms, 32 bits) as a strip of blocks
// repainted every 2 ms; the page reads the strip back from each converted frame, so the figure runs from the
// host's grab (at most 2 ms after the stamp) to the converted picture.
//
//   node bench/tela/delay.mjs [frames=150] [fps=30]
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startXvfb, openWindow } from '../../tests/page/tela/desktop.mjs';

const frames = Number(process.argv[2] || 150);
const fps = Number(process.argv[3] || 30);

const xvfb = await startXvfb();
const host = await startHost({ env: { DISPLAY: xvfb.display } });
const janela = await openWindow(xvfb.display, 'Relógio', 1920, 1080, { clock: true });
const { page, close } = await openPage(host, { path: '/projector.html' });
page.on('console', (m) => console.error('[página]', m.text()));
page.on('pageerror', (e) => console.error('[página]', String(e)));
page.on('crash', () => console.error('[página] caiu'));
try {
  const delays = await page.evaluate(
    async ({ frames, fps }) => {
      await import('/js/bridge-vorlen.js');
      const S = await import('/js/sources.js');
      const alvo = (await window.velko.listSources('window', false)).find((w) => w.name === 'Relógio');
      const buf = await window.velko.tela.iniciar(alvo.id, 1920, 1080, fps, false);
      const src = new S.VideoSource('screen');
      src.setNative(buf);
      const strip = new OffscreenCanvas(512, 1).getContext('2d', { willReadFrequently: true });
      // A timer poll (every 4 ms or so) leaves the page's other tasks, such as the buffer updates, their turn.
      const nextTask = () => new Promise((ok) => setTimeout(ok, 1));
      const out = [];
      let seen = src.version;
      while (out.length < frames) {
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
      await window.velko.tela.parar();
      return out;
    },
    { frames, fps },
  );
  delays.sort((a, b) => a - b);
  const at = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
  console.log(`frames ${delays.length} at ${fps} fps (interval ${(1000 / fps).toFixed(1)} ms), 1920x1080 window`);
  console.log(`delay host grab -> page converted: median ${at(0.5)} ms, p95 ${at(0.95)} ms, min ${delays[0]} ms, max ${delays[delays.length - 1]} ms`);
} finally {
  await close();
  await janela.close();
  await host.stop();
  await xvfb.stop();
}
