// The conversation recorder's decisions, without a browser: who is staff, the portal's numbers, the pauses and
// cuts of a chunk, and what the upload loop does with each answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ehDaEquipe,
  identidadePropria,
  mesclarConfig,
  novoPedaco,
  escutar,
  segundosGravados,
  decidirEnvio,
  formatoDeGravacao,
} from '../../../page/js/conversa.js';

const CONFIG = { pedacoMin: 5, nivelDeFala: 0.02, silencioSeg: 3 };

test('staff identities, with or without the pradnel- prefix; everyone else is an outsider', () => {
  const cases = [
    ['equipe-7', true],
    ['assistindo-7', true],
    ['pradnel-equipe-7', true],
    ['pradnel-assistindo-abc', true],
    [identidadePropria(42), true],
    ['convidado-1', false],
    ['pradnel-convidado', false],
    ['xequipe-1', false],
    ['equipe', false],
    ['', false],
    [undefined, false],
  ];
  for (const [id, staff] of cases) assert.equal(ehDaEquipe(id), staff, String(id));
  assert.equal(identidadePropria(42), 'pradnel-equipe-42');
});

test('the portal may replace any recording number and nothing else', () => {
  assert.deepEqual(mesclarConfig(CONFIG, undefined), CONFIG);
  assert.deepEqual(mesclarConfig(CONFIG, { pedacoMin: 2, silencioSeg: '9', outro: 1, nivelDeFala: NaN }), {
    ...CONFIG,
    pedacoMin: 2,
  });
});

// Feeds one chunk a level per 500 ms tick (starting `phase` ms after the chunk opened) and records the
// recorder's actions with their times.
function run(levelAt, seconds, phase) {
  const p = novoPedaco(0);
  const actions = [];
  for (let t = phase; t <= seconds * 1000; t += 500) {
    const a = escutar(p, levelAt(t / 1000), t, CONFIG);
    if (a) actions.push([a, t / 1000]);
  }
  return { p, actions };
}

test('10 s of speech, 8 s of silence, speech again: paused 3 s into the silence, cut [13, 5]', () => {
  const voice = (s) => (s < 10 || s >= 18 ? 0.3 : 0.001);
  for (const phase of [0, 120, 250, 499]) {
    const { p, actions } = run(voice, 25, phase);
    assert.equal(actions.length, 2, `phase ${phase}`);
    assert.equal(actions[0][0], 'pausar');
    assert.ok(Math.abs(actions[0][1] - 13) <= 0.5, `paused at ${actions[0][1]}`);
    assert.equal(actions[1][0], 'retomar');
    assert.deepEqual(p.cortes, [[13, 5]], `phase ${phase}`);
    assert.ok(Math.abs(p.pulado - 5) <= 0.5);
    // 25 s of wall time with 5 s paused out.
    assert.ok(Math.abs(segundosGravados(p, 25000) - 20) <= 0.5);
  }
});

test('a silence shorter than silencioSeg stays in the file; a long one counts while it lasts', () => {
  const { p, actions } = run((s) => (s >= 4 && s < 6 ? 0 : 0.5), 10, 0);
  assert.deepEqual(actions, []);
  assert.deepEqual(p.cortes, []);
  const quiet = run((s) => (s < 2 ? 0.5 : 0), 10, 0);
  assert.deepEqual(quiet.actions, [['pausar', 5]]);
  // Paused since 5 s: at 9 s only 5 s are in the file.
  assert.equal(segundosGravados(quiet.p, 9000), 5);
});

test('two pauses in one chunk give two cuts at their places in the file', () => {
  const voice = (s) => (s < 5 || (s >= 12 && s < 20) || s >= 30 ? 0.2 : 0);
  const { p } = run(voice, 35, 0);
  // First pause at 8 s, resumed at 12 s (4 s skipped); second silence from 20 s, paused at 23 s
  // (file second 23 − 4 = 19), resumed at 30 s (7 s skipped).
  assert.deepEqual(p.cortes, [[8, 4], [19, 7]]);
});

test('upload answers: success deletes, 422 ends the day here, 400/413 drop one chunk, the rest waits', () => {
  const cases = [
    [200, { ok: true }, 'apagar'],
    [201, {}, 'apagar'],
    [200, { ok: false, erro: 'não' }, 'erro'],
    [422, { erro: 'Outra máquina' }, 'outraMaquina'],
    [400, {}, 'descartar'],
    [413, {}, 'descartar'],
    [401, {}, 'erro'],
    [500, {}, 'erro'],
    [503, { erro: 'manutenção' }, 'erro'],
  ];
  for (const [status, body, want] of cases) assert.equal(decidirEnvio(status, body), want, `${status}`);
});

test('the recording format is the first one the browser can record', () => {
  assert.equal(formatoDeGravacao(() => true), 'audio/webm;codecs=opus');
  assert.equal(formatoDeGravacao((t) => t.startsWith('audio/ogg')), 'audio/ogg;codecs=opus');
  assert.equal(formatoDeGravacao((t) => t === 'audio/webm'), 'audio/webm');
  assert.equal(formatoDeGravacao(() => false), '');
});
