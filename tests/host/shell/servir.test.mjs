// The real host program in its --servir mode: its page in Chromium with the runtime, the command channel's
// refusals, and prova_resultado ending the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, openPage } from '../../page/support/host.mjs';

test('the studio page is served under the host origin with the runtime in place', async () => {
  const host = await startHost();
  const { page, response, close } = await openPage(host);
  try {
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(await page.title(), 'Vandrel Pradnel');
    const r = await page.evaluate(async () => ({
      casca: typeof window.__CASCA__.invoke,
      webview: typeof window.chrome.webview.addEventListener,
      unknown: await window.__CASCA__.invoke('nada', {}).catch((e) => e),
      noJson: await window.__CASCA__.invoke('prova_resultado', {}).catch((e) => e),
    }));
    const [popup] = await Promise.all([
      page.waitForEvent('popup'),
      page.evaluate(() => {
        window.open('/projector.html');
      }),
    ]);
    await popup.waitForLoadState();
    assert.equal(await popup.evaluate(() => typeof window.__CASCA__), 'undefined');
    assert.equal(r.casca, 'function');
    assert.equal(r.webview, 'function');
    assert.equal(r.unknown, 'comando desconhecido: `nada`');
    assert.match(r.noJson, /json/);
  } finally {
    await close();
    await host.stop();
  }
});

test('a page of another origin cannot open the command channel, and the host keeps serving', async () => {
  const host = await startHost();
  const { page, close } = await openPage(host, { path: '/index.html' });
  try {
    const foreign = await page.context().newPage();
    await foreign.goto('about:blank');
    const outcome = await foreign.evaluate(
      (socket) =>
        new Promise((res) => {
          const ws = new WebSocket(socket);
          ws.onopen = () => res('aberto');
          ws.onclose = (e) => res('fechado ' + e.code);
        }),
      host.socket,
    );
    assert.equal(outcome, 'fechado 1006');
    const again = await page.reload();
    assert.equal(again.status(), 200);
  } finally {
    await close();
    await host.stop();
  }
});

test('prova_resultado prints its line and ends the program with code 0', async () => {
  const host = await startHost();
  const { page, close } = await openPage(host);
  try {
    await page.evaluate(() => {
      window.__CASCA__.invoke('prova_resultado', { json: '{"a":"ç"}' }).catch(() => {});
    });
    const { code } = await host.exited;
    assert.equal(code, 0);
    assert.deepEqual(host.stdout, ['[prova] {"a":"ç"}']);
  } finally {
    await close();
    await host.stop();
  }
});

test('the settings commands reach the store in the app data folder beside the program', async () => {
  const host = await startHost();
  const { page, close } = await openPage(host);
  try {
    const r = await page.evaluate(async () => {
      const before = await window.__CASCA__.invoke('settings_get');
      const after = await window.__CASCA__.invoke('settings_set', { patch: { output: { fps: 60 } } });
      const missing = await window.__CASCA__.invoke('settings_set', {}).catch((e) => e);
      return { width: before.output.width, fps: after.output.fps, missing };
    });
    assert.equal(r.width, 1920);
    assert.equal(r.fps, 60);
    assert.match(r.missing, /patch/);
    const saved = JSON.parse(readFileSync(join(host.dir, 'dados', 'teste', 'settings.json'), 'utf8'));
    assert.equal(saved.output.fps, 60);
  } finally {
    await close();
    await host.stop();
  }
});
