// The page's bridge to the host over stand-ins of the shell's script bridge and shared-buffer events.
import { test, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { deferred, loadBridge, settle } from './fakes.js';

// The bridge's waits run on mocked timers: tests move time themselves and leave no timer behind.
beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
afterEach(() => mock.timers.reset());

test('offers the host as native "vorlen" and installs one shared-buffer listener', async () => {
  const { velko, handlers } = await loadBridge();
  assert.equal(velko.native, 'vorlen');
  assert.equal(handlers.get('sharedbufferreceived').length, 1);
  assert.equal('prova' in velko || 'provaResultado' in velko, false);
});

test('each member calls its command with the named arguments', async () => {
  const { velko, calls } = await loadBridge();
  const cases = [
    [() => velko.listSources('window', 1), 'tela_listar', { tipo: 'window', miniaturas: true }],
    [() => velko.listSources('screen'), 'tela_listar', { tipo: 'screen', miniaturas: false }],
    [() => velko.tela.parar(), 'tela_parar', {}],
    [() => velko.tela.tamanho(1728, 972), 'tela_tamanho', { largura: 1728, altura: 972 }],
    [() => velko.monitors(), 'monitors', {}],
    [() => velko.hideFromCapture(true), 'hide_from_capture', { on: true }],
    [() => velko.celular.start(), 'celular_start', {}],
    [() => velko.celular.send({ type: 'answer', sdp: 'v=0' }), 'celular_send', { msg: '{"type":"answer","sdp":"v=0"}' }],
    [() => velko.trackCursor({ x: 1, y: 2, w: 3, h: 4 }), 'cursor_track', { bounds: { x: 1, y: 2, w: 3, h: 4 } }],
    [() => velko.trackCursor(undefined), 'cursor_track', { bounds: null }],
    [() => velko.trackCursor(0), 'cursor_track', { bounds: null }],
    [() => velko.trackCursor(null), 'cursor_track', { bounds: null }],
    [() => velko.bandejaDica('Gravando'), 'bandeja_dica', { texto: 'Gravando' }],
    [() => velko.atualizacao.procurar(), 'atualizacao_procurar', {}],
    [() => velko.atualizacao.instalar(), 'atualizacao_instalar', {}],
    [() => velko.settings.get(), 'settings_get', {}],
    [() => velko.settings.set({ stream: { key: 'x' } }), 'settings_set', { patch: { stream: { key: 'x' } } }],
    [() => velko.settings.pickFolder(), 'settings_pick_folder', {}],
    [() => velko.ffmpegProbe(), 'ffmpeg_probe', {}],
    [() => velko.rec.open('webm'), 'rec_open', { ext: 'webm' }],
    [() => velko.rec.close(3), 'rec_close', { id: 3 }],
    [() => velko.rec.reveal('/v/a.mp4'), 'rec_reveal', { file: '/v/a.mp4' }],
    [() => velko.stream.start({ videoCodec: 'h264', bitrate: 9, extra: true }), 'stream_start', { videoCodec: 'h264' }],
    [() => velko.stream.stop(4), 'stream_stop', { id: 4 }],
    [() => velko.vcam.info(), 'vcam_info', {}],
    [() => velko.vcam.install(), 'vcam_install', {}],
  ];
  for (const [call, cmd, args] of cases) {
    calls.length = 0;
    await call();
    assert.deepEqual(calls, [{ cmd, args }], cmd);
  }
});

test('results and rejections pass through unchanged', async () => {
  const { velko, answers } = await loadBridge();
  const doc = { stream: { key: 'x' } };
  answers.set('settings_set', () => doc);
  assert.equal(await velko.settings.set({}), doc);
  answers.set('rec_open', () => Promise.reject('falta espaço'));
  await assert.rejects(velko.rec.open('webm'), (e) => e === 'falta espaço');
});

test('chunks go as raw bytes with the id in "x-id", without copying', async () => {
  const { velko, calls } = await loadBridge();
  const u8 = new Uint8Array([1, 2, 3]);
  await velko.rec.chunk(7, u8);
  assert.equal(calls[0].cmd, 'rec_chunk');
  assert.equal(calls[0].args, u8);
  assert.deepEqual(calls[0].options, { headers: { 'x-id': '7' } });

  const ab = new Uint8Array([9, 8]).buffer;
  await velko.stream.chunk(12, ab);
  assert.equal(calls[1].cmd, 'stream_chunk');
  assert.ok(calls[1].args instanceof Uint8Array);
  assert.equal(calls[1].args.buffer, ab);
  assert.deepEqual([...calls[1].args], [9, 8]);
  assert.deepEqual(calls[1].options, { headers: { 'x-id': '12' } });
});

test('subscriptions hand the handler only the payload and unsubscribe once listening has begun', async () => {
  const { velko, listens } = await loadBridge();
  const subscriptions = [
    [velko.tela.onFim, 'tela:fim'],
    [velko.celular.onSignal, 'celular:sinal'],
    [velko.onCursor, 'cursor'],
    [velko.onHotkey, 'hotkey'],
    [velko.stream.onStatus, 'stream:status'],
    [velko.atualizacao.onProgresso, 'atualizacao-progresso'],
  ];
  for (const [subscribe, name] of subscriptions) {
    const got = [];
    const off = subscribe((p) => got.push(p));
    const entry = listens.at(-1);
    assert.equal(entry.name, name);
    entry.handler({ event: name, payload: { x: 1 } });
    assert.deepEqual(got, [{ x: 1 }]);
    let unlistened = 0;
    entry.unlisten.resolve(() => unlistened++);
    await settle();
    off();
    assert.equal(unlistened, 1, name);
  }
});

test('unsubscribing before listening has begun does nothing and the subscription stays', async () => {
  const { velko, listens } = await loadBridge();
  const got = [];
  const off = velko.onHotkey((p) => got.push(p));
  off();
  let unlistened = 0;
  listens[0].unlisten.resolve(() => unlistened++);
  await settle();
  listens[0].handler({ payload: { action: 'cena', arg: 2 } });
  assert.equal(unlistened, 0);
  assert.deepEqual(got, [{ action: 'cena', arg: 2 }]);
});

test('vcam.write before start or after stop returns false and sends nothing', async () => {
  const { velko, calls, postBuffer, answers } = await loadBridge();
  assert.equal(velko.vcam.write(new Uint8Array(4)), false);
  assert.equal(velko.vcam.running(), false);

  answers.set('vcam_start', () => {
    postBuffer('vcam', new ArrayBuffer(8));
    return { ok: true, width: 2, height: 1 };
  });
  await velko.vcam.start(2, 1, 30);
  assert.equal(velko.vcam.running(), true);
  await velko.vcam.stop();
  assert.equal(velko.vcam.running(), false);
  calls.length = 0;
  assert.equal(velko.vcam.write(new Uint8Array(4)), false);
  assert.deepEqual(calls, []);
});

test('vcam.start waits for the buffer and returns the start answer', async () => {
  const { velko, calls, postBuffer, answers } = await loadBridge();
  const answer = { ok: true, width: 4, height: 2, backend: 'velko', format: 'bgr24', name: 'Velko' };
  const started = deferred();
  answers.set('vcam_start', () => started.promise);
  const result = velko.vcam.start(4, 2, 29.97);
  await settle();
  assert.deepEqual(calls, [{ cmd: 'vcam_start', args: { width: 4, height: 2, fps: 29.97 } }]);
  started.resolve(answer);
  await settle();
  postBuffer('vcam', new ArrayBuffer(24));
  assert.equal(await result, answer);
});

test('vcam.start gives the soft failure when the buffer does not arrive within 3000 ms', async () => {
  const { velko, answers } = await loadBridge();
  answers.set('vcam_start', () => ({ ok: true }));
  let done = null;
  velko.vcam.start(2, 2, 30).then((r) => (done = r));
  await settle();
  mock.timers.tick(2999);
  await settle();
  assert.equal(done, null);
  mock.timers.tick(1);
  await settle();
  assert.deepEqual(done, { ok: false, error: 'A memória compartilhada da câmera não chegou.' });
});

test('vcam.start returns a failed start at once and passes a rejection on', async () => {
  const { velko, answers } = await loadBridge();
  const failed = { ok: false, error: 'Câmera Velko não instalada.' };
  answers.set('vcam_start', () => failed);
  assert.equal(await velko.vcam.start(2, 2, 30), failed);
  answers.set('vcam_start', () => Promise.reject('comando falhou'));
  await assert.rejects(velko.vcam.start(2, 2, 30), (e) => e === 'comando falhou');
});

test('a camera buffer that arrives without a pending start becomes the current one', async () => {
  const { velko, postBuffer } = await loadBridge();
  const ab = new ArrayBuffer(3);
  postBuffer('vcam', ab);
  assert.equal(velko.vcam.running(), true);
  assert.equal(velko.vcam.write(new Uint8Array([5, 6, 7])), true);
  assert.deepEqual([...new Uint8Array(ab)], [5, 6, 7]);
});

test('vcam.write keeps at most one commit in flight and copies what fits', async () => {
  const { velko, calls, postBuffer, answers } = await loadBridge();
  const ab = new ArrayBuffer(60);
  postBuffer('vcam', ab);
  const commit = deferred();
  answers.set('vcam_commit', () => commit.promise);

  const big = Uint8Array.from({ length: 100 }, (_, i) => i + 1);
  assert.equal(velko.vcam.write(big), true);
  assert.equal(velko.vcam.write(new Uint8Array(60)), false, 'second write in the same turn is skipped');
  assert.deepEqual([...new Uint8Array(ab)], [...big.subarray(0, 60)]);
  assert.deepEqual(calls, [{ cmd: 'vcam_commit', args: {} }]);

  commit.resolve(true);
  await settle();
  answers.set('vcam_commit', () => Promise.reject('câmera parada'));
  assert.equal(velko.vcam.write(new Uint8Array([0, 0])), true, 'a shorter frame overwrites only its length');
  assert.deepEqual([...new Uint8Array(ab).subarray(0, 3)], [0, 0, 3]);
  await settle();
  answers.delete('vcam_commit');
  assert.equal(velko.vcam.write(new Uint8Array(1)), true, 'a failed commit only clears the flight');
});

test('tela.iniciar resolves with the "tela" buffer', async () => {
  const { velko, calls, postBuffer } = await loadBridge();
  const result = velko.tela.iniciar('monitor:0', 1920, 1080, 30);
  await settle();
  assert.deepEqual(calls, [
    { cmd: 'tela_iniciar', args: { id: 'monitor:0', largura: 1920, altura: 1080, fps: 30, cursor: true } },
  ]);
  const ab = new ArrayBuffer(64);
  postBuffer('tela', ab);
  assert.equal(await result, ab);
  calls.length = 0;
  const noCursor = velko.tela.iniciar('janela:9', 1280, 720, 15, false);
  await settle();
  assert.equal(calls[0].args.cursor, false);
  postBuffer('tela', ab);
  await noCursor;
});

test('tela.iniciar rejects after 5000 ms without the buffer', async () => {
  const { velko } = await loadBridge();
  const result = velko.tela.iniciar('monitor:0', 640, 360, 30);
  const outcome = result.then(
    () => 'resolvida',
    (e) => e,
  );
  await settle();
  mock.timers.tick(5000);
  const e = await outcome;
  assert.ok(e instanceof Error);
  assert.equal(e.message, 'a memória da captura não chegou');
});

test('tela.iniciar throws the command error, and a late buffer goes to the most recent caller', async () => {
  const { velko, answers, postBuffer } = await loadBridge();
  answers.set('tela_iniciar', () => Promise.reject('Fonte de captura não encontrada.'));
  await assert.rejects(velko.tela.iniciar('x', 1, 1, 1), (e) => e === 'Fonte de captura não encontrada.');

  answers.delete('tela_iniciar');
  let first = 'pendente';
  velko.tela.iniciar('a', 2, 2, 30).then(
    (b) => (first = b),
    (e) => (first = e),
  );
  const second = velko.tela.iniciar('b', 2, 2, 30);
  await settle();
  const ab = new ArrayBuffer(8);
  postBuffer('tela', ab);
  assert.equal(await second, ab);
  await settle();
  assert.equal(first, 'pendente');
});

test('a shared buffer with another tag is ignored', async () => {
  const { velko, postBuffer } = await loadBridge();
  let resolved = false;
  velko.tela.iniciar('a', 2, 2, 30).then(
    () => (resolved = true),
    () => {},
  );
  await settle();
  postBuffer('other', new ArrayBuffer(8));
  await settle();
  assert.equal(resolved, false);
  assert.equal(velko.vcam.running(), false);
});
