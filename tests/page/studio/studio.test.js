// The studio as a person meets it: the real host (--servir) serving the page to Chromium with its fake
// camera, windows to capture on an Xvfb of the test's own. VP_MODO=janela runs the same behaviours in a real
// browser window on that Xvfb (no graphics card, so no WebGL), the default runs headless.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb, openWindow } from '../tela/desktop.mjs';

const MODO = process.env.VP_MODO === 'janela' ? 'janela' : 'headless';
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const SHOTS = process.env.VP_SHOTS || join(ROOT, 'build/screenshots/studio');
const SETTINGS = 'dados/teste/settings.json';
const FAKE_MEDIA = [
  '--use-fake-device-for-media-stream=device-count=2',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

let xvfb;
const running = [];

// Every test ends with its browser and host closed, passed or not.
function test(name, fn) {
  nodeTest(name, async (t) => {
    try {
      await fn(t);
    } finally {
      for (const r of running.splice(0).reverse()) await r().catch(() => {});
    }
  });
}

before(async () => {
  xvfb = await startXvfb();
});

after(async () => {
  for (const r of running.reverse()) await r().catch(() => {});
  await xvfb?.stop();
});

// A host and the studio page in this run's mode; `meeting` serves a stand-in meeting module in place of the
// one not built yet, `hotkeys` lets the test send the host's hotkey events over the page's channel.
async function studio({ files = {}, host = null, meeting = false, hotkeys = false, init = null } = {}) {
  const h = host ?? (await startHost({ env: { DISPLAY: xvfb.display }, files }));
  const sent = [];
  const opened = await openPage(h, {
    headless: MODO === 'headless',
    launchArgs: FAKE_MEDIA,
    env: { DISPLAY: xvfb.display },
    prepare: async (context) => {
      // The channel opens before the page's first script: its frames are watched from the page's creation.
      context.on('page', (p) =>
        p.on('websocket', (ws) =>
          ws.on('framesent', (f) => {
            if (typeof f.payload === 'string' && f.payload.includes('"cmd":"settings_set"')) {
              sent.push({ at: Date.now(), args: JSON.parse(f.payload).args });
            }
          }),
        ),
      );
      if (init) await context.addInitScript(init);
      if (meeting) {
        await context.route('**/js/reuniao.js', (route) =>
          route.fulfill({ contentType: 'text/javascript', body: STAND_IN_MEETING }),
        );
      }
      // The host's global hotkeys are another module: their events are handed to the handler the page
      // registers with the bridge.
      if (hotkeys) {
        await context.addInitScript(() => {
          let bridge;
          Object.defineProperty(window, 'velko', {
            configurable: true,
            get: () => bridge,
            set(v) {
              const listen = v.onHotkey;
              window.__atalhos = [];
              v.onHotkey = (fn) => {
                window.__atalhos.push(fn);
                return listen(fn);
              };
              bridge = v;
            },
          });
        });
      }
    },
  });
  // Browsers drawing the studio at full rate starve each other on a busy machine: one at a time.
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await opened.close();
    if (!host) await h.stop();
  };
  running.push(close);
  const { page } = opened;
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 20000 });
  return {
    host: h,
    page,
    errors,
    settingsWrites: sent,
    hotkey: (payload) => page.evaluate((p) => window.__atalhos.forEach((fn) => fn(p)), payload),
    close,
  };
}

const STAND_IN_MEETING = `
export function iniciarReuniao(o) {
  const r = { ativa: false, falandoNaSala: false, redesenhos: 0, redesenhar() { r.redesenhos++; } };
  window.__reuniaoTeste = { r, o };
  setTimeout(() => o.aoMudarConta(true), 0);
  return r;
}`;

const state = (page) =>
  page.evaluate(() => {
    const v = window.__velko;
    const index = (s) => (s ? v.scenes.indexOf(s) : -1);
    return {
      active: v.active.id,
      name: v.active.name,
      transition: v.transition && {
        from: index(v.transition.from),
        to: index(v.transition.to),
        type: v.transition.type,
        dur: v.transition.dur,
      },
      ui: { ...v.store.ui, identity: { ...v.store.ui.identity } },
      marked: [...document.querySelectorAll('#scenes .scene')].findIndex((b) => b.classList.contains('on')),
    };
  });

const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function settle(page) {
  await page.waitForFunction(() => window.__velko.transition === null, null, { timeout: 10000 });
}

// The output canvas redrawn at full rate keeps a software compositor from ever settling a screenshot, so
// drawing pauses for the moment of the picture (the canvas keeps its last frame).
async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.evaluate(() => {
    const c = window.__velko.comp;
    c.frameAgain = c.frame;
    c.frame = () => {};
  });
  try {
    await page.screenshot({ path: join(SHOTS, `${name}-${MODO}.png`) });
  } finally {
    await page.evaluate(() => {
      const c = window.__velko.comp;
      c.frame = c.frameAgain;
    });
  }
}

test('first start with empty settings: "Foco na tela" on air, morph at 550 ms, example identity', async () => {
  const s = await studio();
  const r = await state(s.page);
  assert.equal(r.active, 'cartao');
  assert.equal(r.name, 'Foco na tela');
  assert.equal(r.marked, 2);
  assert.equal(r.ui.transition, 'morph');
  assert.equal(r.ui.trDur, 550);
  assert.deepEqual(
    { name: r.ui.identity.name, role: r.ui.identity.role, marca: r.ui.identity.marca },
    { name: 'Seu nome', role: 'Vandrel', marca: true },
  );
  const ui = await s.page.evaluate(() => ({
    strip: [...document.querySelectorAll('#scenes .scene')].map((b) => ({
      name: b.querySelector('span').textContent,
      hint: b.title,
      canvas: [b.querySelector('canvas').width, b.querySelector('canvas').height],
    })),
    transitions: [...document.querySelectorAll('#trTypes button')].map((b) => (b.classList.contains('on') ? `[${b.textContent}]` : b.textContent)),
    looks: [...document.querySelectorAll('#looks button')].map((b) => (b.classList.contains('on') ? `[${b.textContent}]` : b.textContent)),
    trDurLabel: document.getElementById('trDurLabel').textContent,
    bg: [...document.getElementById('bgOverride').options].map((o) => o.textContent),
    hideCapture: document.getElementById('hideCapture').checked,
    sysAudio: document.getElementById('sysAudio').checked,
    fields: ['idName', 'idRole', 'idMarca'].map((id) => {
      const e = document.getElementById(id);
      return e.type === 'checkbox' ? e.checked : e.value;
    }),
    canvas: [document.getElementById('out').width, document.getElementById('out').height],
  }));
  assert.equal(ui.strip.length, 11);
  assert.deepEqual(ui.strip[0], { name: 'Tela cheia Ctrl Alt 1', hint: 'Só a tela, sem moldura', canvas: [300, 168] });
  assert.equal(ui.strip[8].name, 'Câmera cheia Ctrl Alt 9');
  assert.equal(ui.strip[9].name, 'Abertura');
  assert.equal(ui.strip[10].name, 'Já volto');
  assert.deepEqual(ui.transitions, ['[Morph]', 'Dissolver', 'Deslizar', 'Zoom', 'Cortina', 'Íris', 'Giro 3D', 'Corte']);
  assert.deepEqual(ui.looks, ['[Natural]', 'Vívido', 'Quente', 'Frio', 'Cinema', 'P&B', 'Clarear']);
  assert.equal(ui.trDurLabel, '550 ms');
  assert.deepEqual(ui.bg, ['Do layout', 'Aurora', 'Noite', 'Pôr do sol', 'Grade', 'Tela desfocada', 'Preto']);
  assert.equal(ui.hideCapture, true);
  assert.equal(ui.sysAudio, false);
  assert.deepEqual(ui.fields, ['Seu nome', 'Vandrel', true]);
  assert.deepEqual(ui.canvas, [1920, 1080]);
  // The statistics line appears once a second with its exact shape.
  await s.page.waitForFunction(() => document.getElementById('stats').textContent !== '—', null, { timeout: 5000 });
  const stats = await s.page.evaluate(() => document.getElementById('stats').textContent);
  assert.match(stats, /^1920×1080 · \d+ fps · render \d+\.\d ms$/);
  // Thumbnails are drawn while the scene menu shows.
  await s.page.click('[data-ir="reuniao"]');
  await s.page.click('#rnCenaAntes');
  const thumbsDrawn = await s.page.evaluate(() => {
    const c = document.querySelector('#scenes .scene canvas');
    const px = c.getContext('2d').getImageData(150, 84, 1, 1).data;
    return px[0] + px[1] + px[2] > 0;
  });
  assert.ok(thumbsDrawn, 'the thumbnails are drawn');
  assert.deepEqual(s.errors, []);
});

test('a stored identity is brought up to date; the last real camera is reopened after a restart, never the phone', async () => {
  const settings = {
    ui: {
      scene: 40,
      transition: 'fade',
      identity: { name: 'Ana', role: 'Seu cargo', accent: '#ffb23f', accent2: '#24c3b2', title: 'Aula' },
    },
  };
  const s = await studio({ files: { [SETTINGS]: JSON.stringify(settings) } });
  const r = await state(s.page);
  assert.equal(r.active, 'pausa', 'a scene number past the end puts the last scene on air');
  assert.deepEqual(r.ui.identity, {
    name: 'Ana', role: 'Vandrel', title: 'Aula', accent: '#155DFC', accent2: '#0F4FDB', marca: true,
  });
  const fields = await s.page.evaluate(() => ['idName', 'idRole', 'idTitle', 'idAccent'].map((id) => document.getElementById(id).value));
  assert.deepEqual(fields, ['Ana', 'Vandrel', 'Aula', '#155dfc']);
  await s.page.click('[data-ir="reuniao"]');

  // Two fake cameras, listed with their labels; the second one is chosen.
  const cams = await s.page.evaluate(() => [...document.getElementById('camSelect').options].map((o) => [o.value, o.textContent]));
  assert.equal(cams.length, 3);
  assert.deepEqual(cams[0], ['', 'Sem câmera']);
  const second = cams[2][0];
  await s.page.selectOption('#camSelect', second);
  await s.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
  // The phone entry opens its dialog and stores nothing.
  await s.page.evaluate(() => {
    const o = new Option('Celular (Wi-Fi)', 'celular');
    document.getElementById('camSelect').append(o);
  });
  await s.page.selectOption('#camSelect', 'celular');
  await sleep(900);
  const stored = JSON.parse(readFileSync(join(s.host.dir, SETTINGS), 'utf8'));
  assert.equal(stored.ui.camId, second);
  // The page started again: the same camera comes back by its id.
  await s.page.reload();
  await s.page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 20000 });
  await s.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 }).catch(async (e) => {
    const seen = await s.page.evaluate(() => ({
      select: document.getElementById('camSelect').value,
      options: [...document.getElementById('camSelect').options].map((o) => o.value.slice(0, 8)),
      toast: document.getElementById('toast').textContent,
      label: window.__velko.sources.camera.label,
      stream: window.__velko.sources.camera.stream?.getVideoTracks()[0]?.readyState ?? null,
    }));
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  assert.equal(await s.page.evaluate(() => document.getElementById('camSelect').value), second);
  const saved = readFileSync(join(s.host.dir, SETTINGS), 'utf8');
  await s.close();

  // A new host over the same settings file serves another origin, where the engine salts the ids anew: the
  // same camera comes back by its name.
  const again = await studio({ files: { [SETTINGS]: saved } });
  await again.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
  const reopened = await again.page.evaluate(() => ({
    value: document.getElementById('camSelect').value,
    label: window.__velko.sources.camera.label,
  }));
  const cams2 = await again.page.evaluate(() => [...document.getElementById('camSelect').options].map((o) => [o.value, o.textContent]));
  assert.equal(reopened.value, cams2[2][0]);
  assert.equal(reopened.label, cams[2][1]);
  assert.deepEqual([...s.errors, ...again.errors], []);
});

test('a stored camera still held by the engine at start is opened on a later try, without an error toast', async () => {
  const settings = { ui: { camId: 'gone-after-restart', camLabel: 'fake_device_1' } };
  // The engine answers busy twice for the stored device, as while a reloaded document's capture is released.
  const busyTwice = () => {
    const media = navigator.mediaDevices;
    const open = media.getUserMedia.bind(media);
    let refusals = 2;
    window.__recusas = 0;
    media.getUserMedia = (c) => {
      if (c?.video?.deviceId?.exact && refusals > 0) {
        refusals--;
        window.__recusas++;
        return Promise.reject(new DOMException('Could not start video source', 'NotReadableError'));
      }
      return open(c);
    };
  };
  const s = await studio({ files: { [SETTINGS]: JSON.stringify(settings) }, init: busyTwice });
  const r = await s.page.evaluate(() => ({
    refused: window.__recusas,
    width: window.__velko.sources.camera.width,
    label: window.__velko.sources.camera.label,
    toast: document.getElementById('toast').textContent,
  }));
  assert.equal(r.refused, 2);
  assert.equal(r.label, 'fake_device_1');
  assert.doesNotMatch(r.toast, /Câmera indisponível/);
  await s.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
  assert.deepEqual(s.errors, []);
});

test('a stored camera that opens live but gives no picture at start is opened again', async () => {
  const settings = { ui: { camId: 'gone-after-restart', camLabel: 'fake_device_1' } };
  // The first open of the stored device answers with a live track that never carries a frame, as the engine
  // did after a reload while the previous document's capture was still being released.
  const silentOnce = () => {
    const media = navigator.mediaDevices;
    const open = media.getUserMedia.bind(media);
    window.__mudas = 0;
    media.getUserMedia = (c) => {
      if (c?.video?.deviceId?.exact && window.__mudas === 0) {
        window.__mudas++;
        window.__muda = new MediaStreamTrackGenerator({ kind: 'video' });
        return Promise.resolve(new MediaStream([window.__muda]));
      }
      return open(c);
    };
  };
  const s = await studio({ files: { [SETTINGS]: JSON.stringify(settings) }, init: silentOnce });
  assert.equal(await s.page.evaluate(() => window.__mudas), 1);
  await s.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
  const r = await s.page.evaluate(() => ({
    silentStopped: window.__muda.readyState,
    label: window.__velko.sources.camera.label,
    toast: document.getElementById('toast').textContent,
  }));
  assert.equal(r.silentStopped, 'ended');
  assert.equal(r.label, 'fake_device_1');
  assert.doesNotMatch(r.toast, /Câmera indisponível/);
  assert.deepEqual(s.errors, []);
});

test('a stored camera whose frames never reach the track processor is shown through a video element', async () => {
  const settings = { ui: { camId: 'gone-after-restart', camLabel: 'fake_device_1' } };
  // As the engine did in a real window after a reload: the track plays in a video element, but the
  // processor made for it never yields a frame.
  const deafProcessor = () => {
    const Real = window.MediaStreamTrackProcessor;
    window.__abertas = 0;
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = (c) => {
      if (c?.video?.deviceId?.exact) window.__abertas++;
      return open(c);
    };
    let first = true;
    window.MediaStreamTrackProcessor = function (init) {
      if (!first) return new Real(init);
      first = false;
      return { readable: new ReadableStream({}) };
    };
  };
  const s = await studio({ files: { [SETTINGS]: JSON.stringify(settings) }, init: deafProcessor });
  await s.page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
  const r = await s.page.evaluate(() => ({
    video: window.__velko.sources.camera.video !== null,
    opens: window.__abertas,
    label: window.__velko.sources.camera.label,
    toast: document.getElementById('toast').textContent,
  }));
  assert.deepEqual(r, { video: true, opens: 1, label: 'fake_device_1', toast: r.toast });
  assert.doesNotMatch(r.toast, /Câmera indisponível/);
  assert.deepEqual(s.errors, []);
});

test('scenes are picked by button, page key and hotkey with the stored kind and duration', async () => {
  const s = await studio({ hotkeys: true });
  const { page } = s;
  await page.click('[data-ir="reuniao"]');
  // Button: through the scene menu of the before phase.
  await page.click('#rnCenaAntes');
  assert.equal(await shown(page, 'rnCenas'), true);
  await page.click('#scenes .scene:nth-child(1)');
  let r = await state(page);
  assert.deepEqual(r.transition, { from: 2, to: 0, type: 'morph', dur: 550 });
  assert.equal(r.marked, 0, 'the target is marked at once');
  await settle(page);
  assert.equal((await state(page)).active, 'tela');
  await sleep(200);
  assert.equal(await shown(page, 'rnCenas'), false, 'a pick in the strip closes the menu');

  // The stored kind and duration: Dissolver, 1500 ms.
  await page.evaluate(() => {
    document.querySelector('#trTypes button:nth-child(2)').click();
    const d = document.getElementById('trDur');
    d.value = '1500';
    d.dispatchEvent(new Event('input'));
  });
  assert.equal(await page.textContent('#trDurLabel'), '1500 ms');

  // Page key 5 on the meeting screen; not inside an input; not on another screen.
  await page.keyboard.press('5');
  r = await state(page);
  assert.deepEqual(r.transition, { from: 0, to: 4, type: 'fade', dur: 1500 });
  await settle(page);
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.id = 'campoDeProva';
    document.getElementById('telaReuniao').append(i);
  });
  await page.focus('#campoDeProva');
  await page.keyboard.press('2');
  assert.equal((await state(page)).transition, null, 'a key typed into a field is text');
  await page.click('[data-ir="ajustes"]');
  await page.keyboard.press('2');
  assert.equal((await state(page)).transition, null, 'keys pick scenes only on the meeting screen');

  // Hotkey from the host, whatever the screen.
  await s.hotkey({ action: 'scene', arg: 8 });
  r = await state(page);
  assert.deepEqual(r.transition, { from: 4, to: 8, type: 'fade', dur: 1500 });
  // Picking the target again does nothing, also mid-transition.
  const same = await page.evaluate(() => {
    const before = window.__velko.transition;
    window.__velko.goTo(8);
    return window.__velko.transition === before;
  });
  assert.ok(same);
  // A third pick mid-transition restarts from the second scene's picture.
  await settle(page);
  await page.evaluate(() => window.__velko.goTo(0));
  await sleep(300);
  await page.evaluate(() => window.__velko.goTo(1));
  r = await state(page);
  assert.deepEqual(r.transition, { from: 0, to: 1, type: 'fade', dur: 1500 });
  // A cut lasts one millisecond whatever the duration says.
  await settle(page);
  await page.evaluate(() => document.querySelector('#trTypes button:nth-child(8)').click());
  assert.equal(await page.evaluate(() => window.__velko.goTo(9) && window.__velko.transition.dur), 1);
  // Zoom and highlight hotkeys flip the tutorial aids and their switches.
  await s.hotkey({ action: 'zoom', arg: 0 });
  await s.hotkey({ action: 'highlight', arg: 0 });
  await page.waitForFunction(() => window.__velko.comp.highlight === true);
  const aids = await page.evaluate(() => [window.__velko.comp.zoom.on, document.getElementById('zoomOn').checked, document.getElementById('highlightOn').checked]);
  assert.deepEqual(aids, [true, true, true]);
  assert.deepEqual(s.errors, []);
});

test('the UI state reaches settings.json once, about 400 ms after a burst of changes', async () => {
  const s = await studio();
  const { page } = s;
  await sleep(800);
  s.settingsWrites.length = 0;
  const t0 = Date.now();
  await page.evaluate(async () => {
    const d = document.getElementById('trDur');
    for (const v of [600, 700, 800, 900, 1000]) {
      d.value = String(v);
      d.dispatchEvent(new Event('input'));
      await new Promise((r) => setTimeout(r, 100));
    }
    const name = document.getElementById('idName');
    name.value = 'Bia';
    name.dispatchEvent(new Event('input'));
    window.__ultimaMudanca = Date.now();
  });
  const last = await page.evaluate(() => window.__ultimaMudanca);
  await sleep(1500);
  assert.equal(s.settingsWrites.length, 1, `writes: ${s.settingsWrites.length}`);
  const [w] = s.settingsWrites;
  const after = w.at - last;
  assert.ok(after >= 350 && after < 900, `written ${after} ms after the last change`);
  assert.ok(w.at - t0 > 800, 'nothing was written during the burst');
  assert.equal(w.args.patch.ui.trDur, 1000);
  assert.equal(w.args.patch.ui.identity.name, 'Bia');
  const file = JSON.parse(readFileSync(join(s.host.dir, SETTINGS), 'utf8'));
  assert.equal(file.ui.trDur, 1000);
  assert.equal(file.ui.identity.name, 'Bia');
  assert.deepEqual(s.errors, []);
});

test('a chosen window shows in the scene; its end falls back to "Câmera cheia"; releasing on camera changes nothing', async () => {
  const s = await studio();
  const { page } = s;
  await page.click('[data-ir="reuniao"]');
  const janela = await openWindow(xvfb.display, 'Janela de prova', 640, 480);
  try {
    await page.click('#pickScreen');
    assert.equal(await page.evaluate(() => document.getElementById('picker').open), true);
    await page.waitForSelector('#pickerGrid button:has-text("Tela 1 (principal) · 1920×1080")');
    const screenThumb = await page.evaluate(() => document.querySelector('#pickerGrid .miniatura').style.backgroundImage);
    assert.match(screenThumb, /^url\("data:image\/jpeg;base64,/);
    await page.click('.picker-abas [data-kind="window"]');
    const tile = '#pickerGrid button:has-text("Janela de prova")';
    await page.waitForSelector(tile);
    await page.waitForFunction(
      (sel) => {
        const b = [...document.querySelectorAll('#pickerGrid button')].find((x) => x.textContent === 'Janela de prova');
        return b && b.querySelector('.miniatura').style.backgroundImage.startsWith('url("data:image/jpeg');
      },
      tile,
      { timeout: 10000 },
    );
    await shot(page, 'seletor');
    await page.click(tile);
    assert.equal(await page.evaluate(() => document.getElementById('picker').open), false);
    await page.waitForFunction(() => window.__velko.sources.screen.native !== null);
    const using = await page.evaluate(() => ({
      info: window.__velko.screenInfo?.name,
      button: document.getElementById('screenName').textContent,
      thumb: !document.getElementById('screenThumb').hidden,
      stop: !document.getElementById('stopScreen').hidden,
      stored: window.__velko.store.ui.screenId,
    }));
    assert.deepEqual(
      { ...using, stored: using.stored.startsWith('window:') },
      { info: 'Janela de prova', button: 'Janela de prova', thumb: true, stop: true, stored: true },
    );
    // The window's top-left quadrant (200, 30, 60) shows inside the card of "Foco na tela".
    const webgl = await page.evaluate(() => Boolean(new OffscreenCanvas(1, 1).getContext('webgl2')));
    if (webgl) {
      await page.waitForFunction(
        () => {
          const probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
          probe.drawImage(document.getElementById('out'), 636, 297, 1, 1, 0, 0, 1, 1);
          const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
          return Math.abs(r - 200) < 12 && Math.abs(g - 30) < 12 && Math.abs(b - 60) < 12;
        },
        null,
        { timeout: 10000 },
      );
    }
    await page.selectOption('#camSelect', { index: 1 });
    await page.waitForFunction(() => window.__velko.sources.camera.width > 0, null, { timeout: 10000 });
    await sleep(600);
    await shot(page, 'estudio');

    // Scene "Tela + bolha" on air, then the window closes: the host's end event releases the screen. The
    // camera is switched off first: on a busy machine the event waits behind the screen frames still on their
    // way to a page that is drawing both pictures, for many seconds.
    await page.selectOption('#camSelect', '');
    await page.evaluate(() => window.__velko.goTo(1));
    await settle(page);
    await janela.close();
    await page.waitForFunction(() => window.__velko.screenInfo === null, null, { timeout: 60000 });
    let r = await state(page);
    assert.equal(r.transition?.to ?? -1, 8, 'falls back to "Câmera cheia"');
    const after = await page.evaluate(() => ({
      button: document.getElementById('screenName').textContent,
      stop: !document.getElementById('stopScreen').hidden,
      thumb: !document.getElementById('screenThumb').hidden,
      toast: [document.getElementById('toast').textContent, document.getElementById('toast').className],
      stored: window.__velko.store.ui.screenId,
    }));
    assert.deepEqual(after, {
      button: 'A captura parou: a janela foi fechada',
      stop: false,
      thumb: false,
      toast: ['A captura parou: a janela foi fechada', 'toast err'],
      stored: '',
    });
    await settle(page);
  } finally {
    await janela.close();
  }

  // On "Câmera cheia" releasing the screen changes no scene.
  const outra = await openWindow(xvfb.display, 'Outra janela', 320, 240);
  try {
    const entry = await page.evaluate(async () =>
      (await window.velko.listSources('window', false)).find((w) => w.name === 'Outra janela'),
    );
    assert.equal(await page.evaluate((e) => window.__velko.useScreen(e), entry), true);
    assert.equal((await state(page)).active, 'camera');
    await page.click('#stopScreen');
    const r = await state(page);
    assert.equal(r.active, 'camera');
    assert.equal(r.transition, null);
    assert.equal(await page.textContent('#screenName'), 'Escolher tela ou janela…');
  } finally {
    await outra.close();
  }

  // A source the host refuses: the error toast, and the screen state stays as it was.
  const refused = await page.evaluate(async () => {
    const ok = await window.__velko.useScreen({ id: 'screen:abc', name: 'Nada', bounds: null, thumb: '' });
    const t = document.getElementById('toast');
    return { ok, toast: [t.textContent, t.className], button: document.getElementById('screenName').textContent };
  });
  assert.deepEqual(refused, {
    ok: false,
    toast: ['Não consegui capturar "Nada": fonte inválida', 'toast err'],
    button: 'Escolher tela ou janela…',
  });
  assert.deepEqual(s.errors, []);
});

test('a captured full-size window comes at the size the scene draws it, and back at full size for "Tela cheia"', async () => {
  const s = await studio();
  const { page } = s;
  const janela = await openWindow(xvfb.display, 'Janela grande', 1920, 1080);
  try {
    const entry = (await page.evaluate(() => window.velko.listSources('window', false))).find((w) => w.name === 'Janela grande');
    assert.ok(entry, 'the window is listed');
    assert.equal(await page.evaluate((e) => window.__velko.useScreen(e), entry), true);
    const size = () => page.evaluate(() => window.__velko.sources.screen.rawSize);
    const sizeBecomes = (want) =>
      page.waitForFunction((w) => window.__velko.sources.screen.rawSize.join('x') === w, want.join('x'), { timeout: 15000 })
        .catch(async (e) => {
          throw new Error(`${e.message}: ${JSON.stringify(await size())}`);
        });
    const go = (id) => page.evaluate((i) => window.__velko.goTo(window.__velko.scenes.findIndex((c) => c.id === i)), id);
    // "Foco na tela" draws the screen in a 1728×972 card; "Tela cheia" over the whole 1920×1080 output.
    await go('cartao');
    await sizeBecomes([1728, 972]);
    await go('tela');
    await sizeBecomes([1920, 1080]);
    assert.deepEqual(s.errors, []);
  } finally {
    await janela.close();
  }
});

test('the picker shows "Nada encontrado." for an empty list and keeps earlier window pictures', async () => {
  const s = await studio();
  const { page } = s;
  await page.click('[data-ir="reuniao"]');
  // Headless, no window is on the test's display yet; in a window the browser itself is one.
  if (MODO === 'headless') {
    await page.click('#pickScreen');
    await page.click('.picker-abas [data-kind="window"]');
    await page.waitForSelector('#pickerGrid p:has-text("Nada encontrado.")');
    await page.click('#pickerClose');
  }
  const janela = await openWindow(xvfb.display, 'Com foto', 320, 240);
  try {
    await page.click('#pickScreen');
    await page.click('.picker-abas [data-kind="window"]');
    const withPicture = () =>
      page.evaluate(() => {
        const b = [...document.querySelectorAll('#pickerGrid button')].find((x) => x.textContent === 'Com foto');
        return b ? b.querySelector('.miniatura').style.backgroundImage.slice(0, 26) : null;
      });
    await page.waitForFunction(
      () => [...document.querySelectorAll('#pickerGrid .miniatura')].some((m) => m.style.backgroundImage),
      null,
      { timeout: 10000 },
    );
    assert.equal(await withPicture(), 'url("data:image/jpeg;base6');
    await page.click('#pickerClose');
    // Reopened: the cached list shows at once, with the picture, before any new answer.
    await page.click('#pickScreen');
    assert.equal(await withPicture(), 'url("data:image/jpeg;base6');
    await page.click('#pickerClose');
  } finally {
    await janela.close();
  }
  assert.deepEqual(s.errors, []);
});

test('navigation: login screen without an account, the studio, Ajustes moving the devices and the preview', async () => {
  const s = await studio();
  const { page } = s;
  const where = () =>
    page.evaluate(() => ({
      screens: ['telaEntrar', 'telaTarefas', 'telaEquipe', 'telaReuniao', 'telaAjustes'].filter(
        (id) => !document.getElementById(id).hidden,
      ),
      marked: [...document.querySelectorAll('.lateral [data-ir].on')].map((b) => b.dataset.ir),
      login: document.getElementById('mtLogin').closest('section').id,
      cam: document.getElementById('camSelect').parentElement.parentElement.className,
      mic: document.getElementById('micSelect').parentElement.parentElement.className,
      preview: document.getElementById('avPrevia').srcObject?.getVideoTracks()[0]?.readyState ?? null,
      previewId: document.getElementById('avPrevia').srcObject?.getVideoTracks()[0]?.id ?? null,
    }));
  let w = await where();
  assert.deepEqual(w.screens, ['telaEntrar']);
  assert.deepEqual(w.marked, ['meudia']);
  assert.equal(w.login, 'telaEntrar');
  assert.equal(await page.textContent('#contaNome'), 'Sem conta conectada');
  for (const target of ['todas', 'equipe', 'soltas']) {
    await page.click(`[data-ir="${target}"]`);
    w = await where();
    assert.deepEqual([w.screens, w.marked], [['telaEntrar'], [target]]);
  }
  await page.click('[data-ir="reuniao"]');
  w = await where();
  assert.deepEqual(w.screens, ['telaReuniao']);
  assert.equal(w.login, 'telaReuniao');
  assert.equal(w.cam, 'slot-cam');
  assert.equal(await page.getAttribute('#telaReuniao', 'data-fase'), 'antes');
  assert.ok(await page.isVisible('#out'));
  assert.ok(await page.isVisible('#pickScreen'));
  assert.ok(await page.isVisible('#camSelect'));
  assert.equal(await page.isVisible('#rnMic'), false, 'the control bar belongs to the during phase');

  await page.click('[data-ir="ajustes"]');
  w = await where();
  assert.deepEqual(w.screens, ['telaAjustes']);
  assert.equal(w.preview, null);
  await page.click('#ajAbas [data-aba="av"]');
  w = await where();
  assert.deepEqual([w.cam, w.mic, w.preview], ['slot-cam-aj', 'slot-mic-aj', 'live']);
  const firstPreview = w.previewId;
  await page.click('#avNav [data-sec="imagem"]');
  assert.equal(await shown(page, 'idName'), true);
  await page.waitForFunction(() => document.getElementById('avPrevia').readyState >= 2, null, { timeout: 5000 });
  await shot(page, 'ajustes');
  await page.click('#ajAbas [data-aba="conta"]');
  w = await where();
  assert.deepEqual([w.cam, w.mic, w.preview], ['slot-cam', 'slot-mic', null]);
  const stopped = await page.evaluate(() => window.__velko.casca.previa);
  assert.equal(stopped, null);
  await page.click('#ajAbas [data-aba="av"]');
  w = await where();
  assert.equal(w.preview, 'live');
  assert.notEqual(w.previewId, firstPreview, 'returning starts a new track');
  await page.click('[data-ir="meudia"]');
  w = await where();
  assert.deepEqual([w.screens, w.preview, w.cam], [['telaEntrar'], null, 'slot-cam']);

  // The "Ajustar…" link opens Ajustes › Áudio e vídeo › Câmera.
  await page.click('[data-ir="reuniao"]');
  await page.click('#rnAjustar');
  w = await where();
  assert.deepEqual([w.screens, w.cam], [['telaAjustes'], 'slot-cam-aj']);
  assert.equal(await shown(page, 'camMirror'), true);
  assert.deepEqual(s.errors, []);
});

test('with a meeting module: first screen from its account report, phases, corner window and its drag', async () => {
  const s = await studio({ meeting: true });
  const { page } = s;
  assert.equal(await page.evaluate(() => Boolean(window.__reuniaoTeste)), true, 'the meeting module is plugged in');
  await page.waitForFunction(() => !document.getElementById('telaEntrar').hidden);
  // In a room, on another screen: the corner window.
  await page.click('[data-ir="reuniao"]');
  await page.evaluate(() => {
    const { r, o } = window.__reuniaoTeste;
    r.ativa = true;
    r.falandoNaSala = true;
    o.aoMudarSala();
  });
  assert.equal(await page.getAttribute('#telaReuniao', 'data-fase'), 'durante');
  assert.equal(await shown(page, 'pontoSala'), true);
  assert.equal(await page.textContent('#rnTitulo'), 'Reunião');
  assert.equal(await shown(page, 'mini'), false);
  assert.ok(await page.isVisible('#rnMic'));
  await page.click('[data-ir="meudia"]');
  assert.equal(await shown(page, 'mini'), true);
  assert.equal(await shown(page, 'miniMic'), true);

  const box = await page.locator('#miniTela').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  // 4 pixels and back: a click, which opens the meeting screen.
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 4, y, { steps: 2 });
  await page.mouse.up();
  assert.equal(await shown(page, 'telaReuniao'), true);
  assert.equal(await shown(page, 'mini'), false);
  // "Minimizar" returns to the last other screen; a real drag moves the window within its margins.
  await page.evaluate(() => document.getElementById('rnMinimizar').click());
  assert.equal(await shown(page, 'telaEntrar'), true);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x - 3000, y - 3000, { steps: 4 });
  await page.mouse.up();
  const moved = await page.evaluate(() => {
    const r = document.getElementById('mini').getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), !document.getElementById('telaEntrar').hidden];
  });
  assert.deepEqual(moved, [8, 8, true]);
  // Back on the meeting screen the bar reads the real controls.
  await page.evaluate(() => document.getElementById('miniVoltar').click());
  const bar = await page.evaluate(() =>
    ['rnMicTxt', 'rnCam', 'rnTela', 'rnCena', 'rnSair'].map((id) => document.getElementById(id).textContent),
  );
  assert.deepEqual(bar, ['Microfone ligado', 'Câmera desligada', 'Mostrar a tela', 'Cena: Foco na tela ▴', 'Entrar na sala']);
  // The camera button turns the first camera on when nothing was chosen before.
  await page.click('#rnCam');
  assert.notEqual(await page.evaluate(() => document.getElementById('camSelect').value), '');
  assert.equal(await page.textContent('#rnCam'), 'Câmera ligada');
  assert.deepEqual(s.errors, []);
});
