// The studio in its real window (the host program with its own browser, not --servir) under Xvfb, as on a
// machine without a graphics card: the scene `tela` must show the captured window with its colours. The
// prova run (--eval) draws the scene through the bridge, VideoSource and the compositor and reads it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hostExecutable } from '../support/host.mjs';
import { startXvfb, openWindow } from './desktop.mjs';

let xvfb;
let janela;

before(async () => {
  xvfb = await startXvfb();
  // Its clock strip keeps the picture changing: the capture delivers changed pictures only.
  janela = await openWindow(xvfb.display, 'Janela na cena', 640, 480, { ticking: true });
});

after(async () => {
  await janela?.close();
  await xvfb?.stop();
});

// Runs the program with --eval in a folder of its own; resolves with its exit code and output.
function provaRun(expression, display) {
  const dir = mkdtempSync(join(tmpdir(), 'vp-janela-'));
  const exe = join(dir, 'vandrel_pradnel');
  cpSync(hostExecutable(), exe);
  const child = spawn(exe, [`--eval=${expression}`], {
    cwd: dir,
    env: { ...process.env, DISPLAY: display, COMPUTERNAME: 'teste', LOCALAPPDATA: join(dir, 'local') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGTERM'), 120000);
  return new Promise((res) =>
    child.once('exit', (code) => {
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
      res({ code, stdout, stderr });
    }),
  );
}

const QUADRANTS = [
  [200, 30, 60],
  [20, 180, 90],
  [40, 60, 220],
  [250, 250, 250],
];

// Runs in the studio page of the real window.
const SCENE = `(async () => {
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const logs = [];
  const info = console.info;
  console.info = (...a) => { logs.push(a.join(' ')); info.apply(console, a); };
  const S = await import('/js/sources.js');
  const { Compositor } = await import('/js/compositor.js');
  const { LAYOUTS } = await import('/js/layouts.js');
  for (let i = 0; i < 100 && !window.velko; i++) await sleep(50);
  const alvo = (await window.velko.listSources('window', false)).find((w) => w.name === 'Janela na cena');
  const buf = await window.velko.tela.iniciar(alvo.id, 1920, 1080, 30, false);
  const screen = new S.VideoSource('screen');
  screen.setNative(buf, alvo.name);
  const out = document.createElement('canvas');
  out.width = 1920;
  out.height = 1080;
  const comp = new Compositor(out, { screen, camera: new S.VideoSource('camera') });
  const scene = LAYOUTS.find((l) => l.id === 'tela');
  const errors = [];
  for (let i = 0; i < 600 && screen.version < 3; i++) {
    try { comp.frame(scene, null); } catch (e) { errors.push(String(e)); }
    await sleep(10);
  }
  comp.frame(scene, null);
  const ctx = out.getContext('2d');
  // The 640x480 picture fits the 1920x1080 scene as 1440x1080, 240 pixels from the left.
  const px = (x, y) => Array.from(ctx.getImageData(240 + x * 2.25, y * 2.25, 1, 1).data.slice(0, 3));
  const r = { version: screen.version, errors: errors.slice(0, 3), logs,
    px: [px(160, 120), px(480, 120), px(160, 360), px(480, 360)], border: px(-100, 240) };
  screen.stop();
  return r;
})()`;

test('in the real window without a graphics card the scene tela shows the captured window', async () => {
  const run = await provaRun(SCENE, xvfb.display);
  assert.equal(run.code, 0, run.stderr);
  const line = run.stdout.split('\n').find((l) => l.startsWith('[prova] '));
  assert.ok(line, `no prova line: ${run.stdout} ${run.stderr}`);
  const r = JSON.parse(line.slice('[prova] '.length));
  assert.equal(typeof r, 'object', `prova: ${line}`);
  assert.deepEqual(r.errors, []);
  assert.ok(r.version >= 3, `frames converted: ${r.version}`);
  r.px.forEach((got, q) =>
    assert.ok(
      got.every((v, i) => Math.abs(v - QUADRANTS[q][i]) <= 3),
      `quadrant ${q}: got ${JSON.stringify(got)}, want ${JSON.stringify(QUADRANTS[q])} ±3`,
    ),
  );
  assert.deepEqual(r.border, [0, 0, 0]);
  // Without a graphics card the window has no WebGL at all (the browser's software one stays off, and with
  // it the warning bar about its flag); the page says once which path the screen's frames take.
  const paths = r.logs.filter((l) => l.startsWith('[fontes]'));
  assert.equal(paths.length, 1, JSON.stringify(r.logs));
  assert.equal(paths[0], '[fontes] quadros da tela: NV12 convertido na página, só as linhas que mudaram (sem WebGL)');
});
