// The phone camera's signalling speed and start-up, through the real host (--servir) over TLS on loopback:
//   studio → phone: celular_send answering the phone's waiting poll;
//   phone → studio: the phone's POST reaching the studio page as "celular:sinal";
//   the whole round trip studio → phone → studio, on the page's clock alone;
//   hello → first frame: the phone's "hello" reaching the studio to the first frame decoded there.
// The two one-way figures compare the page's and node's clocks (both the system's, read as time origin +
// monotonic time). Everything runs in a network namespace with only loopback, made here (needs root).
//
//   node bench/celular/celular.bench.mjs [round trips=200] [phone starts=5]
import { spawnSync } from 'node:child_process';
import { Agent, request } from 'node:https';
import { performance } from 'node:perf_hooks';

if (!process.env.VP_CELULAR_NETNS) {
  const r = spawnSync(
    'unshare',
    ['--net', '--', 'sh', '-c', 'ip link set lo up && ip route add default dev lo src 127.0.0.1 && exec "$0" "$@"',
      process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, VP_CELULAR_NETNS: '1' } },
  );
  process.exit(r.status ?? 1);
}

const { startHost } = await import('../../tests/page/support/host.mjs');
const { openStudio, certificate, certificateHash, launchPhoneBrowser, openPhone } = await import(
  '../../tests/page/celular/phone.mjs'
);

const trips = Number(process.argv[2] || 200);
const starts = Number(process.argv[3] || 5);
const now = () => performance.timeOrigin + performance.now();

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms (n=${s.length})`;
}

const host = await startHost();
const studio = await openStudio(host);
const browsers = [];
try {
  const link = await studio.page.evaluate(() => window.phone.open());
  const ca = certificate(host.dir);
  const agent = new Agent({ keepAlive: true, ca, maxSockets: 4 });
  const url = new URL(link.url);
  const call = (method, body) =>
    new Promise((resolve, reject) => {
      const req = request(
        { host: url.hostname, port: url.port, path: '/sinal' + url.search, method, agent },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve(text));
        },
      );
      req.on('error', reject);
      req.end(body);
    });

  await studio.page.evaluate(() => {
    window.pongs = [];
    window.velko.celular.onSignal((m) => {
      if (m.type === 'pong') window.pongs.push({ sent: m.sent, studio: m.studio, arrived: performance.timeOrigin + performance.now() });
    });
  });
  const toPhone = [];
  for (let i = 0; i < trips + 10; i++) {
    const poll = call('GET');
    await new Promise((r) => setTimeout(r, 5));
    await studio.page.evaluate(() =>
      window.velko.celular.send({ type: 'ping', studio: performance.timeOrigin + performance.now() }),
    );
    const [ping] = JSON.parse(await poll);
    const arrived = now();
    if (i >= 10) toPhone.push(arrived - ping.studio);
    await call('POST', JSON.stringify({ type: 'pong', studio: ping.studio, sent: now() }));
  }
  await new Promise((r) => setTimeout(r, 200));
  const pongs = (await studio.page.evaluate(() => window.pongs)).slice(10);
  console.log(`studio → phone (celular_send to the waiting poll):  ${stats(toPhone)}`);
  console.log(`phone → studio (POST to the page's event):          ${stats(pongs.map((p) => p.arrived - p.sent))}`);
  console.log(`round trip studio → phone → studio (page's clock): ${stats(pongs.map((p) => p.arrived - p.studio))}`);

  const phoneBrowser = await launchPhoneBrowser(certificateHash(host.dir));
  browsers.push(phoneBrowser);
  const firstFrames = [];
  for (let i = 0; i < starts; i++) {
    const phone = await openPhone(phoneBrowser, link.url);
    await studio.page.evaluate(() => {
      window.medida = new Promise((resolve) => {
        let hello = 0;
        const off = window.velko.celular.onSignal((m) => {
          if (m.type !== 'hello') return;
          hello = performance.now();
          off();
          const wait = () =>
            window.video.srcObject
              ? window.video.requestVideoFrameCallback((t) => resolve(t - hello))
              : setTimeout(wait, 1);
          window.video.srcObject = null;
          wait();
        });
      });
    });
    await phone.page.click('#go');
    firstFrames.push(await studio.page.evaluate(() => window.medida));
    await phone.page.click('#go');
    await phone.context.close();
  }
  console.log(`hello → first decoded frame in the studio:          ${stats(firstFrames)} [${firstFrames.map((v) => v.toFixed(0)).join(', ')}]`);
  agent.destroy();
} finally {
  for (const b of browsers) await b.close();
  await studio.close();
  await host.stop();
}
