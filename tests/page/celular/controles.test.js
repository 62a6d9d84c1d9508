// The phone's controls in the studio page itself: the dialog with the host's code and link, the statuses, the
// phone's picture taking the camera slot, the facing driving the mirror, the stop reported, another camera
// closing the phone, and a phone server that cannot start. VP_MODO=janela runs it in a real browser window on
// an Xvfb of the test's own; the default runs headless.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { WEBRTC_ARGS, certificateHash, launchPhoneBrowser, openPhone } from './phone.mjs';

const MODO = process.env.VP_MODO === 'janela' ? 'janela' : 'headless';
const SETTINGS = 'dados/teste/settings.json';
const PHONE_PORTS = Array.from({ length: 10 }, (_, i) => 8443 + i);

let xvfb;
let host;
let studio;
let phoneBrowser;

async function until(what, probe, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`esperando ${what}: ${JSON.stringify(await view())}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const view = () =>
  studio.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $('phoneDlg').open,
      qr: $('phoneQr').firstElementChild?.localName ?? null,
      url: $('phoneUrl').textContent,
      status: $('phoneStatus').textContent,
      select: $('camSelect').value,
      option: [...$('camSelect').options].find((o) => o.value === 'celular')?.textContent ?? null,
      label: window.__velko.sources.camera.label,
      width: window.__velko.sources.camera.width,
      mirror: $('camMirror').checked,
      toast: [$('toast').textContent, $('toast').className],
    };
  });

const phoneStatus = (phone) => phone.page.evaluate(() => document.getElementById('status').textContent);

function listen(port) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(port, '0.0.0.0', () => resolve(server));
  });
}

before(async () => {
  xvfb = MODO === 'janela' ? await startXvfb() : null;
  const env = xvfb ? { DISPLAY: xvfb.display } : undefined;
  host = await startHost({ env });
  studio = await openPage(host, {
    headless: MODO === 'headless',
    env,
    launchArgs: [
      ...WEBRTC_ARGS,
      '--use-fake-device-for-media-stream=device-count=2',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await studio.page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 30000 });
  // The camera controls sit on the meeting-and-recording screen.
  await studio.page.click('[data-ir="reuniao"]');
});

after(async () => {
  await phoneBrowser?.close();
  await studio?.close();
  await host?.stop();
  await xvfb?.stop();
});

test('a phone server that cannot start gives the error toast and no dialog', async () => {
  const taken = await Promise.all(PHONE_PORTS.map(listen));
  try {
    await studio.page.click('#phoneBtn');
    await until('o aviso', async () => (await view()).toast[0].startsWith('Não consegui ligar'));
    const v = await view();
    assert.deepEqual(v.toast, [
      'Não consegui ligar a câmera do celular: Não consegui abrir a porta para o celular (8443–8452 ocupadas).',
      'toast err',
    ]);
    assert.equal(v.open, false);
  } finally {
    await Promise.all(taken.map((s) => new Promise((r) => s.close(r))));
  }
});

test('the dialog, the phone\'s picture in the camera slot, its facing, its stop, and another camera closing it', async () => {
  await studio.page.click('#phoneBtn');
  await until('o diálogo', async () => (await view()).open);
  let v = await view();
  assert.equal(v.qr, 'svg');
  assert.match(v.url, /^https:\/\/127\.0\.0\.1:8443\/\?t=[0-9a-f]{24}$/);
  assert.equal(v.status, 'aguardando o celular');
  assert.equal(v.option, null, 'the phone entry comes with the phone');

  // The host makes its certificate when the phone server first starts.
  phoneBrowser = await launchPhoneBrowser(certificateHash(host.dir));
  const phone = await openPhone(phoneBrowser, v.url);
  try {
    await phone.page.click('#go');
    await until('a imagem do celular', async () => (await view()).width > 0);
    v = await view();
    assert.equal(v.select, 'celular');
    assert.equal(v.option, 'Celular (Wi-Fi)');
    assert.equal(v.label, 'Celular');
    assert.deepEqual(v.toast, ['Câmera do celular conectada.', 'toast']);
    assert.equal(v.mirror, false, 'the back camera is not mirrored');
    await until('conectado', async () => (await view()).status === 'conectado ✓');
    await until('o diálogo fechado', async () => !(await view()).open, 3000);

    // The front camera mirrors, and the back one again does not; nothing of it is stored.
    await phone.page.click('#flip');
    await until('espelhado', async () => (await view()).mirror === true);
    await phone.page.click('#flip');
    await until('sem espelho', async () => (await view()).mirror === false);
    await new Promise((r) => setTimeout(r, 900));
    const file = join(host.dir, SETTINGS);
    const stored = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
    assert.notEqual(stored.ui?.camId, 'celular');

    // The phone stops: the status and the error toast.
    await phone.page.click('#go');
    await until('parou', async () => (await view()).status === 'o celular parou');
    assert.deepEqual((await view()).toast, ['A câmera do celular parou.', 'toast err']);

    // Live again, then another camera is chosen: the phone is told the studio ended.
    await phone.page.click('#go');
    await until('de novo', async () => (await view()).status === 'conectado ✓');
    const device = await studio.page.evaluate(
      () => [...document.getElementById('camSelect').options].find((o) => o.value && o.value !== 'celular').value,
    );
    await studio.page.selectOption('#camSelect', device);
    await until('o celular avisado', async () => (await phoneStatus(phone)) === 'O Pradnel encerrou');
    assert.equal(await studio.page.evaluate(() => window.__velko.phone.pc), null);
    await until('a câmera escolhida', async () => (await view()).label !== 'Celular');
  } finally {
    await phone.context.close();
  }
});
