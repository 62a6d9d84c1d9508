// The command channel measured in the page, against the real shell (the test host): round trip of a small
// command page -> host -> page (median and p99), and the throughput of binary commands with 1.25 MB and
// 2.8 MB bodies beside a plain WebSocket from the same Chromium to a minimal sink (ws-sink.mjs), in the same
// run. Both send one message at a time and wait for its answer, as the recorder sends its chunks.
//   node bench/shell/channel.bench.mjs [rounds=3]   (after a build; uses build/tests/host/shell/shell_test_host)
import os from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../../tests/page/support/host.mjs';
import { startSink } from './ws-sink.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const ROUNDS = Number(process.argv[2] || 3);
const SIZES = [1.25e6, 2.8e6];
const MB = 100e6; // bytes per measurement and size

const host = await startHost({
  executable: process.env.VP_TEST_HOST_EXE || join(ROOT, 'build/tests/host/shell/shell_test_host'),
});
const sink = await startSink();
const { page, context, close } = await openPage(host);
const plain = await context.newPage();
await plain.goto(sink.url);
await plain.evaluate(async (address) => {
  const ws = new WebSocket(address);
  ws.binaryType = 'arraybuffer';
  await new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = fail;
  });
  let answered = null;
  ws.onmessage = () => answered?.();
  window.sendOne = (body) =>
    new Promise((ok) => {
      answered = ok;
      ws.send(body);
    });
}, sink.socket);

async function channel(size) {
  return page.evaluate(
    async ({ size, total }) => {
      const body = new Uint8Array(size).fill(1);
      for (let i = 0; i < 5; i++) await window.__CASCA__.invoke('test_sink', body, { headers: { 'x-id': '1' } });
      const n = Math.ceil(total / size);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await window.__CASCA__.invoke('test_sink', body, { headers: { 'x-id': '1' } });
      return (n * size) / 1e6 / ((performance.now() - t0) / 1000);
    },
    { size, total: MB },
  );
}

async function direct(size) {
  return plain.evaluate(
    async ({ size, total }) => {
      const body = new Uint8Array(size).fill(1);
      for (let i = 0; i < 5; i++) await window.sendOne(body);
      const n = Math.ceil(total / size);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await window.sendOne(body);
      return (n * size) / 1e6 / ((performance.now() - t0) / 1000);
    },
    { size, total: MB },
  );
}

try {
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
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
    return { median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)] };
  });
  console.log(`round trip: median ${r.median.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms (1000 samples of 10 calls each)`);
  // Alternating rounds, so that a change in the machine's load falls on both alike.
  for (const size of SIZES) {
    const ours = [];
    const theirs = [];
    for (let round = 0; round < ROUNDS; round++) {
      theirs.push(await direct(size));
      ours.push(await channel(size));
    }
    const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
    const a = median(ours);
    const b = median(theirs);
    console.log(
      `page -> host, ${(size / 1e6).toFixed(2)} MB bodies: channel ${a.toFixed(0)} MB/s, plain WebSocket to a minimal sink ` +
        `${b.toFixed(0)} MB/s, ratio ${(a / b).toFixed(2)} (median of ${ROUNDS} rounds of ${MB / 1e6} MB each)`,
    );
  }
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await close();
  await sink.close();
  await host.stop();
}
