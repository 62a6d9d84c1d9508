// The command channel measured in the page, against the real shell (the test host): round trip of a small
// command page -> host -> page (median and p99), and throughput of binary commands with 1.25 MB bodies.
//   node bench/shell/channel.bench.mjs   (after a build; uses build/tests/host/shell/shell_test_host)
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../../tests/page/support/host.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const host = await startHost({
  executable: process.env.VP_TEST_HOST_EXE || join(ROOT, 'build/tests/host/shell/shell_test_host'),
});
const { page, close } = await openPage(host);
try {
  const r = await page.evaluate(async () => {
    const casca = window.__CASCA__;
    for (let i = 0; i < 500; i++) await casca.invoke('test_echo', { i });
    // The page's clock is coarse (0.1 ms), so each sample is the mean of 10 calls made one after the other.
    const times = [];
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      for (let k = 0; k < 10; k++) await casca.invoke('test_echo', { i, k });
      times.push((performance.now() - t) / 10);
    }
    times.sort((a, b) => a - b);
    const body = new Uint8Array(1.25e6).fill(1);
    for (let i = 0; i < 20; i++) await casca.invoke('test_sink', body, { headers: { 'x-id': '1' } });
    const n = 300;
    const t0 = performance.now();
    // One chunk in flight at a time, as the recorder sends them.
    for (let i = 0; i < n; i++) await casca.invoke('test_sink', body, { headers: { 'x-id': '1' } });
    const seconds = (performance.now() - t0) / 1000;
    return {
      median: times[times.length >> 1],
      p99: times[Math.floor(times.length * 0.99)],
      mbPerSecond: (n * body.length) / 1e6 / seconds,
    };
  });
  console.log(`round trip: median ${r.median.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms (1000 samples of 10 calls each)`);
  console.log(`binary commands, 1.25 MB bodies: ${r.mbPerSecond.toFixed(0)} MB/s`);
} finally {
  await close();
  await host.stop();
}
