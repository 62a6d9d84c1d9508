// The compositor drawn for real in Chromium: sources are canvases of known colours and every
// check reads pixels back from the output canvas.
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
    got.length >= want.length && want.every((v, i) => v === null || Math.abs(got[i] - v) <= tol),
    `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)} ±${tol}`,
  );
};

test('solid backgrounds, the solid override and the 64x36 / 256x144 blur surfaces', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, plain, cloneLayout, LAYOUTS } = window.T;
    const comp = makeComp();
    comp.identity.marca = false;
    const out = {};
    comp.frame(plain('#336699'), null);
    out.own = px(comp.canvas, 700, 500);
    comp.frame({ ...plain('x'), bg: { type: 'solid' } }, null);
    out.noColour = px(comp.canvas, 700, 500);
    // A solid override paints a palette layout black; a solid layout keeps its colour.
    comp.bgOverride = 'solid';
    comp.frame({ ...cloneLayout(LAYOUTS[2]), layers: [] }, null);
    out.auroraAsSolid = px(comp.canvas, 300, 200);
    comp.frame(plain('#336699'), null);
    out.ownUnderOverride = px(comp.canvas, 700, 500);
    out.surfaces = [comp.blurSmall.width, comp.blurSmall.height, comp.blurMid.width, comp.blurMid.height];
    return out;
  });
  close(r.own, [0x33, 0x66, 0x99], 0, 'solid colour');
  close(r.noColour, [0, 0, 0], 0, 'solid without colour');
  close(r.auroraAsSolid, [0, 0, 0], 0, 'aurora under solid override');
  close(r.ownUnderOverride, [0x33, 0x66, 0x99], 0, 'solid layout under solid override');
  assert.deepEqual(r.surfaces, [64, 36, 256, 144]);
});

test('palette backgrounds: base colour, blobs, grain; painted once per size and cached', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px } = window.T;
    const comp = makeComp();
    comp.identity.marca = false;
    const out = {};
    for (const tone of ['aurora', 'deep', 'sunset', 'night']) {
      comp.frame({ id: tone, bg: { type: 'aurora', tone: tone === 'aurora' ? undefined : tone }, layers: [] }, null);
      out[tone] = { key: comp.caches.has(`bg:${tone}:1920x1080`) };
      const g = comp.ctx.getImageData(0, 0, 1920, 1080).data;
      const at = (x, y) => Array.from(g.slice((y * 1920 + x) * 4, (y * 1920 + x) * 4 + 3));
      out[tone].px = { a: at(307, 194), b: at(1651, 907), c: at(1420, 86), far: at(960, 1079), d: at(230, 972), e: at(1536, 972), f: at(960, 54) };
      // Grain: neighbouring pixels in a flat area differ, by equal amounts on r, g and b.
      let diffs = 0;
      let unequal = 0;
      for (let x = 100; x < 400; x++) {
        const p = at(x, 540);
        const q = at(x + 1, 540);
        const dr = p[0] - q[0];
        if (dr !== 0) diffs++;
        if (Math.abs(dr - (p[1] - q[1])) > 2 || Math.abs(dr - (p[2] - q[2])) > 2) unequal++;
      }
      out[tone].diffs = diffs;
      out[tone].unequal = unequal;
    }
    // The cached painting is reused as the same object, so grain is fixed between frames.
    const first = comp.caches.get('bg:aurora:1920x1080');
    comp.frame({ id: 'x', bg: { type: 'aurora' }, layers: [] }, null);
    out.same = comp.caches.get('bg:aurora:1920x1080') === first;
    // Unknown kinds paint as aurora.
    comp.frame({ id: 'x', bg: { type: 'nebula' }, layers: [] }, null);
    out.unknown = px(comp.canvas, 307, 194);
    return out;
  });
  for (const t of ['aurora', 'deep', 'sunset', 'night']) {
    assert.ok(r[t].key, `${t} cached`);
    assert.ok(r[t].diffs > 50, `${t} has grain (${r[t].diffs})`);
    assert.ok(r[t].unequal < 10, `${t} grain is grey (${r[t].unequal})`);
  }
  // Blob centres lean toward their colours.
  const a = r.aurora.px;
  assert.ok(a.a[0] > 100 && a.a[0] > a.a[2] + 40, `orange blob ${a.a}`);
  assert.ok(a.b[1] > 70 && a.b[1] > a.b[0] + 20, `teal blob ${a.b}`);
  const s = r.sunset.px;
  assert.ok(s.d[0] > 100 && s.d[0] > s.d[1] + 40, `sunset orange ${s.d}`);
  const n = r.night.px;
  assert.ok(n.a[2] > n.a[0] + 20, `night blue blob ${n.a}`);
  assert.ok(r.same);
  close(r.unknown, r.aurora.px.a, 6, 'unknown kind drawn as aurora');
});

test('grid background: dots every width/48 pixels and the vignette', async () => {
  const r = await bench.eval(() => {
    const { makeComp } = window.T;
    const comp = makeComp();
    comp.identity.marca = false;
    comp.frame({ id: 'g', bg: { type: 'grid' }, layers: [] }, null);
    const g = comp.ctx.getImageData(0, 0, 1920, 1080).data;
    const at = (x, y) => Array.from(g.slice((y * 1920 + x) * 4, (y * 1920 + x) * 4 + 3));
    // step 40: dots at 20, 60, 100...
    return { dot: at(460, 420), between: at(480, 420), corner: at(0, 0), centre: at(960, 430) };
  });
  assert.ok(r.dot[0] > r.between[0] + 8, `dot ${r.dot} vs ${r.between}`);
  assert.ok(r.centre[0] > r.corner[0], 'centre lighter than corner');
  assert.ok(r.corner[0] < 40 && r.corner[2] < 20, `dark corner ${r.corner}`);
});

test('blurred-screen background: screen picture blurred and darkened; night without a picture', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, source, solid, canvas } = window.T;
    const half = canvas(1920, 1080);
    const g = half.getContext('2d');
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, 960, 1080);
    g.fillStyle = '#0000ff';
    g.fillRect(960, 0, 960, 1080);
    const comp = makeComp({ screen: source('screen', half), camera: solid('camera', 10, 10, '#0f0') });
    comp.identity.marca = false;
    const scene = { id: 'b', bg: { type: 'blur' }, layers: [] };
    comp.frame(scene, null);
    const out = { left: px(comp.canvas, 200, 540), right: px(comp.canvas, 1700, 540), mid: px(comp.canvas, 960, 540) };
    // With the override, every scene shows the blurred screen.
    comp.bgOverride = 'blur';
    comp.frame({ id: 's', bg: { type: 'solid', color: '#fff' }, layers: [] }, null);
    out.override = px(comp.canvas, 200, 540);
    const none = makeComp();
    none.identity.marca = false;
    none.frame(scene, null);
    out.fallback = px(none.canvas, 400, 200);
    none.frame({ id: 'n', bg: { type: 'aurora', tone: 'night' }, layers: [] }, null);
    out.night = px(none.canvas, 400, 200);
    none.bgOverride = 'blur';
    none.frame({ id: 's', bg: { type: 'solid', color: '#fff' }, layers: [] }, null);
    out.overrideFallback = px(none.canvas, 400, 200);
    return out;
  });
  // 55 % of the picture stays after the dark veil.
  close(r.left, [140, 4, 4], 12, 'blurred red');
  close(r.right, [4, 4, 140], 12, 'blurred blue');
  assert.ok(r.mid[0] > 30 && r.mid[2] > 30, `soft edge in the middle ${r.mid}`);
  close(r.override, r.left, 2, 'override blur');
  close(r.fallback, r.night, 0, 'night fallback');
  close(r.overrideFallback, r.night, 0, 'night fallback under override');
});

test('blurred-screen background: remade for each new screen frame only, never from a source without versions', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, source, canvas, repaint: paint, versionedScreen } = window.T;
    const { picture, screen, comp } = versionedScreen('#ff0000');
    const scene = { id: 'b', bg: { type: 'blur' }, layers: [] };
    const at = () => px(comp.canvas, 960, 540);
    const out = {};
    comp.frame(scene, null);
    out.red = at();
    // The same frame number: the picture's pixels changed under it, the background stays.
    paint(picture, '#0000ff');
    comp.frame(scene, null);
    out.sameFrame = at();
    screen.version = 2;
    comp.frame(scene, null);
    out.newFrame = at();
    // Another picture object with the same number is another frame.
    const other = canvas(1920, 1080);
    paint(other, '#00ff00');
    screen.frame = other;
    comp.frame(scene, null);
    out.otherPicture = at();
    // Without a version every drawing reads the picture.
    const plain = source('screen', other);
    const unversioned = makeComp({ screen: plain, camera: source('camera', null) });
    unversioned.identity.marca = false;
    unversioned.frame(scene, null);
    paint(other, '#ff0000');
    unversioned.frame(scene, null);
    out.unversioned = px(unversioned.canvas, 960, 540);
    return out;
  });
  close(r.red, [140, 4, 4], 12, 'red frame');
  close(r.sameFrame, r.red, 0, 'same frame number');
  close(r.newFrame, [4, 4, 140], 12, 'next frame');
  close(r.otherPicture, [4, 140, 4], 12, 'another picture');
  close(r.unversioned, [140, 4, 4], 12, 'no version');
});

test('the blur is enlarged once per frame in a dissolve of two blurred-screen scenes, once for a still screen, anew for a new screen frame or size', async () => {
  const r = await bench.eval(() => {
    const { px, repaint: paint, versionedScreen } = window.T;
    const { picture, screen, comp } = versionedScreen('#ff0000');
    let enlargements = 0;
    const enlarge = comp.backgrounds.enlarge.bind(comp.backgrounds);
    comp.backgrounds.enlarge = (...a) => {
      enlargements++;
      enlarge(...a);
    };
    const a = { id: 'a', bg: { type: 'blur' }, layers: [] };
    const b = { id: 'b', bg: { type: 'solid', color: '#fff' }, layers: [] };
    comp.bgOverride = 'blur';
    const tr = { from: a, to: b, type: 'fade', start: 0, dur: 1000 };
    const out = {};
    comp.frame(a, tr, 500);
    out.first = enlargements;
    out.red = px(comp.canvas, 960, 540);
    paint(picture, '#0000ff');
    screen.version = 2;
    comp.frame(a, tr, 600);
    out.second = enlargements;
    out.blue = px(comp.canvas, 960, 540);
    comp.canvas.width = 1280;
    comp.canvas.height = 720;
    comp.frame(a, tr, 700);
    out.resized = [...comp.backgrounds.kept.keys()];
    // A single scene over the same screen frame copies the kept enlargement.
    comp.frame(a, null, 800);
    out.still = enlargements;
    out.shared = comp.backgrounds.shared;
    // A new screen frame goes straight onto the frame; kept again once it stays.
    paint(picture, '#00ff00');
    screen.version = 3;
    const counts = [];
    for (let i = 0; i < 3; i++) {
      comp.frame(a, null, 900 + i * 33);
      counts.push(enlargements);
    }
    out.counts = counts;
    out.green = px(comp.canvas, 960, 540);
    out.keptGreen = px(comp.backgrounds.kept.get('1280x720').canvas, 640, 360);
    return out;
  });
  assert.equal(r.first, 1);
  close(r.red, [140, 4, 4], 12, 'first screen frame');
  assert.equal(r.second, 2);
  close(r.blue, [4, 4, 140], 12, 'next screen frame');
  assert.deepEqual(r.resized, ['1920x1080', '1280x720']);
  assert.equal(r.still, 3);
  assert.equal(r.shared, false);
  assert.deepEqual(r.counts, [4, 5, 5]);
  close(r.green, [4, 140, 4], 12, 'new screen frame on a single scene');
  close(r.keptGreen, [4, 140, 4], 12, 'the kept enlargement follows the screen once it stays');
});

test('cover: the camera cuts 35 % of the excess from the top, the screen cuts equally', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, ramp } = window.T;
    const sources = { screen: ramp('screen', 1080, 1080), camera: ramp('camera', 1080, 1080) };
    const comp = makeComp(sources);
    comp.identity.marca = false;
    comp.camera.mirror = false;
    const full = (src) => ({ id: 'c', bg: { type: 'solid' }, layers: [{ id: src, src, x: 0, y: 0, w: 1920, h: 1080, fit: 'cover' }] });
    comp.frame(full('camera'), null);
    const cam = { top: px(comp.canvas, 960, 0), bottom: px(comp.canvas, 960, 1079), left: px(comp.canvas, 0, 540) };
    comp.frame(full('screen'), null);
    const scr = { top: px(comp.canvas, 960, 0), bottom: px(comp.canvas, 960, 1079) };
    // A wide source into a narrow layer loses equal parts on both sides.
    const wide = makeComp({ screen: ramp('screen', 1920, 480), camera: ramp('camera', 1920, 480) });
    wide.identity.marca = false;
    wide.camera.mirror = false;
    wide.frame({ id: 'w', bg: { type: 'solid' }, layers: [{ id: 'camera', src: 'camera', x: 0, y: 0, w: 480, h: 480 }] }, null);
    const narrow = { left: px(wide.canvas, 0, 240), right: px(wide.canvas, 479, 240), top: px(wide.canvas, 240, 0) };
    return { cam, scr, narrow };
  });
  // 1080 tall picture into 16:9: 472.5 rows cut; camera from the top 165.4 rows, screen 236.25.
  const g = (row) => (row / 1079) * 255;
  close(r.cam.top, [null, g(165.4)], 2, 'camera top row');
  close(r.cam.bottom, [null, g(1080 - 307.1)], 2, 'camera bottom row');
  close(r.cam.left, [0], 2, 'camera keeps full width');
  close(r.scr.top, [null, g(236.25)], 2, 'screen top row');
  close(r.scr.bottom, [null, g(1080 - 236.25)], 2, 'screen bottom row');
  // 1920x480 into a square: 1440 columns cut, 720 each side.
  close(r.narrow.left, [(720 / 1919) * 255], 2, 'left cut');
  close(r.narrow.right, [(1200 / 1919) * 255], 2, 'right cut');
  close(r.narrow.top, [null, 0], 1, 'full height');
});

test('contain letterboxes on black; camera zoom, offset, mirror and look', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, ramp, solid, LAYOUTS, cloneLayout } = window.T;
    const comp = makeComp({ screen: ramp('screen', 1440, 1080), camera: ramp('camera', 1000, 1000) });
    comp.identity.marca = false;
    comp.frame(cloneLayout(LAYOUTS[0]), null);
    const out = {
      bar: px(comp.canvas, 100, 540), pictureLeft: px(comp.canvas, 241, 540), pictureRight: px(comp.canvas, 1678, 540),
      barRight: px(comp.canvas, 1800, 540),
    };
    // Camera: zoom 2 centred, mirror on: the left edge of the layer shows the picture's right side.
    comp.camera.zoom = 2;
    comp.camera.offsetX = 0;
    const sq = { id: 's', bg: { type: 'solid' }, layers: [{ id: 'camera', src: 'camera', x: 0, y: 0, w: 500, h: 500 }] };
    comp.frame(sq, null);
    out.zoomMirror = [px(comp.canvas, 1, 250), px(comp.canvas, 498, 250)];
    comp.camera.mirror = false;
    comp.camera.offsetX = 1; // clamped to the right edge
    comp.frame(sq, null);
    out.offset = [px(comp.canvas, 1, 250), px(comp.canvas, 498, 250)];
    // Looks filter only the camera.
    const grey = makeComp({ screen: solid('screen', 10, 10, '#ff0000'), camera: solid('camera', 10, 10, '#ff0000') });
    grey.identity.marca = false;
    grey.camera.look = 'pb';
    grey.frame({ id: 'l', bg: { type: 'solid' }, layers: [
      { id: 'camera', src: 'camera', x: 0, y: 0, w: 200, h: 200 },
      { id: 'screen', src: 'screen', x: 300, y: 0, w: 200, h: 200 },
    ] }, null);
    out.look = [px(grey.canvas, 100, 100), px(grey.canvas, 400, 100)];
    return out;
  });
  close(r.bar, [0, 0, 0], 0, 'left bar');
  close(r.barRight, [0, 0, 0], 0, 'right bar');
  close(r.pictureLeft, [0, 128, 128], 3, 'picture starts at 240');
  close(r.pictureRight, [255, 128, 128], 3, 'picture ends at 1680');
  // Zoom 2: crop 250..750; mirrored, left of layer is column ~750.
  close(r.zoomMirror[0], [(749 / 999) * 255], 3, 'mirrored left');
  close(r.zoomMirror[1], [(251 / 999) * 255], 3, 'mirrored right');
  close(r.offset[0], [(500 / 999) * 255], 3, 'offset clamps crop to right half');
  close(r.offset[1], [255], 3, 'offset right edge');
  assert.ok(Math.abs(r.look[0][0] - r.look[0][1]) < 3 && r.look[0][0] < 120, `camera in P&B ${r.look[0]}`);
  close(r.look[1], [255, 0, 0], 0, 'screen keeps its colours');
});

test('radius: full gives a pill or a circle, large numbers clamp to half the smaller side', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#00ff00') });
    comp.identity.marca = false;
    const draw = (radius, w = 400, h = 200) => {
      comp.frame({ id: 'r', bg: { type: 'solid', color: '#ff0000' }, layers: [{ id: 'screen', src: 'screen', x: 100, y: 100, w, h, radius }] }, null);
      return comp.ctx.getImageData(100, 100, w, h).data;
    };
    const pill = draw('full');
    const big = draw(500);
    const circle = draw('full', 300, 300);
    const at = (d, w, x, y) => Array.from(d.slice((y * w + x) * 4, (y * w + x) * 4 + 3));
    let same = true;
    for (let i = 0; i < pill.length; i++) if (pill[i] !== big[i]) { same = false; break; }
    return {
      same,
      pill: { corner: at(pill, 400, 20, 20), endMid: at(pill, 400, 1, 100), capEdge: at(pill, 400, 100, 1), arc: at(pill, 400, 30, 30) },
      circle: { corner: at(circle, 300, 40, 40), inside: at(circle, 300, 150, 2), diag: at(circle, 300, 50, 50) },
    };
  });
  assert.ok(r.same, 'radius 500 draws like full');
  close(r.pill.corner, [255, 0, 0], 0, 'pill corner outside');
  close(r.pill.endMid, [0, 255, 0], 80, 'pill end midpoint inside');
  close(r.pill.capEdge, [0, 255, 0], 80, 'pill top edge above end centre');
  // (30,30) lies 99 from the end centre (100,100): just inside radius 100.
  close(r.pill.arc, [0, 255, 0], 80, 'on the half circle');
  close(r.circle.corner, [255, 0, 0], 0, 'circle corner outside');
  close(r.circle.inside, [0, 255, 0], 80, 'circle top inside');
  // (50,50) is 141 from the centre (150,150): inside 150.
  close(r.circle.diag, [0, 255, 0], 80, 'circle diagonal inside');
});

test('inner border is stroked inside the edge; accent border uses the accent gradient', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#00ff00') });
    comp.identity.marca = false;
    const scene = (border) => ({ id: 'b', bg: { type: 'solid', color: '#ffffff' }, layers: [{ id: 'screen', src: 'screen', x: 100, y: 100, w: 400, h: 300, border }] });
    comp.frame(scene({ w: 10, color: '#ff0000' }), null);
    const out = { outside: px(comp.canvas, 98, 250), edge: px(comp.canvas, 101, 250), inner: px(comp.canvas, 108, 250), picture: px(comp.canvas, 112, 250) };
    comp.frame(scene({ w: 0.2, color: '#ff0000' }), null);
    out.thin = px(comp.canvas, 100, 250);
    comp.identity.accent = '#0000ff';
    comp.identity.accent2 = '#ffff00';
    comp.frame(scene({ w: 10, color: 'accent' }), null);
    out.accentTopLeft = px(comp.canvas, 103, 103);
    out.accentBottomRight = px(comp.canvas, 496, 396);
    return out;
  });
  close(r.outside, [255, 255, 255], 0, 'outside the layer');
  close(r.edge, [255, 0, 0], 0, 'border at the edge');
  close(r.inner, [255, 0, 0], 0, 'border 10 px in');
  close(r.picture, [0, 255, 0], 0, 'picture inside the border');
  close(r.thin, [0, 255, 0], 0, 'border of 0.2 units not drawn');
  close(r.accentTopLeft, [0, 0, 255], 30, 'accent at top-left');
  close(r.accentBottomRight, [255, 255, 0], 30, 'accent2 at bottom-right');
});

test('shadows: 9-slice sprite below the layer, none when alpha is 0 or the layer is too small', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#00ff00') });
    comp.identity.marca = false;
    const draw = (shadow, w = 400, h = 300) => {
      comp.frame({ id: 's', bg: { type: 'solid', color: '#ffffff' }, layers: [{ id: 'screen', src: 'screen', x: 300, y: 200, w, h, radius: 20, shadow }] }, null);
    };
    draw({ blur: 60, y: 24, alpha: 0.55 });
    const out = { below: px(comp.canvas, 500, 520), side: px(comp.canvas, 710, 350), above: px(comp.canvas, 500, 170), far: px(comp.canvas, 500, 700), key: comp.caches.has('sh:20:60') };
    const sprite = comp.caches.get('sh:20:60');
    // pad = ceil(90)+2 = 92, c = 92+20+1 = 113, S = 228
    out.sprite = [sprite.width, sprite.height];
    draw({ blur: 60, y: 24, alpha: 0 });
    out.none = px(comp.canvas, 500, 520);
    draw({ blur: 60, y: 24, alpha: 0.55 }, 30, 30);
    out.small = px(comp.canvas, 315, 250);
    return out;
  });
  assert.ok(r.key, 'sprite cached by quantised radius and blur');
  assert.deepEqual(r.sprite, [228, 228]);
  // The sprite's shape is small beside its blur, so the shadow is soft and light.
  assert.ok(r.below[0] < 240, `shadow under the layer ${r.below}`);
  assert.ok(r.side[0] < 250, `shadow beside the layer ${r.side}`);
  assert.ok(r.below[0] < r.above[0], 'shadow moved down');
  close(r.far, [255, 255, 255], 0, 'no shadow far away');
  close(r.none, [255, 255, 255], 0, 'alpha 0 draws no shadow');
  close(r.small, [255, 255, 255], 0, 'tiny layer has no shadow');
});

test('strip projection: edge-on at 90 degrees, strip counts 96 / 29 / 16, receding edge', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid, canvas, projectStrips } = window.T;
    const img = canvas(400, 300);
    const g = img.getContext('2d');
    g.fillStyle = '#00ff00';
    g.fillRect(0, 0, 400, 300);
    const target = canvas(1920, 1080);
    const t = target.getContext('2d');
    const counted = (fn) => {
      let n = 0;
      const real = t.drawImage.bind(t);
      t.drawImage = (...a) => { n++; real(...a); };
      fn();
      delete t.drawImage;
      return n;
    };
    const out = {};
    out.full = counted(() => projectStrips(t, img, 0, 0, 1920, 1080, 'y', 30, 1));
    out.four = counted(() => projectStrips(t, img, 0, 0, 400, 300, 'y', 30, 1));
    out.small = counted(() => projectStrips(t, img, 0, 0, 100, 100, 'x', 30, 1));
    out.ret = projectStrips(t, img, 0, 0, 400, 300, 'y', 30, 1);
    t.fillStyle = '#000';
    t.fillRect(0, 0, 1920, 1080);
    out.edgeOn = counted(() => projectStrips(t, img, 100, 100, 400, 300, 'y', 90, 1));
    out.edgeOnPixel = px(target, 300, 250);
    // A turned layer: rotY 40 makes the right edge shorter than the left.
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#00ff00') });
    comp.identity.marca = false;
    const column = (x) => {
      let n = 0;
      const d = comp.ctx.getImageData(x, 0, 1, 1080).data;
      for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 200 && d[i] < 60) n++;
      return n;
    };
    const turned = (rotY, rotX) => comp.frame({ id: 't', bg: { type: 'solid' }, layers: [{ id: 'screen', src: 'screen', x: 460, y: 240, w: 1000, h: 600, rotY, rotX }] }, null);
    turned(40, 0);
    out.left = column(520);
    out.right = column(1400);
    turned(0.3, 40);
    const d = comp.ctx.getImageData(0, 300, 1920, 1).data;
    const row = (y) => {
      const d2 = comp.ctx.getImageData(0, y, 1920, 1).data;
      let n = 0;
      for (let i = 0; i < d2.length; i += 4) if (d2[i + 1] > 200 && d2[i] < 60) n++;
      return n;
    };
    out.rotXtop = row(300);
    out.rotXbottom = row(780);
    turned(50, 40);
    out.bothLeft = column(600);
    out.bothRight = column(1200);
    // A turned screen goes straight from its picture to the output; a turned camera is drawn flat first.
    out.layerCanvas = [...comp.layerCanvases.keys()];
    comp.frame({ id: 'c', bg: { type: 'solid' }, layers: [{ id: 'cam', src: 'camera', x: 460, y: 240, w: 600, h: 600, rotY: 30 }] }, null);
    out.cameraCanvas = [...comp.layerCanvases.keys()];
    turned(90, 0);
    out.ninety = column(960);
    return out;
  });
  assert.equal(r.full, 96);
  assert.equal(r.four, 29);
  assert.equal(r.ret, 29);
  assert.equal(r.small, 16);
  assert.equal(r.edgeOn, 0);
  close(r.edgeOnPixel, [0, 0, 0], 0, 'nothing drawn edge-on');
  assert.ok(r.left > r.right + 40, `rotY recedes on the right: ${r.left} vs ${r.right}`);
  assert.ok(r.rotXtop > r.rotXbottom + 40, `rotX recedes at the bottom: ${r.rotXtop} vs ${r.rotXbottom}`);
  assert.ok(r.bothLeft > r.bothRight + 40, `rotY wins over rotX: ${r.bothLeft} vs ${r.bothRight}`);
  assert.deepEqual(r.layerCanvas, []);
  assert.deepEqual(r.cameraCanvas, ['cam:1.000']);
  assert.equal(r.ninety, 0);
});

test('a camera out of sight in a scene change still counts for how large the camera is wanted', async () => {
  const r = await bench.eval(() => {
    const { makeComp, pattern, LAYOUTS, cloneLayout } = window.T;
    const scales = [];
    const camera = { ...pattern('camera', 1920, 1080, 'CÂMERA'), wantScale: (s) => scales.push(s) };
    const comp = makeComp({ screen: pattern('screen', 1920, 1080, 'TELA'), camera });
    const scene = (id) => cloneLayout(LAYOUTS.find((l) => l.id === id));
    // Early in the curtain only the top left corner of the bubble scene is drawn, far from its bubble;
    // the turned camera of velko3d is out of sight early in the iris.
    comp.frame(scene('tela'), { from: scene('tela'), to: scene('bolha'), type: 'wipe', start: 0, dur: 1000 }, 300);
    comp.frame(scene('tela'), { from: scene('tela'), to: scene('velko3d'), type: 'iris', start: 0, dur: 1000 }, 300);
    return scales;
  });
  assert.equal(r.length, 2);
  assert.ok(Math.abs(r[0] - 300 / 1080) < 0.01, `bubble: ${r[0]}`);
  assert.ok(r[1] > 0.3, `turned camera: ${r[1]}`);
});

test('placeholders for sources without a picture; zero-sized pictures draw nothing', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, source, canvas } = window.T;
    const comp = makeComp({ screen: source('screen', null), camera: source('camera', null) });
    comp.identity.marca = false;
    const scene = { id: 'p', bg: { type: 'solid', color: '#ffffff' }, layers: [
      { id: 'screen', src: 'screen', x: 0, y: 0, w: 800, h: 450 },
      { id: 'camera', src: 'camera', x: 900, y: 0, w: 800, h: 450 },
    ] };
    comp.frame(scene, null);
    const count = (x0) => {
      const d = comp.ctx.getImageData(x0, 200, 800, 50).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 60) n++;
      return n;
    };
    const out = { fill: px(comp.canvas, 10, 10), camFill: px(comp.canvas, 910, 10), screenLabel: count(0), cameraLabel: count(900) };
    // The label is the system's text: measure what the two texts take at that font.
    const g = comp.ctx;
    g.font = '500 28px "Segoe UI", system-ui, sans-serif';
    out.widths = [g.measureText('Escolha uma tela').width, g.measureText('Escolha uma câmera').width];
    const z = canvas(1, 1);
    const zero = makeComp({ screen: { kind: 'screen', frame: z, width: 0, height: 0 }, camera: source('camera', null) });
    zero.identity.marca = false;
    zero.frame(scene, null);
    out.zero = px(zero.canvas, 400, 225);
    return out;
  });
  close(r.fill, [0x16, 0x18, 0x1f], 0, 'placeholder fill');
  close(r.camFill, [0x16, 0x18, 0x1f], 0, 'camera placeholder fill');
  assert.ok(r.screenLabel > 100, `screen label drawn (${r.screenLabel})`);
  assert.ok(r.cameraLabel > r.screenLabel * (r.widths[1] / r.widths[0]) * 0.8, 'the camera label is the longer text');
  close(r.zero, [255, 255, 255], 0, 'zero-sized picture: background shows');
});

test('text images: placeholders filled, cached by kind, lines, size and accent; long titles shrink', async () => {
  const r = await bench.eval(() => {
    const { makeComp } = window.T;
    const comp = makeComp();
    comp.identity = { ...comp.identity, name: 'Ana', role: 'Dev', title: 'Aula' };
    const out = {};
    out.fill = comp.fill('{name} e {name} · {role} {title} {outro} {}');
    comp.frame({ id: 't', bg: { type: 'solid' }, layers: [
      { id: 'lower', src: 'text', x: 10, y: 10, w: 620, h: 112, text: { kind: 'lower', line1: '{name}', line2: '{role}' } },
      { id: 'title', src: 'text', x: 10, y: 200, w: 1600.4, h: 300, text: { kind: 'title', line1: '{title}', line2: '{name}' } },
      { id: 'h', src: 'text', x: 10, y: 600, w: 500, h: 100, text: { kind: 'faixa', line1: '{title}' } },
    ] }, null);
    out.keys = [...comp.caches.keys()].filter((k) => k.startsWith('tx:'));
    // Strip width follows the text: from the accent bar to the end of the strip.
    const d = comp.ctx.getImageData(0, 60, 640, 1).data;
    let last = 0;
    for (let x = 0; x < 640; x++) if (d[x * 4] > 0 || d[x * 4 + 2] > 0) last = x;
    out.stripEnd = last;
    out.bar = Array.from(comp.ctx.getImageData(13, 60, 1, 1).data);
    // A title far too long for its box keeps shrinking down to 20 px and then overflows.
    const long = 'M'.repeat(400);
    comp.identity.title = long;
    comp.frame({ id: 't', bg: { type: 'solid' }, layers: [
      { id: 'title', src: 'text', x: 400, y: 200, w: 1000, h: 300, text: { kind: 'title', line1: '{title}' } },
    ] }, null);
    const box = comp.ctx.getImageData(0, 200, 1920, 300).data;
    let minX = 1920;
    let maxX = 0;
    const rows = new Set();
    for (let i = 0; i < box.length; i += 4) {
      if (box[i] > 128) {
        minX = Math.min(minX, (i / 4) % 1920);
        maxX = Math.max(maxX, (i / 4) % 1920);
        rows.add(Math.floor(i / 4 / 1920));
      }
    }
    out.title = { minX, maxX, rows: rows.size };
    comp.ctx.font = '700 20px "Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif';
    out.at20 = comp.ctx.measureText(long).width;
    return out;
  });
  assert.equal(r.fill, 'Ana e Ana · Dev Aula {outro} {}');
  assert.deepEqual(r.keys.sort(), [
    'tx:faixa:Aula|:500x100:#155DFC',
    'tx:lower:Ana|Dev:620x112:#155DFC',
    'tx:title:Aula|Ana:1600x300:#155DFC',
  ]);
  assert.ok(r.stripEnd > 100 && r.stripEnd < 400, `strip narrower than its box (${r.stripEnd})`);
  assert.ok(r.bar[2] > 150, `accent bar ${r.bar}`);
  // At 20 px the text is still wider than the box: it stops shrinking and fills the box edge to edge.
  assert.ok(r.at20 > 1000);
  assert.ok(r.title.minX <= 402 && r.title.maxX >= 1397, `title spans the box ${JSON.stringify(r.title)}`);
  assert.ok(r.title.rows >= 10 && r.title.rows <= 22, `title drawn at 20 px (${r.title.rows} rows)`);
});

test('brand: strip on scenes without a name strip, own strips hidden when off, seal after the logo loads', async () => {
  const r = await bench.eval(async () => {
    const { makeComp, px, solid, cloneLayout, LAYOUTS, logoReady, Compositor, canvas } = window.T;
    const sources = { screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#00ff00') };
    const white = { id: 'w', bg: { type: 'solid', color: '#ffffff' }, layers: [] };
    const comp = makeComp(sources);
    const out = {};
    // Before the logo has loaded: strip only.
    comp.logo = new Image();
    comp.frame(white, null);
    out.stripBar = px(comp.canvas, 60, 960);
    out.stripBody = px(comp.canvas, 200, 922);
    out.sealBefore = px(comp.canvas, 1920 - 86, 1080 - 66);
    const fresh = makeComp(sources);
    await logoReady(fresh);
    fresh.frame(white, null);
    out.sealAfter = px(fresh.canvas, 1920 - 86, 1080 - 66);
    out.sealOutside = px(fresh.canvas, 1920 - 40, 1080 - 40);
    // A scene with its own lower strip gets no brand strip, but still the seal.
    const conversa = cloneLayout(LAYOUTS.find((l) => l.id === 'conversa'));
    fresh.frame(conversa, null);
    out.ownStripBrandBar = px(fresh.canvas, 60, 960);
    out.ownStripSeal = px(fresh.canvas, 1920 - 86, 1080 - 66);
    out.ownStrip = px(fresh.canvas, 116, 960);
    // Brand off: no strip, no seal, own lower strips hidden, titles still drawn.
    fresh.identity.marca = false;
    fresh.frame(conversa, null);
    out.offOwnStrip = px(fresh.canvas, 116, 960);
    fresh.frame(white, null);
    out.offSeal = px(fresh.canvas, 1920 - 86, 1080 - 66);
    out.offBrandStrip = px(fresh.canvas, 60, 960);
    fresh.frame({ ...white, layers: [{ id: 'title', src: 'text', x: 0, y: 0, w: 1920, h: 300, text: { kind: 'title', line1: 'XXXXXXXX' } }] }, null);
    const d = fresh.ctx.getImageData(0, 0, 1920, 300).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 100) dark++;
    out.offTitleDark = dark;
    return out;
  });
  assert.ok(r.stripBar[2] > 150 && r.stripBar[0] < 100, `brand strip accent bar ${r.stripBar}`);
  assert.ok(r.stripBody[0] < 80, `brand strip body ${r.stripBody}`);
  close(r.sealBefore, [255, 255, 255], 0, 'no seal before the logo loads');
  assert.ok(r.sealAfter[0] < 80, `seal after load ${r.sealAfter}`);
  close(r.sealOutside, [255, 255, 255], 0, 'seal margin of 56');
  assert.ok(!(r.ownStripBrandBar[2] > 150 && r.ownStripBrandBar[0] < 100), `no brand strip over own strip ${r.ownStripBrandBar}`);
  assert.ok(r.ownStripSeal[0] < 80, 'seal on scene with its own strip');
  assert.ok(r.ownStrip[2] > 150, `own strip accent bar ${r.ownStrip}`);
  assert.ok(!(r.offOwnStrip[2] > 150 && r.offOwnStrip[0] < 100), `own strip hidden when brand off ${r.offOwnStrip}`);
  close(r.offSeal, [255, 255, 255], 0, 'no seal when off');
  close(r.offBrandStrip, [255, 255, 255], 0, 'no brand strip when off');
  assert.ok(r.offTitleDark === 0, 'title is white on white: drawn (no dark strip)');
});

test('cache: on a miss beyond 160 entries everything is emptied; no other eviction', async () => {
  const r = await bench.eval(() => {
    const { makeComp } = window.T;
    const comp = makeComp();
    for (let i = 0; i < 161; i++) comp.cached(`k${i}`, () => i);
    const at161 = comp.caches.size;
    comp.cached('k5', () => 'again');
    const hitKeeps = comp.caches.size;
    comp.cached('k161', () => 161);
    const after162 = comp.caches.size;
    comp.cached('new', () => 'x');
    return { at161, hitKeeps, after162, afterClear: comp.caches.size, keys: [...comp.caches.keys()] };
  });
  assert.equal(r.at161, 161);
  assert.equal(r.hitKeeps, 161);
  assert.equal(r.after162, 1);
  assert.equal(r.afterClear, 2);
  assert.deepEqual(r.keys, ['k161', 'new']);
});

test('a morph keeps the text images of its two scenes only, and a narrow strip once at its own width', async () => {
  const r = await bench.eval(async () => {
    const { makeComp, pattern, LAYOUTS, cloneLayout, logoReady } = window.T;
    const sources = { screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CÂMERA') };
    const comp = makeComp(sources, 960, 540);
    await logoReady(comp);
    const scene = (id) => cloneLayout(LAYOUTS.find((l) => l.id === id));
    const texts = () => [...comp.caches.keys()].filter((k) => k.startsWith('tx:')).sort();
    const morph = (a, b, frames) => {
      comp.frame(a, null, 0);
      comp.frame(b, null, 0);
      const before = texts();
      const tr = { from: a, to: b, type: 'morph', start: 0, dur: 1000 };
      for (let i = 1; i < frames; i++) comp.frame(a, tr, (i * 1000) / frames);
      return { before, added: texts().filter((k) => !before.includes(k)) };
    };
    comp.frame(scene('abertura'), null, 0);
    const background = comp.caches.get('bg:aurora:960x540');
    // Every frame a new size in between for the heading turning into the title.
    const heading = morph(scene('lado'), scene('abertura'), 200);
    const sameBackground = comp.caches.get('bg:aurora:960x540') === background;
    // The name strip narrows from 760 to 700: one picture of its own width serves every frame.
    const strip = morph(scene('apresentador'), scene('velko3d'), 30);
    // Painted in the box's own width, the frame is the same (two new compositors, whose backgrounds
    // get the same grain).
    const tr = { from: scene('apresentador'), to: scene('velko3d'), type: 'morph', start: 0, dur: 1000 };
    const own = makeComp(sources, 960, 540);
    const exact = makeComp(sources, 960, 540);
    exact.strips.ownWidth = () => null;
    const random = Math.random;
    Math.random = () => 0.5;
    for (const c of [own, exact]) {
      await logoReady(c);
      c.frame(tr.from, tr, 430);
    }
    Math.random = random;
    let max = 0;
    const got = own.ctx.getImageData(0, 0, 960, 540).data;
    const want = exact.ctx.getImageData(0, 0, 960, 540).data;
    for (let i = 0; i < got.length; i++) max = Math.max(max, Math.abs(got[i] - want[i]));
    return { heading, sameBackground, strip, max };
  });
  assert.ok(r.heading.before.length >= 2, `text images of both scenes ${r.heading.before}`);
  assert.ok(r.heading.added.length <= 2 && r.heading.added.every((k) => k.endsWith(':own')), `kept in between: ${r.heading.added}`);
  assert.ok(r.sameBackground, 'the background painting (and its grain) outlives the morph');
  assert.equal(r.strip.added.length, 1, `name strip: ${r.strip.added}`);
  assert.match(r.strip.added[0], /^tx:lower:.*:own$/);
  assert.ok(r.max <= 2, `strip of its own width against the box's width: ${r.max}`);
});

test('zoom smoothing: magnification and centre approach their targets with the elapsed time', async () => {
  const r = await bench.eval(() => {
    const { makeComp, plain } = window.T;
    const comp = makeComp();
    comp.lastTime = 0;
    comp.zoom.on = true;
    comp.zoom.level = 2;
    comp.cursor = { x: 0.9, y: 0.1, inside: true };
    comp.frame(plain('#000'), null, 50);
    const a = { ...comp.zoom.cur };
    comp.frame(plain('#000'), null, 1050); // capped at 0.1 s
    const b = { ...comp.zoom.cur };
    comp.cursor.inside = false;
    comp.cursor.x = 0.1;
    comp.frame(plain('#000'), null, 1100);
    const c = { ...comp.zoom.cur };
    return { a, b, c };
  });
  const f7 = 1 - Math.exp(-7 * 0.05);
  const f5 = 1 - Math.exp(-5 * 0.05);
  assert.ok(Math.abs(r.a.l - (1 + f7)) < 1e-9);
  assert.ok(Math.abs(r.a.x - (0.5 + 0.4 * f5)) < 1e-9);
  const l2 = r.a.l + (2 - r.a.l) * (1 - Math.exp(-0.7));
  assert.ok(Math.abs(r.b.l - l2) < 1e-9, 'elapsed time capped at 0.1 s');
  assert.equal(r.c.x, r.b.x, 'centre stays while the cursor is outside');
});

test('zoom and cursor highlight on the screen layer', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, ramp } = window.T;
    const comp = makeComp({ screen: ramp('screen', 1920, 1080), camera: ramp('camera', 10, 10) });
    comp.identity.marca = false;
    const scene = { id: 'z', bg: { type: 'solid' }, layers: [{ id: 'screen', src: 'screen', x: 0, y: 0, w: 1920, h: 1080, fit: 'contain' }] };
    comp.zoom.cur = { x: 0.25, y: 0.25, l: 2 };
    comp.zoom.on = true;
    comp.lastTime = 0;
    comp.frame(scene, null, 0);
    const zoomed = { tl: px(comp.canvas, 0, 0), br: px(comp.canvas, 1919, 1079) };
    comp.zoom.on = false;
    comp.zoom.cur = { x: 0.5, y: 0.5, l: 1 };
    comp.highlight = true;
    comp.cursor = { x: 0.75, y: 0.5, inside: true };
    comp.frame(scene, null, 0);
    const at = px(comp.canvas, 1440, 540);
    comp.highlight = false;
    comp.frame(scene, null, 0);
    const plainAt = px(comp.canvas, 1440, 540);
    return { zoomed, at, plainAt };
  });
  // Crop 0..0.5 of the picture: the bottom-right pixel shows the picture's middle.
  close(r.zoomed.tl, [0, 0], 2, 'zoomed top-left');
  close(r.zoomed.br, [128, 128], 3, 'zoomed bottom-right');
  assert.ok(r.at[2] < r.plainAt[2] - 20 && r.at[1] > r.plainAt[1], `highlight glow ${r.at} vs ${r.plainAt}`);
});

test('thumbnails draw a scene at 300x168 on another context without advancing the zoom', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid, canvas, cloneLayout, LAYOUTS } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#ff0000') });
    comp.zoom.on = true;
    comp.lastTime = 0;
    const before = JSON.stringify(comp.zoom);
    const thumb = canvas(300, 168);
    const bolha = cloneLayout(LAYOUTS.find((l) => l.id === 'bolha'));
    comp.thumbnail(thumb.getContext('2d'), 300, 168, bolha);
    // The camera circle of bolha sits at 1564,724 300x300: centre (1714, 874) at scale 300/1920.
    const k = 300 / 1920;
    return {
      zoom: JSON.stringify(comp.zoom) === before,
      screen: px(thumb, 100, 40),
      camera: px(thumb, 1714 * k, 874 * k),
      key: [...comp.layerCanvases.keys()],
      bgKey: [...comp.caches.keys()].filter((k2) => k2.startsWith('tx:')),
    };
  });
  assert.ok(r.zoom, 'zoom untouched');
  close(r.screen, [0, 255, 0], 0, 'screen in the thumbnail');
  close(r.camera, [255, 0, 0], 0, 'camera circle in the thumbnail');
  assert.deepEqual(r.bgKey, ['tx:lower:Seu nome|Vandrel:106x18:#155DFC']);
});

// Draws `scene` with the static pieces kept and again with every piece drawn, on the same
// compositor (so both share the background paintings and their grain), and compares every pixel.
const COMPARE = `
  window.T.compareKept = (comp, scene, tr = null, now = 0) => {
    const w = comp.canvas.width;
    const h = comp.canvas.height;
    const read = (keep) => {
      comp.staticCache = keep;
      comp.frame(scene, tr, now);
      return comp.ctx.getImageData(0, 0, w, h).data;
    };
    const kept = read(true);
    const again = read(true);
    const drawn = read(false);
    comp.staticCache = true;
    let max = 0;
    let over = 0;
    let same = true;
    for (let i = 0; i < kept.length; i++) {
      const d = Math.abs(kept[i] - drawn[i]);
      if (d > max) max = d;
      if (d > 2) over++;
      if (kept[i] !== again[i]) same = false;
    }
    return { max, over, same, kept };
  };
`;

test('kept static pieces draw every layout as drawing everything each frame does, with and without pictures', async () => {
  await bench.page.addScriptTag({ content: COMPARE });
  const r = await bench.eval(async () => {
    const { makeComp, pattern, source, LAYOUTS, cloneLayout, logoReady, compareKept } = window.T;
    const out = [];
    const withPictures = { screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CÂMERA') };
    const without = { screen: source('screen', null), camera: source('camera', null) };
    for (const [what, sources, w, h] of [['fontes', withPictures, 1920, 1080], ['sem fontes', without, 960, 540], ['720p', withPictures, 1280, 720]]) {
      for (const layout of LAYOUTS) {
        const comp = makeComp(sources, w, h);
        comp.identity = { ...comp.identity, name: 'Ana Souza', role: 'Design', title: 'Como montar a cena' };
        comp.camera.look = 'quente';
        await logoReady(comp);
        const { max, over, same } = compareKept(comp, cloneLayout(layout));
        out.push({ name: `${layout.id} ${what}`, max, over, same, bases: comp.bases.plans.size });
      }
    }
    return out;
  });
  for (const c of r) {
    assert.ok(c.over === 0 && c.max <= 2, `${c.name}: ${c.over} channels differ by more than 2 (max ${c.max})`);
    assert.ok(c.same, `${c.name}: the second kept frame equals the first`);
    assert.equal(c.bases, 1, `${c.name}: one base kept`);
  }
});

test('a still screen is kept with the static pieces: every layout draws the same, a new screen frame shows at once', async () => {
  await bench.page.addScriptTag({ content: COMPARE });
  const r = await bench.eval(async () => {
    const { makeComp, pattern, LAYOUTS, cloneLayout, logoReady, compareKept, repaint, px } = window.T;
    const screen = { ...pattern('screen', 1920, 1080, 'TELA'), version: 1 };
    const camera = pattern('camera', 1280, 720, 'CÂMERA');
    const out = { layouts: [] };
    const comp = makeComp({ screen, camera });
    await logoReady(comp);
    // The screen's picture drawn onto the output, counted.
    let screenDraws = 0;
    const real = comp.ctx.drawImage.bind(comp.ctx);
    comp.ctx.drawImage = (img, ...a) => {
      if (img === screen.frame) screenDraws++;
      return real(img, ...a);
    };
    for (const layout of LAYOUTS) {
      const scene = cloneLayout(layout);
      for (let i = 0; i < 16; i++) comp.frame(scene, null, i * 33);
      screenDraws = 0;
      comp.frame(scene, null, 600);
      const draws = screenDraws;
      const { max, over } = compareKept(comp, scene);
      out.layouts.push({ name: layout.id, draws, max, over, kept: comp.screenKept() });
    }
    // A new screen frame is drawn at once, and kept again only after half a second of the same frame.
    const lado = cloneLayout(LAYOUTS.find((l) => l.id === 'lado'));
    for (let i = 0; i < 16; i++) comp.frame(lado, null, i * 33);
    repaint(screen.frame, '#00ff00');
    screen.version = 2;
    screenDraws = 0;
    comp.frame(lado, null, 600);
    out.newFrame = px(comp.canvas, 588, 556);
    out.newDrawn = screenDraws;
    out.keptAfterNew = comp.screenKept();
    // The mouse zoom moves the picture without a new frame: the screen is drawn every frame meanwhile.
    for (let i = 0; i < 16; i++) comp.frame(lado, null, 700 + i * 33);
    out.keptLater = comp.screenKept();
    comp.zoom.on = true;
    comp.frame(lado, null, 1300);
    out.keptZoom = comp.screenKept();
    return out;
  });
  for (const c of r.layouts) {
    assert.ok(c.over === 0 && c.max <= 2, `${c.name}: ${c.over} channels differ by more than 2 (max ${c.max})`);
    if (c.name !== 'abertura' && c.name !== 'camera') {
      assert.equal(c.kept, true, `${c.name}: the still screen is kept`);
      assert.equal(c.draws, 0, `${c.name}: the kept screen is not drawn again`);
    }
  }
  close(r.newFrame, [0, 255, 0], 2, 'the new screen frame in lado');
  assert.equal(r.newDrawn, 1, 'a new screen frame is drawn onto the output, not kept in a new base');
  assert.equal(r.keptAfterNew, false);
  assert.equal(r.keptLater, true);
  assert.equal(r.keptZoom, false);
});

test('a still screen kept with the static pieces still tells its source the size it is drawn at', async () => {
  const r = await bench.eval(async () => {
    const { makeComp, pattern, LAYOUTS, cloneLayout } = window.T;
    const asked = [];
    const screen = { ...pattern('screen', 1920, 1080, 'TELA'), version: 1, wantSize: (w, h) => asked.push(`${w}x${h}`) };
    const comp = makeComp({ screen, camera: pattern('camera', 1280, 720, 'CÂMERA') });
    const out = {};
    for (const id of ['cartao', 'velko3d']) {
      const scene = cloneLayout(LAYOUTS.find((l) => l.id === id));
      asked.length = 0;
      for (let i = 0; i < 30; i++) comp.frame(scene, null, i * 33);
      out[id] = { kept: comp.screenKept(), first: asked[0], frames: asked.length, sizes: [...new Set(asked)] };
    }
    return out;
  });
  for (const id of ['cartao', 'velko3d']) {
    const c = r[id];
    assert.equal(c.kept, true, `${id}: the screen is kept`);
    assert.equal(c.frames, 30, `${id}: asked after every frame, kept or not`);
    assert.deepEqual(c.sizes, [c.first], `${id}: one size throughout`);
  }
});

test('every kind of scene change draws the same with kept pieces as with everything drawn', async () => {
  await bench.page.addScriptTag({ content: COMPARE });
  const r = await bench.eval(async () => {
    const { makeComp, pattern, LAYOUTS, cloneLayout, logoReady, compareKept, TRANSITIONS } = window.T;
    // A quarter of the output's pixels: the same pieces, compared four times faster.
    const comp = makeComp({ screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CÂMERA') }, 960, 540);
    await logoReady(comp);
    const scene = (id) => cloneLayout(LAYOUTS.find((l) => l.id === id));
    // Turned layers on both sides, the blurred screen on one side and on both, rounded bodies cut by
    // the edge of a change; early, middle and late, and the iris also on the cursor.
    const pairs = [['bolha', 'cartao'], ['apresentador', 'velko3d'], ['lado', 'abertura'], ['mesa', 'lado'], ['conversa', 'mesa'], ['lado', 'pausa']];
    const out = [];
    for (const { id: type } of TRANSITIONS) {
      for (const [a, b] of pairs) {
        for (const p of [0.05, 0.3, 0.7, 0.95]) {
          const tr = { from: scene(a), to: scene(b), type, start: 0, dur: 1000 };
          const { max, over } = compareKept(comp, tr.from, tr, p * 1000);
          out.push({ name: `${type} ${a}→${b} ${p}`, max, over });
        }
      }
    }
    Object.assign(comp.cursor, { x: 0.8, y: 0.3, inside: true });
    for (const [a, b] of pairs) {
      const tr = { from: scene(a), to: scene(b), type: 'iris', start: 0, dur: 1000 };
      const { max, over } = compareKept(comp, tr.from, tr, 400);
      out.push({ name: `iris no cursor ${a}→${b}`, max, over });
    }
    return out;
  });
  assert.equal(r.length, 198);
  for (const c of r) assert.ok(c.over === 0 && c.max <= 2, `${c.name}: ${c.over} channels differ by more than 2 (max ${c.max})`);
});

test('changing a text, the accent, the brand, the look, the size, the background or a source refreshes the kept pieces at once', async () => {
  await bench.page.addScriptTag({ content: COMPARE });
  const r = await bench.eval(async () => {
    const { makeComp, pattern, source, LAYOUTS, cloneLayout, logoReady, compareKept } = window.T;
    const sources = { screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CÂMERA') };
    const comp = makeComp(sources);
    await logoReady(comp);
    const scenes = Object.fromEntries(LAYOUTS.map((l) => [l.id, cloneLayout(l)]));
    const changes = [
      ['nome', 'apresentador', () => { comp.identity.name = 'Bruno Lima'; }],
      ['cargo', 'tela', () => { comp.identity.role = 'Produto'; }],
      ['título', 'abertura', () => { comp.identity.title = 'Outro título'; }],
      ['texto da camada', 'lado', (s) => { s.layers[2].text.line1 = 'Texto novo'; }],
      ['cor de destaque', 'bolha', () => { comp.identity.accent = '#ff0000'; comp.identity.accent2 = '#00ff00'; }],
      ['marca desligada', 'cartao', () => { comp.identity.marca = false; }],
      ['visual da câmera', 'conversa', () => { comp.camera.look = 'pb'; }],
      ['fundo trocado', 'apresentador', () => { comp.bgOverride = 'sunset'; }],
      ['fundo da cena', 'abertura', (s) => { s.bg = { type: 'grid' }; }],
      ['camada movida', 'velko3d', (s) => { s.layers[0].x += 40; }],
      ['sombra editada', 'cartao', (s) => { s.layers[0].shadow.alpha = 0.2; }],
      ['tela sumiu', 'mesa', () => { comp.sources.screen = source('screen', null); }],
      ['tamanho de saída', 'camera', () => { comp.canvas.width = 1280; comp.canvas.height = 720; }],
    ];
    const out = [];
    for (const [name, id, change] of changes) {
      comp.canvas.width = 1920;
      comp.canvas.height = 1080;
      comp.sources.screen = sources.screen;
      comp.bgOverride = null;
      comp.identity = { ...comp.identity, name: 'Ana Souza', role: 'Design', title: 'Como montar a cena', accent: '#155DFC', accent2: '#0F4FDB', marca: true };
      comp.camera.look = 'natural';
      const scene = cloneLayout(LAYOUTS.find((l) => l.id === id));
      const before = compareKept(comp, scene).kept;
      change(scene);
      const after = compareKept(comp, scene);
      let changed = before.length !== after.kept.length;
      for (let i = 0; !changed && i < before.length; i++) if (Math.abs(before[i] - after.kept[i]) > 8) changed = true;
      out.push({ name, changed, max: after.max, over: after.over });
    }
    return out;
  });
  for (const c of r) {
    assert.ok(c.changed, `${c.name}: the change shows`);
    assert.ok(c.over === 0 && c.max <= 2, `${c.name}: first kept frame after the change differs from the full drawing (${c.over} channels, max ${c.max})`);
  }
});

test('the blurred screen, veiled on its small surface and enlarged bilinearly, matches the cubic enlargement veiled over the frame', async () => {
  const r = await bench.eval(() => {
    const { makeComp, pattern, canvas } = window.T;
    const screen = pattern('screen', 1920, 1080, 'TELA');
    const comp = makeComp({ screen, camera: pattern('camera', 1280, 720, 'CÂMERA') });
    comp.identity.marca = false;
    comp.frame({ id: 'b', bg: { type: 'blur' }, layers: [] }, null);
    const got = comp.ctx.getImageData(0, 0, 1920, 1080).data;
    // The drawing as first written: 64x36, blur(3px) into 256x144, cubic enlargement, veil over the frame.
    const small = canvas(64, 36);
    small.getContext('2d').drawImage(screen.frame, 0, 0, 64, 36);
    const mid = canvas(256, 144);
    const m = mid.getContext('2d');
    m.filter = 'blur(3px)';
    m.drawImage(small, -8, -8, 272, 160);
    const out = canvas(1920, 1080);
    const g = out.getContext('2d', { alpha: false });
    g.imageSmoothingQuality = 'high';
    g.drawImage(mid, 0, 0, 1920, 1080);
    g.fillStyle = 'rgba(8,9,13,0.45)';
    g.fillRect(0, 0, 1920, 1080);
    const want = g.getImageData(0, 0, 1920, 1080).data;
    let max = 0;
    // The outermost pixels of the first surface are left out: there the old drawing showed
    // whatever the surface held from before.
    for (let y = 8; y < 1072; y++) {
      for (let x = 8; x < 1912; x++) {
        const i = (y * 1920 + x) * 4;
        for (let c = 0; c < 3; c++) max = Math.max(max, Math.abs(got[i + c] - want[i + c]));
      }
    }
    return { max };
  });
  assert.ok(r.max <= 2, `largest difference ${r.max}`);
});

test('scheduled thumbnails are drawn by the coming output frames, two per frame, the newest request winning', async () => {
  const r = await bench.eval(() => {
    const { makeComp, px, solid, canvas, plain } = window.T;
    const comp = makeComp({ screen: solid('screen', 64, 64, '#00ff00'), camera: solid('camera', 64, 64, '#ff0000') });
    comp.identity.marca = false;
    const thumbs = [0, 1, 2].map(() => canvas(300, 168));
    thumbs.forEach((t, i) => comp.scheduleThumbnail(t.getContext('2d'), 300, 168, plain(['#ff0000', '#00ff00', '#0000ff'][i])));
    // A newer request for the first thumbnail replaces the waiting one.
    comp.scheduleThumbnail(thumbs[0].getContext('2d'), 300, 168, plain('#ffffff'));
    const seen = () => thumbs.map((t) => px(t, 150, 84));
    const before = seen();
    comp.frame(plain('#000000'), null, 0);
    const first = seen();
    comp.frame(plain('#000000'), null, 10);
    const second = seen();
    comp.frame(plain('#000000'), null, 20);
    return { before, first, second, left: comp.thumbnailQueue.size };
  });
  const blank = [0, 0, 0, 0];
  assert.deepEqual(r.before, [blank, blank, blank]);
  assert.deepEqual(r.first, [[255, 255, 255, 255], [0, 255, 0, 255], blank]);
  assert.deepEqual(r.second[2], [0, 0, 255, 255]);
  assert.equal(r.left, 0);
});

test('a turned screen drawn straight from its picture matches the screen drawn flat and then turned', async () => {
  const r = await bench.eval(() => {
    const { makeComp, pattern, LAYOUTS, cloneLayout } = window.T;
    const comp = makeComp({ screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CAM') });
    const layout = (id) => cloneLayout(LAYOUTS.find((l) => l.id === id));
    const alone = (layer) => ({ id: 'u', bg: { type: 'solid' }, layers: [layer] });
    const cases = {
      'velko3d (about the vertical axis, contain)': [layout('velko3d'), null],
      'mesa (about the horizontal axis)': [layout('mesa'), null],
      'conversa (turned the other way)': [layout('conversa'), null],
      'cover, narrow, mouse zoom': [alone({ id: 's', src: 'screen', x: 300, y: 100, w: 700, h: 800, radius: 40, rotY: 25, fit: 'cover', border: { w: 4, color: 'accent' } }), 2],
      'contain, tall layer': [alone({ id: 's', src: 'screen', x: 300, y: 100, w: 600, h: 900, radius: 12, rotX: -20, fit: 'contain' }), null],
    };
    const out = {};
    for (const [name, [scene, zoom]] of Object.entries(cases)) {
      comp.zoom.cur = zoom ? { x: 0.3, y: 0.6, l: zoom } : { x: 0.5, y: 0.5, l: 1 };
      const draw = (straight) => {
        const own = comp.turnStraight;
        if (!straight) comp.turnStraight = () => false;
        comp.lastTime = performance.now();
        comp.frame(scene, null, comp.lastTime);
        comp.turnStraight = own;
        return comp.ctx.getImageData(0, 0, 1920, 1080).data;
      };
      const a = draw(true);
      const b = draw(false);
      let sum = 0;
      let far = 0;
      for (let i = 0; i < a.length; i += 4) {
        const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
        sum += d;
        if (d > 40) far++;
      }
      out[name] = { mean: sum / (a.length / 4), far: far / (a.length / 4) };
    }
    return out;
  });
  // Resampled once instead of twice, with a smooth edge instead of the strips' steps: sharp lines and the
  // outline move by a fraction of a pixel, nothing more.
  for (const [name, { mean, far }] of Object.entries(r)) {
    assert.ok(mean < 1.5, `${name}: mean difference ${mean.toFixed(3)}`);
    assert.ok(far < 0.006, `${name}: ${(far * 100).toFixed(3)} % of the pixels far apart`);
  }
});
