// What this machine's Chromium can take in over one WebSocket, with no host of ours in the way: a minimal
// loopback server sends binary messages of a given size, the page answers each with a one-byte text, and
// the next goes out on the answer (as the host sends mirrored frames), or back to back without waiting.
// The yardstick for the host -> page direction: a whole 1080p NV12 frame is 3.1 MB.
//   node bench/shell/receive.bench.mjs [seconds per case=5]
import http from 'node:http';
import os from 'node:os';
import { chromium } from 'playwright-core';
import { acceptUpgrade } from './ws-sink.mjs';

const SECONDS = Number(process.argv[2] || 5);
const SIZES = [65536, 1048576, 3110464];

function message(size) {
  const head = Buffer.alloc(10);
  head[0] = 0x82; // FIN, binary
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(size), 2);
  return Buffer.concat([head, Buffer.alloc(size, 7)]);
}

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>fonte</title>');
});
server.on('upgrade', (req, socket) => {
  acceptUpgrade(req, socket);
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://x');
  const out = message(Number(url.searchParams.get('size')));
  if (url.searchParams.get('pipe') === '1') {
    const pump = () => {
      while (!socket.destroyed && socket.write(out));
      if (!socket.destroyed) socket.once('drain', pump);
    };
    socket.once('data', pump);
  } else {
    socket.on('data', () => socket.write(out));
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: process.env.VP_CHROMIUM || '/usr/bin/chromium',
  args: (process.env.VP_CHROMIUM_ARGS || '').split(' ').filter(Boolean),
});
try {
  const page = await browser.newPage();
  await page.goto(base);
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  for (const size of SIZES) {
    for (const pipe of [0, 1]) {
      const r = await page.evaluate(
        async ({ address, size, seconds }) => {
          const ws = new WebSocket(address);
          ws.binaryType = 'arraybuffer';
          await new Promise((ok) => (ws.onopen = ok));
          let n = 0;
          const t0 = performance.now();
          await new Promise((ok) => {
            ws.onmessage = () => {
              n++;
              if (performance.now() - t0 > seconds * 1000) ok();
              else ws.send('k');
            };
            ws.send('k');
          });
          const s = (performance.now() - t0) / 1000;
          ws.close();
          return { mbps: (n * size) / s / 1e6, perMessage: (s * 1000) / n };
        },
        { address: `${base.replace('http', 'ws')}ws?size=${size}&pipe=${pipe}`, size, seconds: SECONDS },
      );
      console.log(
        `${(size / 1e6).toFixed(2)} MB ${pipe ? 'back to back' : 'one at a time'}: ${r.mbps.toFixed(1)} MB/s, ` +
          `${r.perMessage.toFixed(1)} ms per message`,
      );
    }
  }
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
  server.close();
}
