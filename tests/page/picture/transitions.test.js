// Each scene-change kind drawn in Chromium at chosen progress values: scene A is plain red,
// scene B plain blue (no brand), so every pixel tells which picture, if any, is there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBench } from './fixture.js';

let bench;
before(async () => {
  bench = await openBench();
});
after(async () => {
  await bench?.close();
});

const close = (got, want, tol, what) => {
  assert.ok(
    want.every((v, i) => v === null || Math.abs(got[i] - v) <= tol),
    `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)} ±${tol}`,
  );
};

// Draws `type` at progress p and reads the listed points.
function at(type, p, points, setup = {}) {
  return bench.eval(
    ({ type, p, points, setup }) => {
      const { makeComp, px, plain } = window.T;
      const comp = makeComp();
      comp.identity.marca = false;
      Object.assign(comp.cursor, setup.cursor || {});
      if (setup.accent) comp.identity.accent = setup.accent;
      const tr = { from: plain('#ff0000', 'a'), to: plain('#0000ff', 'b'), type, start: 0, dur: 1000 };
      comp.frame(tr.from, tr, p * 1000);
      return { px: points.map(([x, y]) => px(comp.canvas, x, y)), buffers: comp.bufA ? [comp.bufA.width, comp.bufA.height] : null };
    },
    { type, p, points, setup },
  );
}

const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
const BLACK = [0, 0, 0];

test('fade blends B over A at the eased progress, through two frame-sized buffers', async () => {
  const r = await at('fade', 0.5, [[960, 540]]);
  close(r.px[0], [128, 0, 127], 2, 'half way');
  assert.deepEqual(r.buffers, [1920, 1080]);
  const q = await at('fade', 0.25, [[960, 540]]); // e = 0.0625
  close(q.px[0], [239, 0, 16], 2, 'quarter time');
});

test('unknown kinds and a morph without a shared picture are drawn as a fade', async () => {
  for (const kind of ['sparkle', 'morph']) {
    const r = await at(kind, 0.5, [[960, 540]]);
    close(r.px[0], [128, 0, 127], 2, kind);
  }
});

test('slide: both shrink to 93 % at the middle, B pushes A out to the left with a gap', async () => {
  // e = 0.5: s = 0.93, A spans -864 .. 921.6, B spans 998.4 .. 2784, height 1004.4 from y 37.8.
  const r = await at('slide', 0.5, [[500, 540], [900, 540], [960, 540], [1020, 540], [500, 20]]);
  close(r.px[0], RED, 0, 'A on the left');
  close(r.px[1], RED, 0, 'A up to its right edge');
  close(r.px[2], BLACK, 0, 'gap');
  close(r.px[3], BLUE, 0, 'B after the gap');
  close(r.px[4], BLACK, 0, 'shrunk: black above');
  const s = await at('slide', 0.25, [[1790, 540], [1880, 540]]);
  // e = 0.0625: s = 0.98634, ws = 1893.8; A ends at 1783.7, B starts at 1860.6
  close(s.px[0], BLACK, 0, 'gap early on');
  close(s.px[1], BLUE, 0, 'B entering from the right');
});

test('zoom: A grows and fades out while B grows from 82 % and fades in', async () => {
  // e = 0.5: B at scale 0.91 spans x 86.4 .. 1833.6.
  const r = await at('zoom', 0.5, [[40, 540], [960, 540]]);
  close(r.px[0], [128, 0, 0], 2, 'only A (half) outside B');
  close(r.px[1], [64, 0, 128], 3, 'B over A at half');
  const q = await at('zoom', 0.25, [[80, 540]]);
  // e = 0.0625: B scale 0.83125 spans from x 162; A at 0.9375 opacity.
  close(q.px[0], [239, 0, 0], 2, 'outside B early on');
});

test('wipe: a 45-degree curtain sweeps from the left with an accent edge', async () => {
  // e = 0.5: off = 1500; the edge passes (1500, 0) and (960 - 0, 540)...(off - y).
  const r = await at('wipe', 0.5, [[900, 540], [1020, 540], [1440, 5], [1560, 5], [960, 540]], { accent: '#00ff00' });
  close(r.px[0], BLUE, 0, 'B left of the edge');
  close(r.px[1], RED, 0, 'A right of the edge');
  close(r.px[2], BLUE, 0, 'B at the top left of the edge');
  close(r.px[3], RED, 0, 'A at the top right of the edge');
  assert.ok(r.px[4][1] > 200, `accent edge at full strength mid-way ${r.px[4]}`);
  const q = await at('wipe', 0.1, [[0, 0], [200, 540]]); // e = 0.004: off 12
  close(q.px[1], RED, 0, 'early: still A');
});

test('iris: a circle of B grows on the cursor, or on the centre when the cursor is away', async () => {
  // p = 0.3: e = 0.108, radius = 0.108 * 2202.9 = 237.9
  const onCursor = await at('iris', 0.3, [[480 + 225, 270], [480 + 250, 270], [960, 540]], { cursor: { x: 0.25, y: 0.25, inside: true } });
  close(onCursor.px[0], BLUE, 0, 'inside the circle');
  close(onCursor.px[1], RED, 0, 'outside the circle');
  close(onCursor.px[2], RED, 0, 'frame centre not used');
  const centre = await at('iris', 0.3, [[960 + 225, 540], [960 + 250, 540]], { cursor: { x: 0.25, y: 0.25, inside: false } });
  close(centre.px[0], BLUE, 0, 'centred circle inside');
  close(centre.px[1], RED, 0, 'centred circle outside');
});

test('flip: A turns away in the first half, B turns in during the second, black around', async () => {
  // e = 0.256, 46 degrees: the near (left) side swells past the frame, the far side ends near x 1385.
  const a = await at('flip', 0.4, [[960, 540], [30, 540], [1420, 540], [1900, 540]]);
  close(a.px[0], RED, 0, 'A in the first half');
  close(a.px[1], RED, 0, 'near side towards the viewer');
  close(a.px[2], BLACK, 0, 'black beyond the far side');
  close(a.px[3], BLACK, 0, 'black at the right');
  const mid = await at('flip', 0.5, [[960, 540]]);
  close(mid.px[0], BLACK, 0, 'edge-on at the midpoint');
  const b = await at('flip', 0.6, [[960, 540], [500, 540], [1900, 540]]);
  close(b.px[0], BLUE, 0, 'B in the second half');
  close(b.px[1], BLACK, 0, 'black beyond its far (left) side');
  close(b.px[2], BLUE, 0, 'near side on the right');
  const nearly = await at('flip', 0.95, [[5, 5], [1915, 1075]]);
  close(nearly.px[0], BLUE, 0, 'B almost flat');
});

test('cut: A before the midpoint, B from it on', async () => {
  close((await at('cut', 0.49, [[960, 540]])).px[0], RED, 0, 'before');
  close((await at('cut', 0.5, [[960, 540]])).px[0], BLUE, 0, 'at the midpoint');
});

test('morph draws the interpolated scene: layers slide and the background cross-fades', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid, plain } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#ffff00') });
    comp.identity.marca = false;
    const a = { ...plain('#ff0000', 'a'), layers: [{ id: 'screen', src: 'screen', x: 0, y: 0, w: 400, h: 400 }] };
    const b = { ...plain('#0000ff', 'b'), layers: [{ id: 'screen', src: 'screen', x: 1000, y: 0, w: 400, h: 400 }] };
    const tr = { from: a, to: b, type: 'morph', start: 0, dur: 1000 };
    comp.frame(a, tr, 500); // e = 0.5: layer at x 500..900
    return { left: px(comp.canvas, 450, 200), inside: px(comp.canvas, 700, 200), bg: px(comp.canvas, 700, 800) };
  });
  close(r.left, [128, 0, 127], 2, 'background mixed, no layer at the start position');
  close(r.inside, [0, 255, 0], 0, 'layer half way');
  close(r.bg, [128, 0, 127], 2, 'background cross-fade');
});

test('morph between two backgrounds the override paints alike draws that background once, not a cross-fade', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid, plain } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#ffff00') });
    comp.identity.marca = false;
    const a = { ...plain('#ff0000', 'a'), layers: [{ id: 'screen', src: 'screen', x: 0, y: 0, w: 400, h: 400 }] };
    const b = { ...plain('#0000ff', 'b'), bg: { type: 'grid' }, layers: [{ id: 'screen', src: 'screen', x: 1000, y: 0, w: 400, h: 400 }] };
    const drawn = [];
    const draw = comp.backgrounds.draw.bind(comp.backgrounds);
    comp.backgrounds.draw = (...args) => {
      drawn.push(args[3]?.type);
      draw(...args);
    };
    comp.bgOverride = 'sunset';
    comp.frame(a, { from: a, to: b, type: 'morph', start: 0, dur: 1000 }, 500);
    const alike = { drawn: drawn.splice(0), bg: px(comp.canvas, 700, 800) };
    comp.frame(a, null, 600);
    alike.alone = px(comp.canvas, 700, 800);
    drawn.length = 0;
    // Without the override the two differ and cross-fade.
    comp.bgOverride = null;
    comp.frame(a, { from: a, to: b, type: 'morph', start: 0, dur: 1000 }, 500);
    return { alike, differ: drawn.splice(0) };
  });
  assert.deepEqual(r.alike.drawn, ['solid']);
  assert.deepEqual(r.alike.bg, r.alike.alone);
  assert.deepEqual(r.differ, ['solid', 'grid']);
});

test('buffers are remade when the output size changes', async () => {
  const r = await bench.eval(() => {
    const { makeComp, plain } = window.T;
    const comp = makeComp();
    const tr = { from: plain('#f00'), to: plain('#00f'), type: 'fade', start: 0, dur: 1000 };
    comp.frame(tr.from, tr, 500);
    const first = [comp.bufA.width, comp.bufB.height];
    comp.canvas.width = 1280;
    comp.canvas.height = 720;
    comp.frame(tr.from, tr, 600);
    return { first, second: [comp.bufA.width, comp.bufA.height, comp.bufB.width, comp.bufB.height] };
  });
  assert.deepEqual(r.first, [1920, 1080]);
  assert.deepEqual(r.second, [1280, 720, 1280, 720]);
});
