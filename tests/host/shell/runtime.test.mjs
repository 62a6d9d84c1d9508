// The runtime the shell injects into the page, in Chromium, against the real shell (a host with test commands).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage } from '../../page/support/host.mjs';

let host;
let opened;
let page;

before(async () => {
  host = await startHost({ executable: process.env.VP_TEST_HOST_EXE });
  opened = await openPage(host);
  page = opened.page;
});

after(async () => {
  await opened?.close();
  await host?.stop();
});

test('invoke resolves with the JSON result and rejects with the error text', async () => {
  const r = await page.evaluate(async () => {
    const ok = await window.__CASCA__.invoke('test_echo', { b: [1, 'ç'], a: null });
    const err = await window.__CASCA__.invoke('test_reject', {}).catch((e) => e);
    const thrown = await window.__CASCA__.invoke('test_throw').catch((e) => typeof e);
    return { ok, err, thrown };
  });
  assert.deepEqual(r.ok, { a: null, b: [1, 'ç'] });
  assert.equal(r.err, 'não deu: motivo');
  assert.equal(r.thrown, 'string');
});

test('names are exact: letter case or unknown names are rejected by the shell', async () => {
  const errors = await page.evaluate(async () => {
    const out = [];
    for (const name of ['Test_echo', 'TEST_ECHO', 'test_echo2', 'prova_resultado_']) {
      out.push(await window.__CASCA__.invoke(name, {}).then(() => 'resolvido', (e) => e));
    }
    return out;
  });
  assert.deepEqual(errors, [
    'comando desconhecido: `Test_echo`',
    'comando desconhecido: `TEST_ECHO`',
    'comando desconhecido: `test_echo2`',
    'comando desconhecido: `prova_resultado_`',
  ]);
});

test('a byte array or ArrayBuffer goes as a raw body with lower-case request headers', async () => {
  const r = await page.evaluate(async () => {
    const bytes = new Uint8Array(1000).fill(3);
    const a = await window.__CASCA__.invoke('test_bytes', bytes, { headers: { 'X-Id': '+7' } });
    const b = await window.__CASCA__.invoke('test_bytes', bytes.buffer, { headers: { 'x-id': 'abc' } });
    const c = await window.__CASCA__.invoke('test_bytes', new Uint8Array(bytes.buffer, 10, 5));
    const json = await window.__CASCA__.invoke('test_bytes', { x: 1 }).catch((e) => e);
    return { a, b, c, json };
  });
  assert.deepEqual(r.a, { id: 7, length: 1000, sum: 3000, headers: { 'x-id': '+7' } });
  assert.equal(r.b.id, 0);
  assert.equal(r.c.length, 5);
  assert.equal(r.json, 'pedaço precisa vir como bytes');
});

test('events reach listeners in order with their payload; unlisten stops them', async () => {
  const r = await page.evaluate(async () => {
    const seen = [];
    const other = [];
    const unlisten = await window.__CASCA__.listen('cursor', (e) => seen.push(e.payload.n));
    await window.__CASCA__.listen('hotkey', (e) => other.push(e.payload));
    await window.__CASCA__.invoke('test_emit', { name: 'cursor', count: 20 });
    await new Promise((res) => setTimeout(res, 200));
    unlisten();
    await window.__CASCA__.invoke('test_emit', { name: 'cursor', count: 3 });
    await new Promise((res) => setTimeout(res, 200));
    return { seen, other };
  });
  assert.deepEqual(r.seen, [...Array(20).keys()]);
  assert.deepEqual(r.other, []);
});

test('a host buffer arrives as sharedbufferreceived and follows the host: frame bytes, then header', async () => {
  const r = await page.evaluate(async () => {
    const got = new Promise((res) => {
      const on = (e) => {
        window.chrome.webview.removeEventListener('sharedbufferreceived', on);
        res(e);
      };
      window.chrome.webview.addEventListener('sharedbufferreceived', on);
    });
    const size = await window.__CASCA__.invoke('test_buffer', { size: 1024, tag: 'tela' });
    const e = await got;
    const view = new Uint8Array(e.getBuffer());
    await window.__CASCA__.invoke('test_fill', { value: 5 });
    const afterFill = [view[0], view[16], view[1023]];
    await window.__CASCA__.invoke('test_close_buffer', {});
    await window.__CASCA__.invoke('test_fill', { value: 9 }).catch(() => null);
    return { size, data: e.additionalData, length: view.length, afterFill, afterClose: view[16] };
  });
  assert.equal(r.size, 1024);
  assert.deepEqual(r.data, { velko: 'tela' });
  assert.equal(r.length, 1024);
  assert.deepEqual(r.afterFill, [5, 5, 5]);
  assert.equal(r.afterClose, 5);
});

test('bytes the page writes into a page-written buffer reach the host before its next command', async () => {
  const r = await page.evaluate(async () => {
    const got = new Promise((res) => window.chrome.webview.addEventListener('sharedbufferreceived', res, { once: true }));
    await window.__CASCA__.invoke('test_buffer', { size: 301, tag: 'vcam', pageWrites: true });
    const e = await got;
    const view = new Uint8Array(e.getBuffer());
    view.fill(2);
    view[0] = 200;
    const first = await window.__CASCA__.invoke('test_read');
    // Unchanged bytes are not sent again; a change in the last, unaligned byte is.
    const again = await window.__CASCA__.invoke('test_read');
    view[300] = 9;
    const last = await window.__CASCA__.invoke('test_read');
    return { tag: e.additionalData.velko, first, again, last };
  });
  assert.equal(r.tag, 'vcam');
  assert.deepEqual(r.first, { first: 200, sum: 200 + 300 * 2 });
  assert.deepEqual(r.again, r.first);
  assert.deepEqual(r.last, { first: 200, sum: 200 + 299 * 2 + 9 });
});

test('a page-written buffer sends only the pieces that changed, and all of it when most changed', async () => {
  const r = await page.evaluate(async () => {
    const got = new Promise((res) => window.chrome.webview.addEventListener('sharedbufferreceived', res, { once: true }));
    await window.__CASCA__.invoke('test_buffer', { size: 1 << 20, tag: 'vcam', pageWrites: true });
    const view = new Uint8Array((await got).getBuffer());
    let bytes = 0;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (m) {
      if (typeof m !== 'string') bytes += m.byteLength;
      return send.call(this, m);
    };
    const out = [];
    try {
      const step = async (what, change) => {
        change();
        bytes = 0;
        const read = await window.__CASCA__.invoke('test_read');
        let sum = 0;
        for (const v of view) sum += v;
        out.push({ what, bytes, host: read, page: { first: view[0], sum } });
      };
      await step('all new', () => view.fill(3));
      await step('two bytes far apart', () => {
        view[100] = 9;
        view[900000] = 8;
      });
      await step('nothing', () => {});
      await step('the last byte', () => {
        view[view.length - 1] = 1;
      });
      await step('most of it', () => view.fill(5, 0, 700000));
    } finally {
      WebSocket.prototype.send = send;
    }
    return out;
  });
  const kb = 1024;
  for (const s of r) assert.deepEqual(s.host, s.page, s.what);
  const sent = Object.fromEntries(r.map((s) => [s.what, s.bytes]));
  assert.ok(sent['all new'] > 1024 * kb, JSON.stringify(sent));
  assert.ok(sent['two bytes far apart'] < 40 * kb, JSON.stringify(sent));
  assert.ok(sent.nothing < kb, JSON.stringify(sent));
  assert.ok(sent['the last byte'] < 20 * kb, JSON.stringify(sent));
  assert.ok(sent['most of it'] > 1024 * kb, JSON.stringify(sent));
});

test('a host frame replaces the waiting one: the page sees whole frames, newest last', async () => {
  const r = await page.evaluate(async () => {
    const got = new Promise((res) => window.chrome.webview.addEventListener('sharedbufferreceived', res, { once: true }));
    await window.__CASCA__.invoke('test_buffer', { size: 1 << 20, tag: 'tela' });
    const view = new Uint8Array((await got).getBuffer());
    // The host writes frames 1..60 as fast as it can while the page's thread is busy; the page then sees
    // only the one frame that was in flight and the newest, each whole (header word = every frame byte).
    const seen = [];
    let torn = 0;
    const watch = setInterval(() => {
      const n = view[0];
      if (n && seen[seen.length - 1] !== n) {
        seen.push(n);
        if (view[16] !== n || view[view.length - 1] !== n) torn++;
      }
    }, 0);
    const published = window.__CASCA__.invoke('test_frames', { from: 1, to: 60 });
    const until = performance.now() + 1500;
    while (performance.now() < until); // busy: nothing is applied meanwhile
    await published;
    await new Promise((res) => setTimeout(res, 300));
    clearInterval(watch);
    return { seen, torn };
  });
  assert.equal(r.torn, 0);
  assert.equal(r.seen[r.seen.length - 1], 60);
  assert.ok(r.seen.length <= 2, `frames the page saw: ${r.seen}`);
});

test('an async command does not hold up later main-thread commands', async () => {
  const order = await page.evaluate(async () => {
    const out = [];
    const slow = window.__CASCA__.invoke('test_async', { ms: 400 }).then(() => out.push('async'));
    const fast = window.__CASCA__.invoke('test_echo', 1).then(() => out.push('main'));
    await Promise.all([slow, fast]);
    return out;
  });
  assert.deepEqual(order, ['main', 'async']);
});
