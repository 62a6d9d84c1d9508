// The conversation recorder in the served page, in Chromium: real MediaRecorder chunks of a synthetic voice
// (espeak-ng through Chromium's file-fed microphone) and of tones, the IndexedDB queue across a reload, and
// every answer of the stand-in portal reached under its real host name. VP_JANELA=1 runs it in a real window
// under an Xvfb of the suite's own.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';
import { openWorkspace, fresh } from '../support/workspace.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { startPortal, answer } from '../../support/portal/portal.mjs';
import { conversa } from '../../support/portal/conversa.mjs';

const TOKEN = 'tk-conversa';
const CHUNK = '/api/pradnel/conversa/pedaco';
const RECORDER = '/api/pradnel/conversa/gravador';
const MARK = '/api/pradnel/conversa/marcar';
const SEM_CONEXAO = 'Sem conexão: os pedaços sobem quando a internet voltar.';
const WINDOWED = process.env.VP_JANELA === '1';

let dir;
let xvfb;
let portal;
let family;
let host;
let opened;
let page;

// 10 s of speech, 8 s of silence, 12 s of speech, as the microphone's file (48 kHz mono PCM).
function makeVoice(folder) {
  const speech = join(folder, 'fala.wav');
  const voice = join(folder, 'voz.wav');
  execFileSync('espeak-ng', [
    '-v', 'pt-br', '-s', '160', '-a', '150', '-w', speech,
    'a gente combinou de revisar o roteiro do video da semana que vem e depois conversar com o cliente sobre ' +
      'o banner novo da pagina inicial e tambem sobre a campanha que sai em janeiro com o time inteiro olhando',
  ]);
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-i', speech, '-f', 'lavfi', '-t', '8', '-i', 'anullsrc=r=48000:cl=mono',
    '-f', 'lavfi', '-t', '12', '-i', 'sine=frequency=180:sample_rate=48000',
    '-filter_complex',
    // A soft hum under the voice: a gap between two words at the end of the 10 s must not start the
    // silence early, or the cut would move by a tick depending on where the voice happens to pause.
    '[0:a]aresample=48000,asplit[x][y];[x]atrim=0:10,asetpts=N/SR/TB[a0];[y]atrim=0:12,asetpts=N/SR/TB[b0];' +
      '[2:a]volume=0.5,asplit[h1][h2];[h1]atrim=0:10,asetpts=N/SR/TB[ha];[h2]atrim=0:12,asetpts=N/SR/TB[hb];' +
      '[a0][ha]amix=inputs=2:normalize=0[a];[b0][hb]amix=inputs=2:normalize=0[b];' +
      '[a][1:a][b]concat=n=3:v=0:a=1[out]',
    '-map', '[out]', '-ac', '1', '-ar', '48000', '-c:a', 'pcm_s16le', voice,
  ]);
  return voice;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vp-conversa-'));
  const voice = makeVoice(dir);
  family = conversa();
  portal = await startPortal({ families: [family], token: TOKEN });
  host = await startHost();
  if (WINDOWED) {
    xvfb = await startXvfb({ width: 1440, height: 900 });
    process.env.DISPLAY = xvfb.display;
  }
  opened = await openWorkspace(host, portal, {
    headless: !WINDOWED,
    launchArgs: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${voice}`,
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  page = opened.page;
});

after(async () => {
  await opened?.close();
  await host?.stop();
  await portal?.close();
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Each test: a fresh document with an empty queue, the module wired to test callbacks, a room stand-in of the
// SDK's shape, and tone tracks for other people.
async function setup({ token = TOKEN } = {}) {
  await fresh(page);
  // What the previous document still had on its way is not this test's.
  await sleep(150);
  portal.reset();
  family.chunks.length = 0;
  family.marks.length = 0;
  await page.evaluate(
    async ({ origin, token }) => {
      const { criarConversa } = await import('/js/conversa.js');
      const T = (window.T = { estados: [], toasts: [], token, mic: null });
      const ctx = new AudioContext({ sampleRate: 48000 });
      T.tom = (freq) => {
        const osc = ctx.createOscillator();
        osc.frequency.value = freq;
        const gain = ctx.createGain();
        gain.gain.value = 0.3;
        const out = ctx.createMediaStreamDestination();
        osc.connect(gain).connect(out);
        osc.start();
        return out.stream.getAudioTracks()[0];
      };
      T.voz = async () =>
        (
          await navigator.mediaDevices.getUserMedia({
            audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
          })
        ).getAudioTracks()[0];
      T.sala = { remoteParticipants: new Map() };
      T.entra = (identity, name, track) =>
        T.sala.remoteParticipants.set(identity, {
          identity,
          name,
          getTrackPublication: (source) => (source === 'microphone' && track ? { track: { mediaStreamTrack: track } } : undefined),
        });
      T.conversa = criarConversa({
        portal: () => origin,
        token: () => T.token,
        microfone: () => T.mic,
        aoMudar: (e) => T.estados.push(e),
        toast: (m, erro) => T.toasts.push([m, !!erro]),
      });
      T.fila = () =>
        new Promise((ok, falha) => {
          const req = indexedDB.open('conversa', 1);
          req.onupgradeneeded = () => req.result.createObjectStore('pedacos', { keyPath: 'id', autoIncrement: true });
          req.onerror = () => falha(req.error);
          req.onsuccess = () => {
            const all = req.result.transaction('pedacos').objectStore('pedacos').getAll();
            all.onsuccess = () => {
              req.result.close();
              ok(all.result.map((r) => ({ ...r, blob: undefined, tamanho: r.blob.size, tipo: r.blob.type })));
            };
          };
        });
      T.esvaziar = () =>
        new Promise((ok) => {
          const req = indexedDB.open('conversa', 1);
          req.onupgradeneeded = () => req.result.createObjectStore('pedacos', { keyPath: 'id', autoIncrement: true });
          req.onsuccess = () => {
            const tx = req.result.transaction('pedacos', 'readwrite');
            tx.objectStore('pedacos').clear();
            tx.oncomplete = () => {
              req.result.close();
              ok();
            };
          };
        });
      await T.esvaziar();
    },
    { origin: portal.origin, token },
  );
}

beforeEach(() => {
  family.gravador = { souEu: true, quem: '', config: {} };
});

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const evaluate = (fn, arg) => page.evaluate(fn, arg);

// Records `ms` of the own tone plus the given remote tones, then stops without a token: the chunks stay queued.
async function queueChunks(people, ms) {
  await evaluate(async (people) => {
    window.T.mic = window.T.tom(300);
    people.forEach(([id, nome], i) => window.T.entra(id, nome, window.T.tom(400 + 100 * i)));
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
    window.T.token = '';
  }, people);
  await sleep(ms);
  await evaluate(() => window.T.conversa.parar());
}

test('speech 10 s, silence 8 s, speech: the chunk is cut at [13, 5] and uploads as a playable file', async () => {
  await setup();
  await evaluate(async () => {
    window.T.mic = await window.T.voz();
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  await sleep(14000);
  const paused = await evaluate(() => window.T.conversa.estado().pessoas);
  assert.equal(paused.length, 1);
  assert.equal(paused[0].falando, false, 'paused 3 s into the silence');
  await sleep(10000);
  await evaluate(() => window.T.conversa.parar());
  await portal.waitFor((r) => r.path === CHUNK && r.status === 200, 20000);
  assert.equal(family.chunks.length, 1);
  const chunk = family.chunks[0];
  assert.equal(chunk.identidade, 'pradnel-equipe-7');
  assert.equal(chunk.nome, 'Bia');
  // Listening ticks every half second and cuts are whole seconds: on a busy machine a late tick moves the
  // cut by a second either way (the exact rule is held with a steady clock in decisions.test.js).
  assert.equal(chunk.cortes.length, 1);
  const [at, skipped] = chunk.cortes[0];
  assert.ok(Math.abs(at - 13) <= 1 && Math.abs(skipped - 5) <= 1, `cut ${JSON.stringify(chunk.cortes)}`);
  // 24 s of wall time, 5 s of it paused out.
  assert.ok(Math.abs(Number(chunk.falaSeg) - 19) <= 1, `falaSeg ${chunk.falaSeg}`);
  assert.ok(Date.parse(chunk.fimEm) - Date.parse(chunk.inicioEm) >= 23000);
  assert.equal(chunk.audio.name, 'pradnel-equipe-7.webm');
  assert.match(chunk.audio.type, /^audio\/webm/);
  const seconds = await evaluate(async (bytes) => {
    const ctx = new OfflineAudioContext(1, 48000, 48000);
    return (await ctx.decodeAudioData(new Uint8Array(bytes).buffer)).duration;
  }, [...chunk.audio.bytes]);
  assert.ok(Math.abs(seconds - 19) <= 1.5, `decoded ${seconds} s`);
  const sent = portal.requests().map((r) => `${r.method} ${r.path}`);
  assert.deepEqual(sent.slice(0, 1), [`POST ${RECORDER}`]);
  assert.ok(sent.includes(`DELETE ${RECORDER}`), 'the day is released');
  assert.ok(portal.requests().every((r) => r.headers.authorization === `Bearer ${TOKEN}`));
  assert.equal((await evaluate(() => window.T.fila())).length, 0);
  assert.deepEqual(opened.errors, []);
});

test('a chunk under one second is neither queued nor counted', async () => {
  await setup();
  await evaluate(async () => {
    window.T.mic = window.T.tom(300);
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  await sleep(400);
  await evaluate(() => window.T.conversa.parar());
  await sleep(300);
  assert.deepEqual(await evaluate(() => window.T.fila()), []);
  assert.equal(portal.requests('POST', CHUNK).length, 0);
  const last = await evaluate(() => window.T.estados.at(-1));
  assert.equal(last.naFila, 0);
  assert.equal(last.ligado, false);
});

test('an outsider entering stops the recording, names the person and releases the day', async () => {
  for (const [name, shown] of [
    ['Carlos <b>Cliente</b>', 'Carlos <b>Cliente</b>'],
    ['', 'alguém de fora'],
  ]) {
    await setup();
    await evaluate(async () => {
      window.T.mic = window.T.tom(300);
      window.T.entra('pradnel-equipe-9', 'Caio', window.T.tom(500));
      await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
    });
    await sleep(1500);
    const during = await evaluate(() => window.T.conversa.estado());
    assert.deepEqual(during.pessoas.map((p) => p.identidade).sort(), ['pradnel-equipe-7', 'pradnel-equipe-9']);
    await evaluate((name) => {
      window.T.entra('convidado-3', name, window.T.tom(700));
      window.T.conversa.sincronizarPessoas();
    }, name);
    const r = await evaluate(() => ({
      toasts: window.T.toasts,
      ligado: window.T.conversa.ligado,
      gravando: window.T.conversa.gravando,
      pessoas: window.T.conversa.estado().pessoas,
    }));
    assert.deepEqual(r.toasts.at(-1), [`A gravação parou: ${shown} entrou na sala.`, true]);
    assert.equal(r.ligado, false);
    assert.equal(r.gravando, false);
    assert.deepEqual(r.pessoas, []);
    await portal.waitFor((q) => q.method === 'DELETE' && q.path === RECORDER);
    // Both open chunks (about 1.5 s each) went to the queue and up.
    await portal.waitFor(() => family.chunks.length === 2);
    assert.deepEqual(family.chunks.map((c) => c.identidade).sort(), ['pradnel-equipe-7', 'pradnel-equipe-9']);
    assert.ok(!family.chunks.some((c) => c.identidade === 'convidado-3'), 'the outsider is never recorded');
  }
});

test('choosing another microphone closes and queues the old chunk and records the new track', async () => {
  await setup();
  await evaluate(async () => {
    window.T.mic = window.T.tom(300);
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  await sleep(1800);
  await evaluate(() => {
    const old = window.T.mic;
    window.T.mic = window.T.tom(350);
    old.stop();
  });
  await portal.waitFor((r) => r.path === CHUNK && r.status === 200, 20000);
  const r = await evaluate(() => window.T.conversa.estado());
  // The new track has a recorder of its own, with its first chunk open.
  assert.equal(r.pessoas.length, 1);
  assert.equal(r.pessoas[0].identidade, 'pradnel-equipe-7');
  assert.equal(r.pessoas[0].pedacos, 0);
  assert.ok(r.pessoas[0].falaSeg <= 1);
  assert.equal(r.ligado, true);
  await sleep(1500);
  await evaluate(() => window.T.conversa.parar());
  await portal.waitFor(() => family.chunks.length === 2);
  assert.ok(family.chunks.every((c) => c.identidade === 'pradnel-equipe-7'));
  // The second chunk began after the first one ended.
  assert.ok(Date.parse(family.chunks[1].inicioEm) >= Date.parse(family.chunks[0].inicioEm) + 1500);
});

test('chunks are cut every pedacoMin minutes while the recorder goes on', async () => {
  family.gravador = { souEu: true, quem: '', config: { pedacoMin: 0.04 } };
  await setup();
  await evaluate(async () => {
    window.T.mic = window.T.tom(300);
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  await portal.waitFor(() => family.chunks.length >= 2, 20000);
  assert.equal((await evaluate(() => window.T.conversa.estado())).ligado, true);
  for (const c of family.chunks.slice(0, 2)) {
    assert.ok(Math.abs(Number(c.falaSeg) - 2.4) <= 1, `falaSeg ${c.falaSeg}`);
    assert.deepEqual(c.cortes, []);
  }
  await evaluate(() => window.T.conversa.parar());
});

test('no token: nothing is uploaded; a 400 for the oldest chunk drops it and the next goes in the same run', async () => {
  await setup();
  await queueChunks([['pradnel-equipe-9', 'Caio'], ['equipe-12', 'Duda']], 1500);
  await sleep(500);
  const queued = await evaluate(() => window.T.fila());
  assert.equal(queued.length, 3);
  assert.equal(portal.requests('POST', CHUNK).length, 0, 'nothing without a token');
  assert.equal((await evaluate(() => window.T.estados.at(-1))).naFila, 3);
  for (const r of queued) {
    assert.ok(r.falaSeg >= 1 && r.tamanho > 0, JSON.stringify(r));
    assert.match(r.tipo, /^audio\/webm/);
  }
  portal.script('POST', CHUNK, answer.status(400, 'Arquivo estragado.'));
  await evaluate(async () => {
    window.T.token = 'tk-conversa';
    await window.T.conversa.escoarFila();
  });
  const posts = portal.requests('POST', CHUNK);
  assert.deepEqual(posts.map((p) => p.status), [400, 200, 200]);
  assert.deepEqual(posts.map((p) => p.form.identidade), queued.map((r) => r.identidade));
  const state = await evaluate(() => window.T.conversa.estado());
  assert.equal(state.naFila, 0);
  assert.equal(state.ultimoErro, '');
  assert.deepEqual(await evaluate(() => window.T.fila()), []);
});

test('a 413 drops only that chunk; another failure keeps the rest and says why', async () => {
  await setup();
  await queueChunks([['pradnel-equipe-9', 'Caio'], ['equipe-12', 'Duda']], 1500);
  await sleep(500);
  portal.script('POST', CHUNK, answer.status(413), answer.status(503, 'Em manutenção.'));
  await evaluate(async () => {
    window.T.token = 'tk-conversa';
    await window.T.conversa.escoarFila();
  });
  assert.deepEqual(portal.requests('POST', CHUNK).map((p) => p.status), [413, 503]);
  let state = await evaluate(() => window.T.conversa.estado());
  assert.equal(state.naFila, 2);
  assert.equal(state.ultimoErro, 'Em manutenção.');
  portal.script('POST', CHUNK, answer.status(502));
  await evaluate(() => window.T.conversa.escoarFila());
  state = await evaluate(() => window.T.conversa.estado());
  assert.equal(state.ultimoErro, 'O portal respondeu 502.');
  assert.equal((await evaluate(() => window.T.fila())).length, 2);
});

test('without a connection the chunks stay and the last error says so', async () => {
  await setup();
  await queueChunks([], 1500);
  await sleep(500);
  portal.script('POST', CHUNK, answer.none());
  await evaluate(async () => {
    window.T.token = 'tk-conversa';
    await window.T.conversa.escoarFila();
  });
  const state = await evaluate(() => window.T.conversa.estado());
  assert.equal(state.ultimoErro, SEM_CONEXAO);
  assert.equal(state.naFila, 1);
  assert.equal((await evaluate(() => window.T.fila())).length, 1);
  // The next run, with the portal back, empties the queue and clears the error.
  await evaluate(() => window.T.conversa.escoarFila());
  const after = await evaluate(() => window.T.conversa.estado());
  assert.equal(after.ultimoErro, '');
  assert.equal(after.naFila, 0);
});

test('a 422 empties the queue and stops here without releasing the day', async () => {
  await setup();
  await queueChunks([['pradnel-equipe-9', 'Caio']], 1500);
  await sleep(500);
  const before = await evaluate(() => window.T.fila());
  assert.equal(before.length, 2);
  await evaluate(async () => {
    window.T.token = 'tk-conversa';
    window.T.mic = window.T.tom(300);
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  portal.reset();
  portal.script('POST', CHUNK, answer.status(422, 'A Ana está gravando hoje.'));
  await evaluate(() => window.T.conversa.escoarFila());
  const r = await evaluate(() => ({
    estado: window.T.conversa.estado(),
    toast: window.T.toasts.at(-1),
  }));
  assert.equal(r.estado.ligado, false);
  assert.equal(r.estado.naFila, 0);
  assert.equal(r.estado.ultimoErro, 'A Ana está gravando hoje.');
  assert.deepEqual(r.toast, ['A Ana está gravando hoje.', true]);
  await sleep(800);
  const left = (await evaluate(() => window.T.fila())).map((x) => x.id);
  assert.ok(before.every((x) => !left.includes(x.id)), 'the queued chunks are gone');
  assert.equal(portal.requests('DELETE', RECORDER).length, 0, 'the day is not released');
  // Without a text the 422 has its own.
  await setup();
  await queueChunks([], 1500);
  await sleep(500);
  portal.script('POST', CHUNK, answer.status(422));
  await evaluate(async () => {
    window.T.token = 'tk-conversa';
    await window.T.conversa.escoarFila();
  });
  assert.equal((await evaluate(() => window.T.conversa.estado())).ultimoErro, 'Outra máquina está gravando hoje.');
});

test('three chunks left before a reload are counted at the next start and uploaded after it', async () => {
  await setup();
  await queueChunks([['pradnel-equipe-9', 'Caio'], ['equipe-12', 'Duda']], 1500);
  await sleep(500);
  assert.equal((await evaluate(() => window.T.fila())).length, 3);
  await fresh(page);
  await evaluate(async (origin) => {
    const { criarConversa } = await import('/js/conversa.js');
    const T = (window.T = { estados: [], toasts: [] });
    T.conversa = criarConversa({
      portal: () => origin,
      token: () => 'tk-conversa',
      microfone: () => null,
      aoMudar: (e) => T.estados.push(e),
      toast: (m, erro) => T.toasts.push([m, !!erro]),
    });
    await T.conversa.comecar({ remoteParticipants: new Map() }, { id: 7, nome: 'Bia' });
  }, portal.origin);
  const started = await evaluate(() => window.T.estados.find((e) => e.ligado));
  assert.equal(started.naFila, 3);
  assert.equal(started.souOGravador, true);
  await portal.waitFor(() => portal.requests('POST', CHUNK).length === 3, 40000);
  await sleep(300);
  assert.equal((await evaluate(() => window.T.conversa.estado())).naFila, 0);
  assert.equal(family.chunks.length, 3);
  await evaluate(() => window.T.conversa.parar());
  await portal.waitFor((r) => r.method === 'DELETE' && r.path === RECORDER);
});

test('when another machine records: its owner is shown, nothing is recorded, marking still works', async () => {
  family.gravador = { souEu: false, quem: 'Ana', config: {} };
  await setup();
  await evaluate(async () => {
    window.T.mic = window.T.tom(300);
    window.T.entra('pradnel-equipe-9', 'Caio', window.T.tom(500));
    await window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' });
  });
  await sleep(1200);
  let r = await evaluate(() => ({ estado: window.T.conversa.estado(), toasts: window.T.toasts, gravando: window.T.conversa.gravando }));
  assert.equal(r.estado.ligado, true);
  assert.equal(r.estado.souOGravador, false);
  assert.equal(r.estado.quemGrava, 'Ana');
  assert.deepEqual(r.estado.pessoas, []);
  assert.equal(r.gravando, false);
  assert.deepEqual(r.toasts, [['A conversa de hoje está sendo gravada na máquina de Ana.', false]]);
  await evaluate(() => window.T.conversa.marcar());
  assert.equal(family.marks.length, 1);
  assert.ok(Math.abs(Date.parse(family.marks[0]) - Date.now()) < 5000);
  portal.script('POST', MARK, answer.status(500, 'Banco fora.'));
  await evaluate(() => window.T.conversa.marcar());
  await evaluate(() => window.T.conversa.parar());
  r = await evaluate(() => ({ toasts: window.T.toasts }));
  assert.deepEqual(r.toasts.slice(1), [
    ['Marcado. A sugestão do fim do dia olha esse trecho com mais cuidado.', false],
    ['Não consegui marcar: Banco fora.', true],
  ]);
  // Stopping as an observer does not release a day this machine never held.
  assert.equal(portal.requests('DELETE', RECORDER).length, 0);
  assert.equal(portal.requests('POST', CHUNK).length, 0);
});

test('a refused start leaves everything off and says why', async () => {
  await setup();
  portal.script('POST', RECORDER, answer.status(500, 'Fora do ar.'));
  await evaluate(() => window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' }));
  let r = await evaluate(() => ({ estado: window.T.conversa.estado(), toasts: window.T.toasts }));
  assert.equal(r.estado.ligado, false);
  assert.equal(r.estado.ultimoErro, 'Fora do ar.');
  assert.deepEqual(r.toasts, [['Não consegui começar a gravar: Fora do ar.', true]]);
  portal.script('POST', RECORDER, answer.none());
  await evaluate(() => window.T.conversa.comecar(window.T.sala, { id: 7, nome: 'Bia' }));
  r = await evaluate(() => window.T.toasts.at(-1));
  assert.deepEqual(r, ['Não consegui começar a gravar: Sem conexão com o portal da Vandrel.', true]);
});
