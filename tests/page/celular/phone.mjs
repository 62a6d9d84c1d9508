// The two ends of the phone camera in Chromium: the studio page of the real host with PhoneCamera, and phone
// browsers that open the link over HTTPS with a fake camera and trust exactly the host's own certificate.
import { createHash, X509Certificate } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { openPage, CHROMIUM_ARGS } from '../support/host.mjs';

export const WEBRTC_ARGS = ['--allow-loopback-in-peer-connection'];

// The studio page with the bridge and a PhoneCamera whose callbacks are recorded in window.registro.
export async function openStudio(host, { headless = true } = {}) {
  const opened = await openPage(host, { path: '/projector.html', headless, launchArgs: WEBRTC_ARGS });
  await opened.page.evaluate(async () => {
    await import('/js/bridge-vorlen.js');
    const { PhoneCamera } = await import('/js/celular.js');
    const registro = { status: [], facing: [], streams: 0, sinais: [], enviados: [] };
    window.registro = registro;
    const send = window.velko.celular.send;
    window.velko.celular.send = (m) => {
      registro.enviados.push(m.type);
      return send(m);
    };
    window.velko.celular.onSignal((m) => registro.sinais.push(m.type));
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    document.body.append(video);
    window.video = video;
    window.phone = new PhoneCamera({
      onStream: (s) => {
        registro.streams++;
        video.srcObject = s;
      },
      onStatus: (word, detail) => registro.status.push(detail ? `${word}: ${detail}` : word),
      onFacing: (f) => registro.facing.push(f),
    });
    // Resolves with the time of the next frame decoded after the call.
    window.nextFrame = () => new Promise((resolve) => video.requestVideoFrameCallback(() => resolve(performance.now())));
  });
  return opened;
}

// The host's certificate (PEM) from the app data folder under the host's folder.
export function certificate(dir) {
  const file = readdirSync(dir, { recursive: true }).find((f) => f.endsWith('celular/cert.pem'));
  if (!file) throw new Error('cert.pem não encontrado');
  return readFileSync(join(dir, file));
}

// The SPKI hash Chromium takes to trust one certificate: the host's own.
export function certificateHash(dir) {
  const der = new X509Certificate(certificate(dir)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export async function launchPhoneBrowser(spki, { headless = true } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless,
    args: [
      ...CHROMIUM_ARGS,
      ...WEBRTC_ARGS,
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
  });
}

export async function openPhone(browser, url) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  await context.grantPermissions(['camera'], { origin: new URL(url).origin });
  const page = await context.newPage();
  const response = await page.goto(url);
  return { context, page, response };
}
