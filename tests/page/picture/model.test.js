// Scene model and transition logic, without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import { W, H, LAYOUTS, BACKGROUNDS, LOOKS, cloneLayout } from '../../../page/js/layouts.js';
import {
  ease, sharesPicture, morphScene, startTransition, settleTransition, transitionDrawing,
  transitionProgress, TRANSITIONS, MARCA_NOME,
} from '../../../page/js/compositor.js';

const byId = (id) => LAYOUTS.find((l) => l.id === id);
const layer = (scene, id) => scene.layers.find((l) => l.id === id);
const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} != ${b}`);

test('reference space is 1920 by 1080', () => {
  assert.equal(W, 1920);
  assert.equal(H, 1080);
});

test('the eleven layouts come in scene order with their names, hints and backgrounds', () => {
  const table = [
    ['tela', 'Tela cheia', 'Só a tela, sem moldura', { type: 'solid', color: '#000000' }],
    ['bolha', 'Tela + bolha', 'Tela cheia com você num círculo', { type: 'solid', color: '#000000' }],
    ['cartao', 'Foco na tela', 'Tela em cartão sobre fundo, câmera no canto', { type: 'aurora' }],
    ['apresentador', 'Apresentador', 'Tela à esquerda, você em pé à direita', { type: 'grid' }],
    ['velko3d', 'Velko 3D', 'Tela e câmera em perspectiva, frente a frente', { type: 'aurora', tone: 'deep' }],
    ['mesa', 'Tela na mesa', 'Tela inclinada para trás, como um velko', { type: 'aurora', tone: 'sunset' }],
    ['lado', 'Lado a lado', 'Metade tela, metade você', { type: 'blur' }],
    ['conversa', 'Conversa', 'Você em destaque, tela de apoio', { type: 'aurora', tone: 'night' }],
    ['camera', 'Câmera cheia', 'Só você, com nome na tela', { type: 'solid', color: '#000000' }],
    ['abertura', 'Abertura', 'Título do vídeo com você em círculo', { type: 'aurora' }],
    ['pausa', 'Já volto', 'Tela desfocada com aviso', { type: 'blur' }],
  ];
  assert.equal(LAYOUTS.length, 11);
  table.forEach(([id, name, hint, bg], i) => {
    assert.deepEqual([LAYOUTS[i].id, LAYOUTS[i].name, LAYOUTS[i].hint, LAYOUTS[i].bg], [id, name, hint, bg]);
  });
});

const SOFT = { blur: 60, y: 24, alpha: 0.55 };
const HARD = { blur: 40, y: 18, alpha: 0.6 };
const lower = (x, y, w) => ({
  id: 'lower', src: 'text', x, y, w, h: 112, radius: 20,
  text: { kind: 'lower', line1: '{name}', line2: '{role}' },
});
const wh = (a) => `rgba(255,255,255,${a})`;

test('every layer of every layout carries the numbers of the table', () => {
  const expected = {
    tela: [{ id: 'screen', src: 'screen', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'contain' }],
    bolha: [
      { id: 'screen', src: 'screen', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1564, y: 724, w: 300, h: 300, radius: 'full', border: { w: 6, color: 'accent' }, shadow: HARD, fit: 'cover' },
    ],
    cartao: [
      { id: 'screen', src: 'screen', x: 96, y: 54, w: 1728, h: 972, radius: 22, shadow: SOFT, border: { w: 1.5, color: wh(0.14) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1580, y: 748, w: 300, h: 300, radius: 44, border: { w: 4, color: 'accent' }, shadow: HARD, fit: 'cover' },
    ],
    apresentador: [
      { id: 'screen', src: 'screen', x: 64, y: 96, w: 1312, h: 738, radius: 20, shadow: SOFT, border: { w: 1.5, color: wh(0.12) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1416, y: 96, w: 440, h: 738, radius: 20, shadow: SOFT, border: { w: 1.5, color: wh(0.12) }, fit: 'cover' },
      lower(64, 878, 760),
    ],
    velko3d: [
      { id: 'screen', src: 'screen', x: 70, y: 150, w: 1320, h: 742, radius: 22, rotY: 16, shadow: SOFT, border: { w: 2, color: wh(0.18) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1450, y: 230, w: 400, h: 520, radius: 28, rotY: -18, shadow: SOFT, border: { w: 4, color: 'accent' }, fit: 'cover' },
      lower(70, 940, 700),
    ],
    mesa: [
      { id: 'screen', src: 'screen', x: 200, y: 250, w: 1520, h: 855, radius: 24, rotX: 22, shadow: SOFT, border: { w: 2, color: wh(0.2) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 840, y: 40, w: 240, h: 240, radius: 'full', border: { w: 6, color: 'accent' }, shadow: HARD, fit: 'cover' },
    ],
    lado: [
      { id: 'screen', src: 'screen', x: 48, y: 252, w: 1080, h: 608, radius: 20, shadow: SOFT, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1168, y: 252, w: 704, h: 608, radius: 20, shadow: SOFT, fit: 'cover' },
      { id: 'title', src: 'text', x: 48, y: 120, w: 1824, h: 100, text: { kind: 'heading', line1: '{title}' } },
    ],
    conversa: [
      { id: 'camera', src: 'camera', x: 72, y: 72, w: 1100, h: 936, radius: 28, shadow: SOFT, fit: 'cover' },
      { id: 'screen', src: 'screen', x: 1220, y: 300, w: 640, h: 360, radius: 16, rotY: -14, shadow: SOFT, border: { w: 2, color: wh(0.2) }, fit: 'contain' },
      lower(112, 880, 640),
    ],
    camera: [
      { id: 'camera', src: 'camera', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'cover' },
      lower(64, 900, 720),
    ],
    abertura: [
      { id: 'camera', src: 'camera', x: 820, y: 170, w: 280, h: 280, radius: 'full', border: { w: 6, color: 'accent' }, shadow: HARD, fit: 'cover' },
      { id: 'title', src: 'text', x: 160, y: 520, w: 1600, h: 300, text: { kind: 'title', line1: '{title}', line2: '{name} · {role}' } },
    ],
    pausa: [
      { id: 'title', src: 'text', x: 160, y: 400, w: 1600, h: 280, text: { kind: 'title', line1: 'Já volto', line2: '{title}' } },
    ],
  };
  for (const l of LAYOUTS) assert.deepEqual(l.layers, expected[l.id], l.id);
  // The two centred camera circles.
  for (const id of ['mesa', 'abertura']) {
    const cam = layer(byId(id), 'camera');
    assert.equal(cam.x, (1920 - cam.w) / 2);
  }
});

test('background choices and looks are in table order', () => {
  assert.deepEqual(BACKGROUNDS.map((b) => [b.id, b.name]), [
    ['aurora', 'Aurora'], ['night', 'Noite'], ['sunset', 'Pôr do sol'], ['grid', 'Grade'],
    ['blur', 'Tela desfocada'], ['solid', 'Preto'],
  ]);
  assert.deepEqual(Object.entries(LOOKS).map(([k, v]) => [k, v.name, v.filter]), [
    ['natural', 'Natural', ''],
    ['vivo', 'Vívido', 'saturate(1.25) contrast(1.06)'],
    ['quente', 'Quente', 'sepia(0.18) saturate(1.15) brightness(1.03)'],
    ['frio', 'Frio', 'hue-rotate(-8deg) saturate(0.95) brightness(1.02)'],
    ['cinema', 'Cinema', 'contrast(1.14) saturate(0.82) brightness(0.97)'],
    ['pb', 'P&B', 'grayscale(1) contrast(1.1)'],
    ['claro', 'Clarear', 'brightness(1.18) contrast(1.04)'],
  ]);
});

test('a cloned layout shares nothing with the template', () => {
  const before = JSON.stringify(LAYOUTS);
  const copy = cloneLayout(byId('bolha'));
  assert.deepEqual(copy, byId('bolha'));
  copy.layers[1].x = 5;
  copy.layers[1].shadow.alpha = 0;
  copy.layers[1].border.color = 'red';
  copy.bg.color = '#fff';
  assert.equal(JSON.stringify(LAYOUTS), before);
  // Shadow presets are not shared between the layouts' own layers either.
  const a = cloneLayout(byId('cartao'));
  a.layers[0].shadow.blur = 1;
  assert.equal(byId('apresentador').layers[0].shadow.blur, 60);
});

test('the brand strip is a fixed lower layer 56 units from the bottom-left', () => {
  assert.deepEqual(MARCA_NOME, {
    id: 'marca-nome', src: 'text', x: 56, y: 912, w: 680, h: 112,
    text: { kind: 'lower', line1: '{name}', line2: '{role}' },
  });
});

test('ease is the cubic ease-in-out', () => {
  for (const [p, e] of [[0, 0], [0.25, 0.0625], [0.5, 0.5], [0.75, 0.9375], [1, 1]]) near(ease(p), e);
  near(ease(0.1), 4 * 0.001);
  near(ease(0.9), 1 - Math.pow(0.2, 3) / 2);
});

test('transition kinds and labels in picker order', () => {
  assert.deepEqual(TRANSITIONS.map((t) => `${t.id}:${t.label}`), [
    'morph:Morph', 'fade:Dissolver', 'slide:Deslizar', 'zoom:Zoom', 'wipe:Cortina', 'iris:Íris',
    'flip:Giro 3D', 'cut:Corte',
  ]);
});

test('starting a transition: from the scene on air, or from the interrupted target', () => {
  const [a, b, c] = [cloneLayout(byId('tela')), cloneLayout(byId('bolha')), cloneLayout(byId('camera'))];
  const tr = startTransition(a, null, b, 'morph', 550, 1000);
  assert.deepEqual(tr, { from: a, to: b, type: 'morph', start: 1000, dur: 550 });
  assert.equal(tr.from, a);
  // A third scene mid-way starts from the second scene's full picture.
  const tr2 = startTransition(a, tr, c, 'fade', 800, 1200);
  assert.equal(tr2.from, b);
  assert.equal(tr2.to, c);
  assert.equal(tr2.dur, 800);
  // Picking the current target does nothing, also mid-transition; no scene does nothing.
  assert.equal(startTransition(a, tr, b, 'fade', 550, 1100), null);
  assert.equal(startTransition(a, null, a, 'fade', 550, 1100), null);
  assert.equal(startTransition(a, null, undefined, 'fade', 550, 1100), null);
  // A cut always lasts one millisecond.
  assert.equal(startTransition(a, null, b, 'cut', 1500, 0).dur, 1);
});

test('ending: the first tick at or after start + dur puts the target on air', () => {
  const [a, b] = [{ id: 'a' }, { id: 'b' }];
  const tr = { from: a, to: b, type: 'fade', start: 100, dur: 500 };
  assert.deepEqual(settleTransition(a, tr, 599), { active: a, transition: tr });
  assert.deepEqual(settleTransition(a, tr, 600), { active: b, transition: null });
  assert.deepEqual(settleTransition(a, null, 600), { active: a, transition: null });
  const cut = startTransition(a, null, b, 'cut', 550, 0);
  assert.equal(settleTransition(a, cut, 1).active, b);
  near(transitionProgress(tr, 50), 0);
  near(transitionProgress(tr, 350), 0.5);
  near(transitionProgress(tr, 9999), 1);
});

test('morph pairing: shared picture layers only; otherwise and for unknown kinds a dissolve', () => {
  const s = (id) => cloneLayout(byId(id));
  assert.equal(sharesPicture(s('tela'), s('camera')), false);
  assert.equal(sharesPicture(s('bolha'), s('cartao')), true);
  // Only text layers in common does not count.
  assert.equal(sharesPicture(s('pausa'), s('lado')), false);
  assert.equal(transitionDrawing({ type: 'morph', from: s('tela'), to: s('camera') }), 'fade');
  assert.equal(transitionDrawing({ type: 'morph', from: s('bolha'), to: s('cartao') }), 'morph');
  assert.equal(transitionDrawing({ type: 'sparkle', from: s('bolha'), to: s('cartao') }), 'fade');
  for (const k of ['fade', 'slide', 'zoom', 'wipe', 'iris', 'flip', 'cut']) {
    assert.equal(transitionDrawing({ type: k, from: s('tela'), to: s('camera') }), k);
  }
});

test('morph bolha to cartao: screen shrinks into the card, circle becomes a rounded square', () => {
  const a = cloneLayout(byId('bolha'));
  const b = cloneLayout(byId('cartao'));
  const m0 = morphScene(a, b, 0);
  const mh = morphScene(a, b, 0.5);
  const m1 = morphScene(a, b, 1);
  assert.deepEqual(mh.layers.map((l) => l.id), ['screen', 'camera']);
  const sc = layer(mh, 'screen');
  assert.deepEqual([sc.x, sc.y, sc.w, sc.h, sc.radius], [48, 27, 1824, 1026, 11]);
  assert.equal(sc.fit, 'contain');
  assert.deepEqual(layer(m0, 'screen').border, { w: 0, color: wh(0.14) });
  assert.deepEqual(sc.border, { w: 0.75, color: wh(0.14) });
  assert.deepEqual(layer(m1, 'screen').border, { w: 1.5, color: wh(0.14) });
  // Shadow appears from nothing: the missing side has the present side's blur and offset.
  assert.deepEqual(layer(m0, 'screen').shadow, { blur: 60, y: 24, alpha: 0 });
  near(sc.shadow.alpha, 0.275);
  assert.equal(layer(m0, 'camera').radius, 150);
  assert.equal(layer(mh, 'camera').radius, 97);
  assert.equal(layer(m1, 'camera').radius, 44);
  // Border colour switches at the midpoint.
  assert.deepEqual(layer(morphScene(a, b, 0.49), 'camera').border.color, 'accent');
  // The background cross-fades: A's is painted, B's on top at weight t.
  assert.deepEqual(mh.bg, a.bg);
  assert.deepEqual(mh.bg2, b.bg);
  // Templates stay untouched.
  assert.equal(a.layers[0].w, 1920);
});

test('morph apresentador to camera: the same name strip moves without fading', () => {
  const a = cloneLayout(byId('apresentador'));
  const b = cloneLayout(byId('camera'));
  const m = morphScene(a, b, 0.25);
  // The screen leaves underneath, then B's layers in B's order.
  assert.deepEqual(m.layers.map((l) => l.id), ['screen', 'camera', 'lower']);
  const lw = layer(m, 'lower');
  assert.equal(lw.opacity, 1);
  assert.deepEqual([lw.x, lw.y, lw.w], [64, 878 + 22 * 0.25, 760 - 40 * 0.25]);
  const sc = layer(m, 'screen');
  const s = 0.9 + 0.1 * 0.75;
  near(sc.opacity, 0.75);
  near(sc.w, 1312 * s);
  near(sc.x, 64 + (1312 * (1 - s)) / 2);
  near(sc.radius, 20 * s);
  assert.deepEqual(m.bg2, b.bg);
  // The same background on both sides has nothing to cross-fade.
  assert.equal(morphScene(b, cloneLayout(byId('tela')), 0.5).bg2, undefined);
});

test('morph lado to abertura: differing title texts fade out and switch at the midpoint', () => {
  const a = cloneLayout(byId('lado'));
  const b = cloneLayout(byId('abertura'));
  const t = (v) => layer(morphScene(a, b, v), 'title');
  near(t(0.25).opacity, 0.5);
  assert.equal(t(0.25).text.kind, 'heading');
  assert.equal(t(0.5).opacity, 0);
  assert.equal(t(0.5).text.kind, 'title');
  near(t(0.75).opacity, 0.5);
  // The arriving-only layers grow from 90 % while fading in; a camera is shared here.
  const m = morphScene(a, b, 0.5);
  assert.deepEqual(m.layers.map((l) => l.id), ['screen', 'camera', 'title']);
  near(layer(m, 'screen').opacity, 0.5);
  // A full radius counts as half the smaller side of its own layer.
  near(layer(m, 'camera').radius, (20 + 140) / 2);
});

test('morph interpolates turns and treats missing values as 0 (opacity as 1)', () => {
  const a = { id: 'a', bg: { type: 'grid' }, layers: [{ id: 'screen', src: 'screen', x: 0, y: 0, w: 100, h: 100, rotY: 20 }] };
  const b = { id: 'b', bg: { type: 'grid' }, layers: [{ id: 'screen', src: 'screen', x: 100, y: 0, w: 100, h: 100, rotX: 10, opacity: 0.5 }] };
  const m = layer(morphScene(a, b, 0.5), 'screen');
  assert.deepEqual([m.rotY, m.rotX, m.opacity, m.x], [10, 5, 0.75, 50]);
  assert.equal(m.border, undefined);
  assert.equal(m.shadow, undefined);
});
