// The phone camera end to end: the phone page over HTTPS from the real host, the studio page's PhoneCamera,
// offer and answer through the host's /sinal with no ICE servers, live video, facing, bye both ways and a
// second phone taking over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:https';
import { startHost } from '../support/host.mjs';
import { openStudio, certificate, certificateHash, launchPhoneBrowser, openPhone } from './phone.mjs';

let host;
let studio;
let phoneBrowser;
let link;

const registro = () => studio.page.evaluate(() => structuredClone(window.registro));

async function until(what, probe, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`esperando ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The pill by its id: window.status is the window's own legacy property, not the element.
const status = (phone) =>
  phone.page.evaluate(() => {
    const pill = document.getElementById('status');
    return [pill.textContent, pill.className];
  });

before(async () => {
  host = await startHost();
  studio = await openStudio(host);
  link = await studio.page.evaluate(() => window.phone.open());
  phoneBrowser = await launchPhoneBrowser(certificateHash(host.dir));
});

after(async () => {
  await phoneBrowser?.close();
  await studio?.close();
  await host?.stop();
});

test('the studio gets the link and code of a server on the machine\'s address', async () => {
  assert.match(link.url, /^https:\/\/127\.0\.0\.1:8443\/\?t=[0-9a-f]{24}$/);
  assert.equal(link.ip, '127.0.0.1');
  assert.equal(link.port, 8443);
  assert.match(link.qr, /^<svg [^>]*width="\d+"/);
  assert.deepEqual(await studio.page.evaluate(() => window.phone.open()), link, 'a second start, the same answer');
  assert.equal(await studio.page.evaluate(() => window.phone.available), true);
});

test('the phone page as the phone sees it', async () => {
  const phone = await openPhone(phoneBrowser, link.url);
  try {
    assert.equal(phone.response.status(), 200);
    assert.equal(phone.response.headers()['cache-control'], 'no-store');
    const r = await phone.page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      status: [document.getElementById('status').textContent, document.getElementById('status').className],
      hint: hint.textContent,
      options: [...quality.options].map((o) => [o.value, o.text, o.selected]),
      flip: [flip.textContent, flip.getAttribute('aria-label')],
      go: [go.textContent, go.className],
      viewport: document.querySelector('meta[name=viewport]').content,
      capable: document.querySelector('meta[name=apple-mobile-web-app-capable]').content,
      theme: document.querySelector('meta[name=theme-color]').content,
      note: document.querySelector('.note').textContent,
      background: getComputedStyle(document.body).backgroundColor,
      preview: [preview.autoplay, preview.muted, preview.playsInline, getComputedStyle(preview).objectFit],
    }));
    assert.deepEqual(r, {
      title: 'Vandrel Pradnel — câmera do celular',
      lang: 'pt-BR',
      status: ['pronto', ''],
      hint: 'Toque em\u00a0Começar\u00a0e permita o uso da câmera.',
      options: [
        ['1920x1080', '1080p', true],
        ['1280x720', '720p (mais leve)', false],
      ],
      flip: ['Trocar câmera', 'Trocar câmera'],
      go: ['Começar', 'main'],
      viewport: 'width=device-width, initial-scale=1, viewport-fit=cover',
      capable: 'yes',
      theme: '#0d0f14',
      note: 'Deixe esta página aberta. A tela fica acesa enquanto transmite.',
      background: 'rgb(13, 15, 20)',
      preview: [true, true, true, 'cover'],
    });

    // Without its password the link is refused; the page itself, reached without t, says so.
    const refused = await phone.page.evaluate(async () => {
      const r = await fetch('/');
      return [r.status, await r.text()];
    });
    assert.deepEqual(refused, [403, 'Link sem senha. Escaneie o QR code de novo no Pradnel.']);
    const html = await phone.page.content();
    await phone.page.route('**/sem-senha', (route) => route.fulfill({ contentType: 'text/html', body: html }));
    await phone.page.goto(new URL('/sem-senha', link.url).href);
    assert.deepEqual(await status(phone), ['link sem senha', 'err']);
  } finally {
    await phone.context.close();
  }
});

test('live video from the phone, its camera switch, and bye from both ends', async () => {
  const phone = await openPhone(phoneBrowser, link.url);
  try {
    await phone.page.click('#go');
    await until('ao vivo', async () => (await status(phone))[0] === 'ao vivo no Pradnel');
    assert.deepEqual(await status(phone), ['ao vivo no Pradnel', 'on']);
    assert.deepEqual(await phone.page.evaluate(() => [go.textContent, go.className, hint.hidden]), ['Parar', 'stop', true]);

    // Frames decoded in the studio, from the phone's fake camera.
    const video = await studio.page.evaluate(async () => {
      const first = await window.nextFrame();
      const second = await window.nextFrame();
      return { w: window.video.videoWidth, h: window.video.videoHeight, gap: second - first, connected: window.phone.connected };
    });
    assert.ok(video.w > 0 && video.h > 0, JSON.stringify(video));
    assert.equal(video.connected, true);
    let r = await registro();
    assert.deepEqual(r.sinais.slice(0, 2), ['hello', 'offer']);
    assert.equal(r.status[0], 'conectando');
    assert.ok(r.status.includes('connected'), r.status.join());
    assert.deepEqual(r.facing, ['environment']);
    assert.equal(r.streams, 1);

    // The camera switch replaces the track without a new offer and tells the studio.
    await phone.page.click('#flip');
    await until('facing', async () => (await registro()).facing.length === 2);
    r = await registro();
    assert.deepEqual(r.facing, ['environment', 'user']);
    assert.equal(r.sinais.filter((s) => s === 'offer').length, 1);
    await studio.page.evaluate(() => window.nextFrame());

    // The studio ends: the phone stops and says so.
    await studio.page.evaluate(() => window.phone.close());
    await until('encerrou', async () => (await status(phone))[0] === 'O Pradnel encerrou');
    assert.deepEqual(await phone.page.evaluate(() => [go.textContent, go.className, hint.hidden, preview.srcObject]), [
      'Começar',
      'main',
      false,
      null,
    ]);
    assert.equal(await studio.page.evaluate(() => window.phone.pc), null);

    // The phone starts again and ends itself: the studio hears the bye.
    await phone.page.click('#go');
    await until('ao vivo de novo', async () => (await status(phone))[0] === 'ao vivo no Pradnel');
    await studio.page.evaluate(() => window.nextFrame());
    const before = (await registro()).status.length;
    await phone.page.click('#go');
    await until('encerrado', async () => (await registro()).status.slice(before).includes('encerrado'));
    assert.deepEqual(await status(phone), ['parado', '']);
    assert.equal(await studio.page.evaluate(() => window.phone.pc), null);
  } finally {
    await phone.context.close();
  }
});

test('a second phone\'s hello drops the first without a bye', async () => {
  const first = await openPhone(phoneBrowser, link.url);
  const second = await openPhone(phoneBrowser, link.url);
  // One queue serves every phone, and the answer goes to whichever poll takes it first. The first phone is
  // made to stop polling once it is live (as a phone that walked out of the Wi-Fi would), so that the
  // second phone's answer reaches the second phone.
  let hold = false;
  await first.context.route('**/sinal?**', (route) => {
    if (hold && route.request().method() === 'GET') return;
    route.continue();
  });
  try {
    await first.page.click('#go');
    await until('primeiro ao vivo', async () => (await status(first))[0] === 'ao vivo no Pradnel');
    hold = true;
    await studio.page.evaluate(() => window.velko.celular.send({ type: 'ping' }));
    const before = await registro();

    await second.page.click('#go');
    await until('segundo ao vivo', async () => (await status(second))[0] === 'ao vivo no Pradnel');
    await until('segundo vídeo', async () => (await registro()).streams === before.streams + 1);
    await studio.page.evaluate(() => window.nextFrame());
    const after = await registro();
    assert.deepEqual(after.status.slice(before.status.length, before.status.length + 1), ['conectando']);
    assert.deepEqual(after.enviados.slice(before.enviados.length), ['answer'], 'no bye to the first phone');
    assert.equal(await studio.page.evaluate(() => window.phone.connected), true);
  } finally {
    await first.context.close();
    await second.context.close();
  }
});

test('PhoneCamera on its own: bye and close without a connection, an offer without facing, a broken offer', async () => {
  const r = await studio.page.evaluate(async () => {
    const { PhoneCamera } = await import('/js/celular.js');
    const log = { status: [], facing: [], sent: [] };
    const send = window.velko.celular.send;
    window.velko.celular.send = (m) => {
      log.sent.push(m.type);
      return Promise.resolve(null);
    };
    try {
      const cam = new PhoneCamera({ onStatus: (w, d) => log.status.push(d ? `${w}: ${d}` : w), onFacing: (f) => log.facing.push(f) });
      await cam.signal({ type: 'bye' });
      cam.close();
      const before = [...log.sent];
      const other = new RTCPeerConnection();
      other.addTransceiver('video', { direction: 'sendonly' });
      await other.setLocalDescription(await other.createOffer());
      await cam.signal({ type: 'offer', sdp: other.localDescription.sdp });
      other.close();
      const afterOffer = { sent: [...log.sent], facing: [...log.facing], pc: cam.pc !== null };
      let broken = null;
      await cam.signal({ type: 'offer', sdp: 'lixo' }).catch((e) => (broken = e.message));
      await cam.signal({ type: 'desconhecido' });
      cam.close();
      return { status: log.status, before, afterOffer, broken, sentAfterClose: log.sent, available: cam.available };
    } finally {
      window.velko.celular.send = send;
    }
  });
  assert.deepEqual(r.status.slice(0, 1), ['encerrado']);
  assert.deepEqual(r.before, [], 'no bye without a connection');
  assert.deepEqual(r.afterOffer, { sent: ['answer'], facing: [], pc: true });
  assert.ok(r.broken, 'a broken offer rejects');
  assert.deepEqual(r.sentAfterClose, ['answer', 'bye'], 'close() tells a connected phone');
  assert.equal(r.available, true);

  // A broken offer that arrives from the phone is reported as "erro" with the browser's message, and its
  // facing is not taken.
  const before = await registro();
  await new Promise((resolve, reject) => {
    const u = new URL(link.url);
    const req = request(
      { host: u.hostname, port: u.port, path: '/sinal' + u.search, method: 'POST', ca: certificate(host.dir) },
      (res) => {
        res.resume();
        res.on('end', resolve);
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify({ type: 'offer', sdp: 'lixo', facing: 'user' }));
  });
  await until('erro', async () => (await registro()).status.slice(before.status.length).some((s) => s.startsWith('erro: ')));
  assert.deepEqual((await registro()).facing, before.facing);
});
