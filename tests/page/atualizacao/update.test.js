// Whole updates as a presenter meets them: the studio page with its own controller, the real host (with the
// update configuration of the test) and a local HTTPS update server, the installer signed by the real minisign
// tool. A good package is started in passive mode and the program ends; a package altered by one byte is
// refused and never run; a portable copy answers without asking the server.
// VP_JANELA=1 runs the same in a real window under an Xvfb of the suite's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { startUpdateServer, PLATFORM } from './servidor.mjs';

const WINDOWED = process.env.VP_JANELA === '1';
const TEST_HOST = process.env.VP_ATUALIZACAO_HOST_EXE || join(process.cwd(), 'build/tests/host/atualizacao/atualizacao_test_host');

let xvfb;
let dir;
let server;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vp-atualizacao-'));
  server = await startUpdateServer(dir);
  if (WINDOWED) xvfb = await startXvfb({ width: 1440, height: 900 });
});

after(async () => {
  await server?.close();
  await xvfb?.stop();
  rmSync(dir, { recursive: true, force: true });
});

// The program (installed unless `portable`) and its studio page, ready once the shell's version is shown.
async function studio({ portable = false } = {}) {
  const config = join(dir, 'config.json');
  writeFileSync(config, JSON.stringify({
    manifestUrl: `${server.origin}/v1/ultima.json`,
    publicKey: server.publicKey,
    downloadPage: `${server.origin}/download`,
    platformKey: PLATFORM,
    currentVersion: '0.1.0',
    caFile: server.caFile,
  }));
  const host = await startHost({
    executable: TEST_HOST,
    args: [`--atualizacao=${config}`],
    files: portable ? {} : { uninstall: '' },
  });
  const opened = await openPage(host, { headless: !WINDOWED, env: xvfb ? { DISPLAY: xvfb.display } : undefined });
  const page = opened.page;
  page.setDefaultTimeout(30000);
  await page.waitForFunction(() => document.getElementById('atVersao').textContent === '0.1.0');
  // Every label the side-bar button shows (emptied by the test before it clicks).
  await page.evaluate(() => {
    window.rotulos = [];
    const txt = document.getElementById('atBotaoTxt');
    new MutationObserver(() => window.rotulos.push(txt.textContent)).observe(txt, { childList: true, characterData: true, subtree: true });
  });
  return { host, page, opened };
}

// "Procurar atualizações", as the presenter presses it in the account section.
const procurar = (page) => page.evaluate(() => document.getElementById('atProcurar').click());

test('a package altered by one byte is refused, never run, and the studio looks for the update again', async () => {
  const marker = join(dir, 'rodou-alterado');
  const pkg = server.installer(marker);
  const signature = server.sign(pkg);
  const altered = Buffer.from(pkg);
  altered[altered.length >> 1] ^= 0x20;
  server.publish({ version: '0.2.0', body: altered, signature, withLength: true });
  const { host, page, opened } = await studio();
  try {
    const before = server.requests().length;
    await procurar(page);
    await page.locator('#atBotao').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#atBotaoTxt').textContent(), 'Atualizar para 0.2.0');
    assert.equal(await page.locator('#atEstado').textContent(), 'Versão 0.2.0 disponível: Novidades.');
    await page.evaluate(() => (window.rotulos = []));
    await page.locator('#atBotao').click();
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('A atualização não terminou'));
    assert.equal(await page.locator('#toast').textContent(),
      'A atualização não terminou: a assinatura não confere com o pacote baixado');
    assert.equal(await page.locator('#toast').getAttribute('class'), 'toast err');
    const rotulos = await page.evaluate(() => window.rotulos);
    assert.equal(rotulos[0], 'Baixando a atualização…');
    // The server announced the size: the label counts up in percent.
    assert.ok(rotulos.some((r) => /^Baixando \d+%$/.test(r)), rotulos.join(' | '));
    assert.ok(rotulos.includes('Baixando 100%'), rotulos.join(' | '));
    // The failed attempt made the page look again at once; the update is offered again.
    await page.waitForFunction(() => document.getElementById('atBotaoTxt').textContent === 'Atualizar para 0.2.0');
    // (The automatic check 20 s after the start may add a look of its own.)
    const asked = server.requests().slice(before);
    assert.deepEqual(asked.filter((r) => r === 'GET /pacotes/instalador'), ['GET /pacotes/instalador']);
    assert.ok(asked.lastIndexOf('GET /v1/ultima.json') > asked.indexOf('GET /pacotes/instalador'), asked.join(' | '));
    assert.equal(await page.locator('#atBotao').isEnabled(), true);
    assert.equal(host.process.exitCode, null);
    assert.equal(existsSync(marker), false);
  } finally {
    await opened.close();
    await host.stop();
  }
});

test('a signed package is started in passive mode and the program ends; without a size the label stays', async () => {
  const marker = join(dir, 'rodou');
  const pkg = server.installer(marker);
  server.publish({ version: '0.2.0', body: pkg, signature: server.sign(pkg), withLength: false });
  const { host, page, opened } = await studio();
  try {
    await procurar(page);
    await page.locator('#atBotao').waitFor({ state: 'visible' });
    await page.evaluate(() => (window.rotulos = []));
    await page.locator('#atBotao').click();
    const exit = await Promise.race([
      host.exited,
      new Promise((_, rej) => setTimeout(() => rej(new Error('o programa não terminou')), 30000)),
    ]);
    assert.deepEqual(exit, { code: 0, signal: null });
    for (let i = 0; i < 100 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(readFileSync(marker, 'utf8'), '--passive\n');
    const rotulos = await page.evaluate(() => window.rotulos).catch(() => ['Baixando a atualização…']);
    assert.ok(rotulos.every((r) => r === 'Baixando a atualização…'), rotulos.join(' | '));
  } finally {
    await opened.close();
    await host.stop();
  }
});

test('a portable copy shows where to download the installer and asks the server nothing', async () => {
  server.publish({ version: '0.2.0', body: Buffer.from('x'), signature: 'x' });
  const before = server.requests().length;
  const { host, page, opened } = await studio({ portable: true });
  try {
    await procurar(page);
    await page.waitForFunction(() => document.getElementById('atProcurar').hidden);
    const address = server.origin.replace('https://', '') + '/download';
    assert.equal(await page.locator('#atEstado').textContent(),
      `Esta é a versão portátil: ela não se atualiza sozinha. Instale a versão que se atualiza em ${address}.`);
    assert.equal(await page.locator('#atEstado b').textContent(), address);
    assert.equal(await page.locator('#atBotao').isHidden(), true);
    assert.deepEqual(server.requests().slice(before), []);
  } finally {
    await opened.close();
    await host.stop();
  }
});
