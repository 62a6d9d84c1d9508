// Renders every layout at 1920x1080 with test pictures, plus a morph and a flip mid-way, and
// writes them as PNG files for people to look at (the folder is SCREENSHOT_DIR, else build/screenshots).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBench } from './fixture.js';
import { REPO } from '../support/page-server.js';

const OUT = process.env.SCREENSHOT_DIR || path.join(REPO, 'build', 'screenshots');
let bench;
before(async () => {
  bench = await openBench();
  fs.mkdirSync(OUT, { recursive: true });
});
after(async () => {
  await bench?.close();
});

test('every layout and two running transitions are written as 1920x1080 screenshots', async () => {
  const shots = await bench.eval(async () => {
    const { makeComp, pattern, LAYOUTS, cloneLayout, logoReady, canvas, source } = window.T;
    const comp = makeComp({ screen: pattern('screen', 1920, 1080, 'TELA'), camera: pattern('camera', 1280, 720, 'CÂMERA') });
    comp.identity = { ...comp.identity, name: 'Ana Souza', role: 'Design · Vandrel', title: 'Como montar a cena' };
    await logoReady(comp);
    const out = [];
    const grab = (name, c = comp) => {
      const g = c.ctx.getImageData(0, 0, 1920, 1080).data;
      const colours = new Set();
      for (let i = 0; i < g.length; i += 4 * 997) colours.add((g[i] << 16) | (g[i + 1] << 8) | g[i + 2]);
      out.push({ name, png: c.canvas.toDataURL('image/png'), colours: colours.size, w: c.canvas.width, h: c.canvas.height });
    };
    const scenes = LAYOUTS.map(cloneLayout);
    scenes.forEach((scene, i) => {
      comp.frame(scene, null);
      grab(`${String(i + 1).padStart(2, '0')}-${scene.id}`);
    });
    const find = (id) => scenes.find((s) => s.id === id);
    comp.frame(find('bolha'), { from: find('bolha'), to: find('cartao'), type: 'morph', start: 0, dur: 1000 }, 450);
    grab('morph-bolha-cartao');
    comp.frame(find('apresentador'), { from: find('apresentador'), to: find('velko3d'), type: 'flip', start: 0, dur: 1000 }, 380);
    grab('flip-apresentador-velko3d');
    // Without pictures: the placeholders.
    const empty = makeComp({ screen: source('screen', null), camera: source('camera', null) });
    await logoReady(empty);
    empty.frame(find('apresentador'), null);
    grab('sem-fontes-apresentador', empty);
    return out;
  });
  assert.equal(shots.length, 14);
  for (const s of shots) {
    assert.deepEqual([s.w, s.h], [1920, 1080]);
    assert.ok(s.colours > 8, `${s.name} has a real picture (${s.colours} colours sampled)`);
    fs.writeFileSync(path.join(OUT, `${s.name}.png`), Buffer.from(s.png.split(',')[1], 'base64'));
  }
  assert.ok(fs.existsSync(path.join(OUT, '05-velko3d.png')));
});
