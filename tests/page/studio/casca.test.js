// The decisions of the studio's controls that need no browser: statistics line, stale clock ticks, identity
// migrations, thumbnail carry-over, scene keys, speaking bars and the room title.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  statsLine,
  isStaleTick,
  loadIdentity,
  mergeThumbs,
  sceneKey,
  barWidth,
  roomTitle,
} from '../../../page/js/casca.js';

test('the statistics line has its exact shape, with the virtual camera only while it runs', () => {
  assert.equal(statsLine(1920, 1080, 29.6, 4.26), '1920×1080 · 30 fps · render 4.3 ms');
  assert.equal(statsLine(1280, 720, 60, 1, 58), '1280×720 · 60 fps · render 1.0 ms · cam virtual 58 quadros');
  assert.equal(statsLine(1280, 720, 60, 1, 0), '1280×720 · 60 fps · render 1.0 ms · cam virtual 0 quadros');
});

test('a tick older than one period is dropped, unless no frame was drawn for most of a period', () => {
  for (const [age, fps, sinceDrawn, stale] of [
    [10, 30, 5, false],
    [33, 30, 5, false],
    [34, 30, 5, true], // a backlog behind a frame just drawn
    [17, 60, 5, true],
    [500, 30, 10, true],
    [40, 30, 33, false], // every tick late on a full machine: still drawn, one per period
    [40, 30, 26, false],
    [40, 30, 24, true],
    [500, 30, 1000, false], // the first tick after a long busy stretch
    [34, 30, Infinity, false], // nothing drawn yet
  ]) {
    assert.equal(isStaleTick(1000, 1000 + age, fps, 1000 + age - sinceDrawn), stale, `${age} ms old at ${fps} fps, ${sinceDrawn} ms after a frame`);
  }
});

test('identities are brought up to date', () => {
  const defaults = () => ({ name: 'Seu nome', role: 'Vandrel', title: 'Título do vídeo', accent: '#155DFC', accent2: '#0F4FDB', marca: true });
  const cases = [
    [{ role: 'Seu cargo', accent: '#ffb23f', accent2: '#24c3b2' }, '', { role: 'Vandrel', accent: '#155DFC', accent2: '#0F4FDB' }],
    [{ accent: '#FFB23F', accent2: '#24C3B2' }, '', { accent: '#155DFC', accent2: '#0F4FDB' }],
    [{ accent: '#ffb23f', accent2: '#000000' }, '', { accent: '#ffb23f', accent2: '#000000' }],
    [{ marca: false }, '', { marca: false }],
    [{ name: '' }, 'Ana Lima', { name: 'Ana Lima' }],
    [{}, 'Ana Lima', { name: 'Ana Lima' }],
    [{ name: 'Bia' }, 'Ana Lima', { name: 'Bia' }],
    [null, '', {}],
  ];
  for (const [saved, account, want] of cases) {
    const id = defaults();
    const got = loadIdentity(id, saved, account);
    assert.equal(got, id, 'the record itself is kept');
    assert.deepEqual(got, { ...defaults(), ...(saved ?? {}), ...want });
  }
  const noBrand = defaults();
  delete noBrand.marca;
  assert.equal(loadIdentity(noBrand, {}).marca, true);
});

test('entries without a thumbnail keep the one of the same source in the previous list', () => {
  const before = [{ id: 'a', thumb: 'A' }, { id: 'b', thumb: 'B' }];
  const next = [{ id: 'b', thumb: '' }, { id: 'c', thumb: '' }, { id: 'a', thumb: 'A2' }];
  assert.deepEqual(mergeThumbs(before, next), [{ id: 'b', thumb: 'B' }, { id: 'c', thumb: '' }, { id: 'a', thumb: 'A2' }]);
  assert.deepEqual(mergeThumbs(null, [{ id: 'x', thumb: '' }]), [{ id: 'x', thumb: '' }]);
});

test('keys 1 to 9 pick scenes only on the meeting screen and never while typing', () => {
  const key = (k, extra = {}) => ({ key: k, target: { tagName: 'BODY' }, ...extra });
  const cases = [
    [key('5'), 'reuniao', 4],
    [key('1'), 'reuniao', 0],
    [key('9'), 'reuniao', 8],
    [key('0'), 'reuniao', -1],
    [key('5'), 'meudia', -1],
    [key('5'), undefined, -1],
    [key('5', { target: { tagName: 'INPUT' } }), 'reuniao', -1],
    [key('5', { target: { tagName: 'TEXTAREA' } }), 'reuniao', -1],
    [key('5', { target: { tagName: 'SELECT' } }), 'reuniao', -1],
    [key('5', { target: { tagName: 'DIV', isContentEditable: true } }), 'reuniao', -1],
    [key('5', { ctrlKey: true }), 'reuniao', -1],
    [key('5', { altKey: true }), 'reuniao', -1],
  ];
  for (const [event, screen, want] of cases) assert.equal(sceneKey(event, screen), want, JSON.stringify([event, screen]));
});

test('the speaking bar starts above a murmur and is empty with the microphone off', () => {
  assert.deepEqual([0, 0.3, 0.6, 0.9, 1].map((n) => barWidth(n, true)), [0, 0, 50, 100, 100]);
  assert.equal(barWidth(0.9, false), 0);
});

test('the room title comes from the selected entry, time first in the "Abrem" group', () => {
  const option = (text, label) => ({ textContent: text, parentElement: label ? { tagName: 'OPTGROUP', label } : { tagName: 'SELECT' } });
  assert.equal(roomTitle(null), 'Reunião');
  assert.equal(roomTitle(option('Sala da equipe · 3 pessoas')), 'Sala da equipe');
  assert.equal(roomTitle(option('14:30 · Cliente Acme', 'Abrem em breve (a equipe já entra)')), 'Cliente Acme');
  assert.equal(roomTitle(option('Cliente Acme · 14:30', 'Agora')), 'Cliente Acme');
});
