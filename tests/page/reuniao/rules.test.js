// The meeting's decisions under node: room list texts, São Paulo times, who is on the stage, the stage's
// name badge and the portal's failure texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  gruposDeSalas,
  horaDeInicio,
  escolherPrincipal,
  textoDoPalco,
  erroDoPortal,
  enderecoDoPortal,
  inicial,
  videoDe,
} from '../../../page/js/reuniao.js';

const FONTE = { Camera: 'camera', Microphone: 'microphone', ScreenShare: 'screen_share' };

test('room list groups: people who watch are left out, empty rooms read "vazia", missing groups are left out', () => {
  const grupos = gruposDeSalas({
    equipe: { nome: 'Sala da equipe', pessoas: [{ nome: 'Bia', assistindo: true }] },
    abertas: [{ codigo: 'a', nome: 'A', pessoas: [{ nome: 'X' }, { nome: 'Y', assistindo: false }], link: 'l' }, 'lixo', { nome: 'sem código' }],
    emBreve: 'não é lista',
  });
  assert.deepEqual(grupos, [
    { rotulo: 'Sempre aberta', salas: [{ codigo: 'sala-da-equipe', texto: 'Sala da equipe · vazia', tipo: 'equipe', link: '' }] },
    { rotulo: 'Abertas agora', salas: [{ codigo: 'a', texto: 'A · X, Y', tipo: 'aberta', link: 'l' }] },
  ]);
  assert.deepEqual(gruposDeSalas({}), []);
  assert.deepEqual(gruposDeSalas(null), []);
});

test('start times in São Paulo: short weekday, day and month, hour and minute', () => {
  assert.equal(horaDeInicio('2026-12-15T17:30:00Z'), 'ter., 15/12, 14:30');
  assert.equal(horaDeInicio('2026-01-01T02:05:00Z'), 'qua., 31/12, 23:05');
  assert.equal(horaDeInicio('amanhã'), 'amanhã');
});

test('the stage: pin, screen share, last speaker, first with video, first, own scene', () => {
  const p = (identity, tela = false, video = true) => ({ identity, tela, video });
  const cases = [
    [{ fixado: 'eu', pessoas: [p('a', true)], falantes: ['a'], ultimo: null }, { quem: 'eu', fixado: 'eu', ultimo: null }],
    [{ fixado: 'b', pessoas: [p('a', true), p('b')], falantes: [], ultimo: null }, { quem: 'b', fixado: 'b', ultimo: null }],
    // A pin on someone who left is dropped.
    [{ fixado: 'z', pessoas: [p('a', true), p('b')], falantes: ['b'], ultimo: null }, { quem: 'a', fixado: null, ultimo: null }],
    [{ fixado: null, pessoas: [p('a'), p('b')], falantes: ['b', 'a'], ultimo: 'a' }, { quem: 'b', fixado: null, ultimo: 'b' }],
    // Silence keeps the last speaker while present.
    [{ fixado: null, pessoas: [p('a'), p('b')], falantes: [], ultimo: 'b' }, { quem: 'b', fixado: null, ultimo: 'b' }],
    [{ fixado: null, pessoas: [p('a', false, false), p('b')], falantes: [], ultimo: 'gone' }, { quem: 'b', fixado: null, ultimo: 'gone' }],
    [{ fixado: null, pessoas: [p('a', false, false)], falantes: [], ultimo: null }, { quem: 'a', fixado: null, ultimo: null }],
    [{ fixado: null, pessoas: [], falantes: [], ultimo: null }, { quem: 'eu', fixado: null, ultimo: null }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(escolherPrincipal(input), expected, JSON.stringify(input));
});

test('a picture is the screen share before the camera, each only unmuted', () => {
  const pessoa = (pubs) => ({ getTrackPublication: (s) => pubs[s] });
  assert.equal(videoDe(pessoa({ screen_share: { track: 'T' }, camera: { track: 'C' } }), FONTE), 'T');
  assert.equal(videoDe(pessoa({ screen_share: { track: 'T', isMuted: true }, camera: { track: 'C' } }), FONTE), 'C');
  assert.equal(videoDe(pessoa({ camera: { track: 'C', isMuted: true } }), FONTE), null);
});

test('stage badge texts, initials, portal texts and the base address', () => {
  assert.equal(textoDoPalco({ eu: true, assistindo: true }), 'Ninguém mais na sala ainda');
  assert.equal(textoDoPalco({ eu: true, outros: true }), 'Você: a sua cena, como todos veem · fixado');
  assert.equal(textoDoPalco({ eu: true, outros: false }), 'Você: a sua cena. Quem entrar aparece aqui no grande');
  assert.equal(textoDoPalco({ eu: false, nome: 'Bia', mudo: true, fixado: true }), 'Bia (mudo) · fixado');
  assert.deepEqual([inicial('ana'), inicial(''), inicial('  ')], ['A', '?', '?']);
  assert.equal(erroDoPortal(500, {}), 'O portal respondeu 500.');
  assert.equal(erroDoPortal(200, { ok: false, erro: 'Não.' }), 'Não.');
  assert.equal(enderecoDoPortal(''), 'https://portal.vandrel.com.br');
  assert.equal(enderecoDoPortal('https://p.example/'), 'https://p.example');
});
