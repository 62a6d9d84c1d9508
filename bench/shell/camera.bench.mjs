// The virtual camera's whole path where the page holds a mirror of the camera's buffer, 1280x720 at 30 fps:
// the page draws a frame, its conversion worker turns the BGRA pixels into I420 (the format the camera start
// reports here), the page writes it into the page-written buffer and commits it (one commit in flight, as
// the bridge does), and the host converts it to the camera's BGR. Prints the frames delivered per second, the
// frames skipped on the page, the worker's time per frame, the host's conversion time and the host's whole
// CPU time per delivered frame (from /proc).
//   node bench/shell/camera.bench.mjs [seconds=60]   (after a build; uses build/tests/host/shell/shell_test_host)
import os from 'node:os';
import { readFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../../tests/page/support/host.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SECONDS = Number(process.argv[2] || 60);
const TICKS_PER_SECOND = 100; // Linux clock ticks (USER_HZ)

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

// The conversion worker's job: BGRA (or RGBA) pixels to I420, BT.709 studio range.
const WORKER = `
let staging = null;
let pool = [];
onmessage = async (e) => {
  if (e.data.recycle) { pool.push(e.data.recycle); return; }
  const frame = e.data.frame;
  const t0 = performance.now();
  const w = frame.codedWidth, h = frame.codedHeight;
  if (!staging || staging.length !== w * h * 4) staging = new Uint8Array(w * h * 4);
  await frame.copyTo(staging);
  const bgra = frame.format === 'BGRA' || frame.format === 'BGRX';
  frame.close();
  const buf = pool.pop() || new ArrayBuffer(w * h * 3 / 2);
  const out = new Uint8Array(buf);
  const ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  for (let y = 0; y < h; y++) {
    let p = y * w * 4, o = y * w;
    for (let x = 0; x < w; x++, p += 4) {
      out[o + x] = (16 + (46.742 * staging[p + ri] + 157.243 * staging[p + 1] + 15.874 * staging[p + bi]) / 255 + 0.5) | 0;
    }
  }
  let u = w * h, v = u + (w * h) / 4;
  for (let y = 0; y < h; y += 2) {
    for (let x = 0; x < w; x += 2) {
      const p = (y * w + x) * 4;
      const r = staging[p + ri], g = staging[p + 1], b = staging[p + bi];
      out[u++] = (128 + (-25.765 * r - 86.674 * g + 112.439 * b) / 255 + 0.5) | 0;
      out[v++] = (128 + (112.439 * r - 102.129 * g - 10.310 * b) / 255 + 0.5) | 0;
    }
  }
  postMessage({ buf, ms: performance.now() - t0 }, [buf]);
};`;

const host = await startHost({
  executable: process.env.VP_TEST_HOST_EXE || join(ROOT, 'build/tests/host/shell/shell_test_host'),
});
const { page, close } = await openPage(host);
try {
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  const cpu0 = cpuSeconds(host.process.pid);
  const r = await page.evaluate(
    async ({ seconds, source }) => {
      const w = 1280;
      const h = 720;
      const got = new Promise((res) => window.chrome.webview.addEventListener('sharedbufferreceived', res, { once: true }));
      await window.__CASCA__.invoke('test_buffer', { size: (w * h * 3) / 2, tag: 'vcam', pageWrites: true });
      const view = new Uint8Array((await got).getBuffer());
      const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext('2d');
      let inflight = 0;
      let committing = false;
      const stats = { ticks: 0, busy: 0, skipped: 0, delivered: 0, workerMs: [], hostUs: [] };
      worker.onmessage = (e) => {
        inflight--;
        stats.workerMs.push(e.data.ms);
        if (committing) stats.skipped++;
        else {
          view.set(new Uint8Array(e.data.buf));
          committing = true;
          window.__CASCA__.invoke('test_commit', { width: w, height: h, check: false }).then((a) => {
            committing = false;
            if (a.converted) stats.delivered++;
            stats.hostUs.push(a.convertUs);
          });
        }
        worker.postMessage({ recycle: e.data.buf }, [e.data.buf]);
      };
      const start = performance.now();
      for (let n = 1; performance.now() - start < seconds * 1000; n++) {
        const due = start + (n * 1000) / 30;
        const wait = due - performance.now();
        if (wait > 0) await new Promise((res) => setTimeout(res, wait));
        stats.ticks++;
        if (inflight >= 2) {
          stats.busy++;
          continue;
        }
        inflight++;
        g.fillStyle = `hsl(${(n * 3) % 360} 70% 50%)`;
        g.fillRect(0, 0, w, h);
        g.fillStyle = '#fff';
        g.fillRect((n * 8) % w, 100, 200, 200);
        const bitmap = await createImageBitmap(canvas);
        const frame = new VideoFrame(bitmap, { timestamp: Math.round(performance.now() * 1000) });
        bitmap.close();
        worker.postMessage({ frame }, [frame]);
      }
      const elapsed = (performance.now() - start) / 1000;
      await new Promise((res) => setTimeout(res, 500));
      worker.terminate();
      const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1] ?? NaN;
      return {
        elapsed,
        ticks: stats.ticks,
        busy: stats.busy,
        skipped: stats.skipped,
        delivered: stats.delivered,
        workerMs: median(stats.workerMs),
        hostUs: median(stats.hostUs),
      };
    },
    { seconds: SECONDS, source: WORKER },
  );
  const cpu = cpuSeconds(host.process.pid) - cpu0;
  console.log(
    `camera 1280x720 I420 at 30 fps for ${r.elapsed.toFixed(1)} s: delivered ${(r.delivered / r.elapsed).toFixed(1)} frames/s ` +
      `(${r.delivered} of ${r.ticks} ticks; ${r.busy} skipped with two frames in the worker, ${r.skipped} while a commit was in flight)`,
  );
  console.log(
    `page worker BGRA -> I420: median ${r.workerMs.toFixed(1)} ms per frame; host I420 -> BGR: median ${(r.hostUs / 1000).toFixed(2)} ms per frame; ` +
      `host CPU (receive + commit + convert): ${((cpu * 1000) / Math.max(1, r.delivered)).toFixed(2)} ms per delivered frame`,
  );
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await close();
  await host.stop();
}
