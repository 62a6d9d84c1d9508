// The studio's user interface over its engines: the settings copy with the UI state record, the toast, the
// frame clock and its statistics, the scene strip and transition picker, the screen picker, the camera and
// image controls, and the application shell that switches screens, phases and the corner window.
// Each part is its own factory; app.js creates them in start-up order and hands each what it needs.

import { LAYOUTS, BACKGROUNDS, LOOKS, cloneLayout } from './layouts.js';
import { TRANSITIONS, startTransition, settleTransition, transitionTarget } from './compositor.js';
import { captureCamera } from './sources.js';

const byId = (id) => document.getElementById(id);
const errorText = (e) => String(e?.message ?? e);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// ---- Settings copy and UI state record ----

export const UI_DEFAULTS = Object.freeze({
  scene: 2,
  transition: 'morph',
  trDur: 550,
  camId: '',
  micId: '',
  camMirror: true,
  camRotate: 0,
  camZoom: 1,
  look: 'natural',
  micNoise: true,
  sysAudio: false,
  micVol: 1,
  sysVol: 1,
  zoomLevel: 2,
  bg: '',
  screenId: '',
});

export const UI_SAVE_DELAY_MS = 400;

// The host's settings as last returned, and the page's UI state record. Every change goes to the host as a
// partial object and the complete answer replaces the copy; the UI record is written back whole after a
// quiet spell, so a slider drag is one write.
// Without the stored settings (the host did not answer) nothing is written back: defaults written as the UI
// record would replace what the person had saved.
export function createSettingsStore(api, initial, { saveDelay = UI_SAVE_DELAY_MS } = {}) {
  const loaded = Boolean(initial && typeof initial === 'object');
  let settings = loaded ? initial : {};
  const saved = settings.ui && typeof settings.ui === 'object' ? settings.ui : {};
  const ui = { ...UI_DEFAULTS, ...saved };
  let timer = null;

  async function set(patch) {
    const next = await api.settings.set(patch);
    if (next && typeof next === 'object') settings = next;
    return settings;
  }

  function saveUi() {
    if (!loaded) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      set({ ui }).catch((e) => console.warn('[ui] não consegui guardar:', errorText(e)));
    }, saveDelay);
  }

  return {
    ui,
    get settings() {
      return settings;
    },
    replace(next) {
      if (next && typeof next === 'object') settings = next;
    },
    set,
    saveUi,
    output() {
      const o = settings.output ?? {};
      return { width: Number(o.width) || 1920, height: Number(o.height) || 1080, fps: Number(o.fps) || 30 };
    },
  };
}

// ---- Toast ----

export const TOAST_ERROR_MS = 7000;
export const TOAST_INFO_MS = 3500;

export function createToast(el = byId('toast')) {
  let timer = null;
  return function toast(message, isError = false) {
    el.textContent = String(message);
    el.className = isError ? 'toast err' : 'toast';
    el.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(() => {
      el.hidden = true;
    }, isError ? TOAST_ERROR_MS : TOAST_INFO_MS);
  };
}

// ---- Frame clock ----

// A worker's timer keeps running while the window is minimised, when display-refresh callbacks stop. Each
// tick carries the wall time it was posted at.
const CLOCK_SCRIPT =
  'let t = null; onmessage = (e) => { clearInterval(t); ' +
  't = setInterval(() => postMessage(performance.timeOrigin + performance.now()), 1000 / e.data); };';

// The worker's timer does not wait for the page: while the page is busy (a slow machine, a long task) its
// ticks queue up, and drawing every one of them would keep the page behind for good, with clicks and timers
// waiting behind the backlog. A tick older than one period is therefore dropped, unless no frame was drawn
// for most of a period: on a machine whose cores are all taken every tick may arrive late, and dropping each
// of them would leave the picture standing still.
export function isStaleTick(postedAt, now, fps, lastDrawnAt = -Infinity) {
  const period = 1000 / fps;
  return now - postedAt > period && now - lastDrawnAt < 0.75 * period;
}

export function createFrameClock(onTick) {
  const url = URL.createObjectURL(new Blob([CLOCK_SCRIPT], { type: 'text/javascript' }));
  const worker = new Worker(url);
  URL.revokeObjectURL(url);
  let fps = 30;
  let lastDrawnAt = -Infinity;
  worker.onmessage = (e) => {
    const now = performance.timeOrigin + performance.now();
    if (isStaleTick(e.data, now, fps, lastDrawnAt)) return;
    lastDrawnAt = now;
    onTick();
  };
  return {
    start(rate) {
      fps = Number(rate) || 30;
      worker.postMessage(fps);
    },
  };
}

export function statsLine(width, height, fps, renderMs, vcamFrames = null) {
  let line = `${width}×${height} · ${Math.round(fps)} fps · render ${renderMs.toFixed(1)} ms`;
  if (vcamFrames !== null) line += ` · cam virtual ${vcamFrames} quadros`;
  return line;
}

// One tick: end a due transition, draw, hand the canvas to a running virtual camera, count.
export function createFrameLoop({ comp, scenes, canvas, vcam = () => null, statsEl = byId('stats') }) {
  let frames = 0;
  let renderMs = 0;
  let since = performance.now();
  let failed = false;

  return function tick() {
    const now = performance.now();
    scenes.settle(now);
    const t0 = performance.now();
    try {
      comp.frame(scenes.active, scenes.transition, now);
    } catch (e) {
      // A source that cannot draw must not stop the clock: the next frame is tried anyway.
      if (!failed) console.error('[quadro]', e);
      failed = true;
    }
    const t1 = performance.now();
    const cam = vcam();
    if (cam?.active) cam.push(canvas);
    renderMs += t1 - t0;
    frames++;
    const elapsed = t1 - since;
    if (elapsed > 1000) {
      statsEl.textContent = statsLine(
        canvas.width,
        canvas.height,
        (frames * 1000) / elapsed,
        renderMs / frames,
        cam?.active ? cam.sent : null,
      );
      if (cam?.active) cam.sent = 0;
      frames = 0;
      renderMs = 0;
      since = t1;
    }
  };
}

// ---- Scenes, scene strip, transition picker and looks ----

export const THUMB_W = 300;
export const THUMB_H = 168;
export const THUMB_EVERY_MS = 500;

export function hasScreenLayer(scene) {
  return Boolean(scene?.layers?.some((l) => l.src === 'screen'));
}

export function createScenes({ comp, store, onChange = () => {} }) {
  const { ui } = store;
  const scenes = LAYOUTS.map(cloneLayout);
  const strip = byId('scenes');
  const trTypes = byId('trTypes');
  const trDur = byId('trDur');
  const trDurLabel = byId('trDurLabel');
  const looks = byId('looks');
  const thumbs = [];
  const buttons = [];
  let active = scenes[Math.min(Math.max(0, Number(ui.scene) || 0), scenes.length - 1)];
  let transition = null;

  function mark() {
    const target = transitionTarget(active, transition);
    buttons.forEach((b, i) => b.classList.toggle('on', scenes[i] === target));
    onChange();
  }

  function goTo(i) {
    const to = scenes[i];
    const record = startTransition(active, transition, to, ui.transition, Number(ui.trDur) || 550, performance.now());
    if (!record) return false;
    transition = record;
    ui.scene = i;
    store.saveUi();
    mark();
    return true;
  }

  function buildStrip() {
    strip.replaceChildren();
    scenes.forEach((scene, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'scene';
      b.title = scene.hint;
      b.dataset.nome = scene.name;
      const c = document.createElement('canvas');
      c.width = THUMB_W;
      c.height = THUMB_H;
      const name = document.createElement('span');
      name.textContent = scene.name;
      if (i < 9) {
        const k = document.createElement('kbd');
        k.textContent = `Ctrl Alt ${i + 1}`;
        name.append(' ', k);
      }
      const hint = document.createElement('small');
      hint.className = 'dica';
      hint.textContent = scene.hint;
      b.append(c, name, hint);
      b.addEventListener('click', () => goTo(i));
      strip.append(b);
      buttons.push(b);
      thumbs.push(c.getContext('2d', { alpha: false }));
    });
  }

  // Eleven thumbnails each reading the live pictures would copy every source eleven times per round (the
  // screen's converted frame lives on the graphics side, where each read is a full read-back): one small
  // copy of each source per round feeds them all. Thumbnails out of sight are not drawn.
  const snapshots = new Map();
  function snapshot(src) {
    const picture = src?.frame;
    if (!picture || !(src.width > 0) || !(src.height > 0)) return src;
    let c = snapshots.get(src.kind);
    if (!c) snapshots.set(src.kind, (c = document.createElement('canvas')));
    const w = 2 * THUMB_W;
    const h = Math.max(2, Math.round((w * src.height) / src.width));
    if (c.width !== w || c.height !== h) Object.assign(c, { width: w, height: h });
    c.getContext('2d').drawImage(picture, 0, 0, w, h);
    return { kind: src.kind, frame: c, width: w, height: h };
  }

  function drawThumbnails() {
    if (!thumbs.length || strip.offsetParent === null) return;
    const live = comp.sources;
    comp.sources = { screen: snapshot(live?.screen), camera: snapshot(live?.camera) };
    try {
      thumbs.forEach((ctx, i) => comp.thumbnail(ctx, THUMB_W, THUMB_H, scenes[i]));
    } finally {
      comp.sources = live;
    }
  }

  function segmented(holder, items, current, pick) {
    holder.replaceChildren();
    for (const { id, label } of items) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.dataset.id = id;
      b.classList.toggle('on', id === current);
      b.addEventListener('click', () => {
        for (const other of holder.children) other.classList.toggle('on', other === b);
        pick(id);
      });
      holder.append(b);
    }
  }

  function buildPickers() {
    segmented(trTypes, TRANSITIONS, ui.transition, (id) => {
      ui.transition = id;
      store.saveUi();
    });
    trDur.value = String(ui.trDur);
    trDurLabel.textContent = `${ui.trDur} ms`;
    trDur.addEventListener('input', () => {
      ui.trDur = Number(trDur.value);
      trDurLabel.textContent = `${ui.trDur} ms`;
      store.saveUi();
    });
    if (!LOOKS[ui.look]) ui.look = 'natural';
    comp.camera.look = ui.look;
    const lookItems = Object.entries(LOOKS).map(([id, l]) => ({ id, label: l.name }));
    segmented(looks, lookItems, ui.look, (id) => {
      comp.camera.look = id;
      ui.look = id;
      store.saveUi();
    });
  }

  return {
    list: scenes,
    get active() {
      return active;
    },
    get transition() {
      return transition;
    },
    get target() {
      return transitionTarget(active, transition);
    },
    goTo,
    settle(now) {
      ({ active, transition } = settleTransition(active, transition, now));
    },
    init() {
      buildStrip();
      buildPickers();
      mark();
    },
    startThumbnails() {
      setInterval(drawThumbnails, THUMB_EVERY_MS);
    },
    drawThumbnails,
    indexOf(id) {
      return scenes.findIndex((s) => s.id === id);
    },
  };
}

// ---- Screen or window ----

const SCREEN_BUTTON_TEXT = 'Escolher tela ou janela…';
const THUMB_PREFIX = 'data:image/jpeg;base64,';

// Entries fetched without thumbnails keep the picture an earlier list had for the same source.
export function mergeThumbs(previous, next) {
  const old = new Map((previous ?? []).map((e) => [e.id, e.thumb]));
  return next.map((e) => (e.thumb ? e : { ...e, thumb: old.get(e.id) ?? '' }));
}

function isThumb(t) {
  return typeof t === 'string' && t.startsWith(THUMB_PREFIX) && /^[A-Za-z0-9+/=]*$/.test(t.slice(THUMB_PREFIX.length));
}

export function createScreen({ api, sources, store, scenes, toast }) {
  const { ui } = store;
  const dialog = byId('picker');
  const grid = byId('pickerGrid');
  const tabs = [...dialog.querySelectorAll('[data-kind]')];
  const button = byId('pickScreen');
  const thumb = byId('screenThumb');
  const name = byId('screenName');
  const stopLink = byId('stopScreen');
  const cache = { screen: null, window: null };
  let kind = 'screen';
  let fetchNo = 0;
  let info = null;

  function tile(entry) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.id = entry.id;
    const pic = document.createElement('div');
    pic.className = 'miniatura';
    if (isThumb(entry.thumb)) pic.style.backgroundImage = `url("${entry.thumb}")`;
    const label = document.createElement('span');
    label.textContent = entry.name;
    b.append(pic, label);
    b.addEventListener('click', () => {
      dialog.close();
      // The window list's pictures arrive after its names: use the entry as last fetched.
      const latest = Object.values(cache).flatMap((list) => list ?? []).find((e) => e.id === entry.id);
      use(latest ?? entry);
    });
    return b;
  }

  function show(list) {
    if (!list.length) {
      const empty = document.createElement('p');
      empty.className = 'dica';
      empty.textContent = 'Nada encontrado.';
      grid.replaceChildren(empty);
      return;
    }
    grid.replaceChildren(...list.map(tile));
  }

  const current = (k, n) => dialog.open && kind === k && fetchNo === n;

  async function open(k = 'screen') {
    kind = k === 'window' ? 'window' : 'screen';
    for (const t of tabs) t.classList.toggle('on', t.dataset.kind === kind);
    if (!dialog.open) dialog.showModal();
    if (cache[kind]) show(cache[kind]);
    else {
      const wait = document.createElement('p');
      wait.className = 'dica';
      wait.textContent = 'Carregando…';
      grid.replaceChildren(wait);
    }
    const n = ++fetchNo;
    const k2 = kind;
    try {
      const first = mergeThumbs(cache[k2], await api.listSources(k2, k2 === 'screen'));
      cache[k2] = first;
      if (!current(k2, n)) return;
      show(first);
      if (k2 !== 'window') return;
      // Photographing every window takes about half a second each: names first, pictures after.
      const pictured = mergeThumbs(cache[k2], await api.listSources(k2, true));
      cache[k2] = pictured;
      if (!current(k2, n)) return;
      for (const entry of pictured) {
        const t = grid.querySelector(`button[data-id="${CSS.escape(entry.id)}"] .miniatura`);
        if (t && isThumb(entry.thumb)) t.style.backgroundImage = `url("${entry.thumb}")`;
      }
    } catch (e) {
      if (current(k2, n) && !cache[k2]) show([]);
      console.warn('[tela] lista:', errorText(e));
    }
  }

  async function use(entry) {
    const { width, height, fps } = store.output();
    let buf;
    try {
      buf = await api.tela.iniciar(entry.id, width, height, fps, true);
    } catch (e) {
      toast(`Não consegui capturar "${entry.name}": ${errorText(e)}`, true);
      return false;
    }
    sources.screen.setNative(buf, entry.name, null, (w, h) => api.tela.tamanho(w, h));
    info = entry;
    ui.screenId = entry.id;
    store.saveUi();
    thumb.hidden = !isThumb(entry.thumb);
    if (!thumb.hidden) thumb.src = entry.thumb;
    name.textContent = entry.name;
    stopLink.hidden = false;
    Promise.resolve(api.trackCursor(entry.bounds)).catch(() => {});
    return true;
  }

  function release(text = SCREEN_BUTTON_TEXT) {
    sources.screen.stop();
    info = null;
    ui.screenId = '';
    store.saveUi();
    name.textContent = text;
    thumb.hidden = true;
    thumb.removeAttribute('src');
    stopLink.hidden = true;
    Promise.resolve(api.trackCursor(null)).catch(() => {});
    if (hasScreenLayer(scenes.target)) scenes.goTo(scenes.indexOf('camera'));
  }

  function onEnd(payload) {
    if (!info || !sources.screen.native) return;
    // An end reported for a capture that was already replaced concerns nobody.
    if (payload?.id && payload.id !== info.id) return;
    if (payload?.erro) {
      const text = `A captura parou: ${payload.erro}`;
      release(text);
      toast(text, true);
    } else {
      release();
    }
  }

  function bindHideCapture() {
    const box = byId('hideCapture');
    box.checked = ui.hideCapture !== false;
    const send = () => Promise.resolve(api.hideFromCapture(box.checked)).catch((e) => console.warn('[tela]', errorText(e)));
    send();
    box.addEventListener('change', () => {
      ui.hideCapture = box.checked;
      store.saveUi();
      send();
    });
  }

  return {
    get info() {
      return info;
    },
    open,
    use,
    release,
    init() {
      button.addEventListener('click', () => open(kind));
      stopLink.addEventListener('click', () => release());
      byId('pickerClose').addEventListener('click', () => dialog.close());
      for (const t of tabs) t.addEventListener('click', () => open(t.dataset.kind));
      api.tela.onFim(onEnd);
      bindHideCapture();
    },
  };
}

// ---- Camera ----

export function deviceOptions(devices, word) {
  return devices.map((d, i) => ({ value: d.deviceId, text: d.label || `${word} ${i + 1}` }));
}

function fillSelect(select, options) {
  const first = select.options[0];
  const phone = [...select.options].find((o) => o.value === 'celular');
  select.replaceChildren(first);
  for (const { value, text } of options) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    select.append(o);
  }
  if (phone) select.append(phone);
}

const REOPEN_TRIES = 4;
const REOPEN_WAIT_MS = 500;
// Long enough for a 1080p camera's first frame on a busy machine.
const FIRST_FRAME_MS = 3000;

export function createCamera({ sources, comp, store, toast, phone = () => null }) {
  const { ui } = store;
  const select = byId('camSelect');
  const mirror = byId('camMirror');
  const rotate = byId('camRotate');
  const zoom = byId('camZoom');
  const micSelect = byId('micSelect');
  let choice = 0;
  let shown = select.value;

  async function openDevice(id, label, { quiet = false } = {}) {
    const n = ++choice;
    try {
      const stream = await captureCamera(id, store.output().fps);
      if (n !== choice) {
        for (const t of stream.getTracks()) t.stop();
        return false;
      }
      await sources.camera.setStream(stream, label);
      return true;
    } catch (e) {
      if (n === choice && !quiet) toast(`Câmera indisponível: ${errorText(e)}`, true);
      return false;
    }
  }

  // When the page starts again the engine may still be releasing the previous document's capture of the very
  // same device: the first open fails as busy, or opens a live track that never gives a frame. The stored
  // camera gets a few tries before the user hears about it; the last one keeps whatever it opened.
  async function reopen(id, label, tries = REOPEN_TRIES) {
    for (let attempt = 1; attempt <= tries; attempt++) {
      const last = attempt === tries;
      if (await openDevice(id, label, { quiet: !last })) {
        if (!last) watchFirstFrame(id, label, tries - attempt);
        return;
      }
      if (last || shown !== id) return;
      await new Promise((resolve) => setTimeout(resolve, REOPEN_WAIT_MS));
      if (shown !== id) return;
    }
  }

  // Not awaited by the start: the microphone and the rest need not wait for the camera's first picture. A
  // stream without frames is read through a video element first, then opened anew.
  async function watchFirstFrame(id, label, tries) {
    const n = choice;
    const stream = sources.camera.stream;
    // Another choice, or the phone, takes the source meanwhile.
    const same = () => n === choice && shown === id && sources.camera.stream === stream;
    if (await sources.camera.firstFrame(FIRST_FRAME_MS)) return;
    if (!same()) return;
    if (sources.camera.readThroughVideo() && (await sources.camera.firstFrame(FIRST_FRAME_MS))) return;
    if (!same()) return;
    sources.camera.stop();
    await reopen(id, label, tries);
  }

  async function choose() {
    const value = select.value;
    if (value !== 'celular') phone()?.fechar?.();
    if (value === 'celular') {
      phone()?.abrir?.();
      return;
    }
    const before = { value: shown, id: ui.camId, label: ui.camLabel };
    shown = value;
    ui.camId = value;
    ui.camLabel = value ? (select.selectedOptions[0]?.textContent ?? '') : '';
    store.saveUi();
    if (!value) {
      choice++;
      sources.camera.stop();
      return;
    }
    const ok = await openDevice(value, select.selectedOptions[0]?.textContent ?? '');
    if (!ok && shown === value && select.value === value) {
      select.value = before.value;
      shown = before.value;
      ui.camId = before.id;
      ui.camLabel = before.label;
      store.saveUi();
    }
  }

  function bindOptions() {
    mirror.checked = ui.camMirror !== false;
    comp.camera.mirror = mirror.checked;
    mirror.addEventListener('change', () => {
      comp.camera.mirror = mirror.checked;
      ui.camMirror = mirror.checked;
      store.saveUi();
    });
    const turn = [0, 90, 180, 270].includes(Number(ui.camRotate)) ? Number(ui.camRotate) : 0;
    rotate.value = String(turn);
    sources.camera.rotate = turn;
    rotate.addEventListener('change', () => {
      sources.camera.rotate = Number(rotate.value);
      ui.camRotate = Number(rotate.value);
      store.saveUi();
    });
    const z = clamp(Number(ui.camZoom) || 1, 1, 2.5);
    zoom.value = String(z);
    comp.camera.zoom = z;
    zoom.addEventListener('input', () => {
      comp.camera.zoom = Number(zoom.value);
      ui.camZoom = Number(zoom.value);
      store.saveUi();
    });
  }

  return {
    choose,
    init() {
      bindOptions();
      select.addEventListener('change', choose);
    },
    // Fills both device selects; reopens the stored camera when it is still there and preselects the stored
    // microphone (or the system's default one) for the sound controls to open.
    async fill({ cameras, mics }) {
      fillSelect(select, deviceOptions(cameras, 'Câmera'));
      fillSelect(micSelect, deviceOptions(mics, 'Microfone'));
      // Device ids are salted per origin, and this host's origin carries a port chosen at each start: when the
      // stored id is gone, the camera with the stored name is the same device.
      const same =
        cameras.find((d) => ui.camId && d.deviceId === ui.camId) ??
        cameras.find((d) => ui.camLabel && d.label === ui.camLabel);
      if (same) {
        select.value = same.deviceId;
        shown = same.deviceId;
        ui.camId = same.deviceId;
        await reopen(same.deviceId, select.selectedOptions[0]?.textContent ?? '');
      } else {
        select.value = '';
        shown = '';
      }
      const mic = [ui.micId, 'default'].find((id) => id && mics.some((d) => d.deviceId === id));
      micSelect.value = mic ?? '';
    },
  };
}

// ---- Identity and the look of the image ----

const OLD_ACCENTS = ['#ffb23f', '#24c3b2'];
const ACCENTS = ['#155DFC', '#0F4FDB'];

// The saved identity over the compositor's defaults, with the predecessor's colours and role brought up to
// date and the account's name in place of the example.
export function loadIdentity(identity, saved, accountName = '') {
  if (saved && typeof saved === 'object') Object.assign(identity, saved);
  if (
    String(identity.accent).toLowerCase() === OLD_ACCENTS[0] &&
    String(identity.accent2).toLowerCase() === OLD_ACCENTS[1]
  ) {
    [identity.accent, identity.accent2] = ACCENTS;
  }
  if (identity.role === 'Seu cargo') identity.role = 'Vandrel';
  if (identity.marca === undefined) identity.marca = true;
  if ((!identity.name || identity.name === 'Seu nome') && accountName) identity.name = accountName;
  return identity;
}

export function createImage({ comp, store, accountName = () => '' }) {
  const { ui } = store;
  const fields = { name: byId('idName'), role: byId('idRole'), title: byId('idTitle') };
  const marca = byId('idMarca');
  const accent = byId('idAccent');
  const bg = byId('bgOverride');
  const zoomOn = byId('zoomOn');
  const zoomLevel = byId('zoomLevel');
  const highlightOn = byId('highlightOn');

  function setZoom(on) {
    comp.zoom.on = Boolean(on);
    zoomOn.checked = comp.zoom.on;
  }

  function setHighlight(on) {
    comp.highlight = Boolean(on);
    highlightOn.checked = comp.highlight;
  }

  return {
    setZoom,
    setHighlight,
    // Takes the account's name when the identity still shows the example; true when it did.
    takeAccountName(nome) {
      const id = comp.identity;
      if (!nome || (id.name && id.name !== 'Seu nome')) return false;
      id.name = nome;
      fields.name.value = nome;
      store.saveUi();
      return true;
    },
    init() {
      const identity = loadIdentity(comp.identity, ui.identity, accountName());
      ui.identity = identity;
      for (const [key, input] of Object.entries(fields)) {
        input.value = identity[key] ?? '';
        input.addEventListener('input', () => {
          identity[key] = input.value;
          store.saveUi();
        });
      }
      marca.checked = identity.marca !== false;
      marca.addEventListener('change', () => {
        identity.marca = marca.checked;
        store.saveUi();
      });
      accent.value = /^#[0-9a-f]{6}$/i.test(identity.accent) ? identity.accent : ACCENTS[0];
      accent.addEventListener('input', () => {
        identity.accent = accent.value;
        store.saveUi();
      });
      for (const b of BACKGROUNDS) {
        const o = document.createElement('option');
        o.value = b.id;
        o.textContent = b.name;
        bg.append(o);
      }
      bg.value = BACKGROUNDS.some((b) => b.id === ui.bg) ? ui.bg : '';
      comp.bgOverride = bg.value || null;
      bg.addEventListener('change', () => {
        comp.bgOverride = bg.value || null;
        ui.bg = bg.value;
        store.saveUi();
      });
      zoomOn.checked = false;
      highlightOn.checked = false;
      zoomOn.addEventListener('change', () => setZoom(zoomOn.checked));
      highlightOn.addEventListener('change', () => setHighlight(highlightOn.checked));
      const level = clamp(Number(ui.zoomLevel) || 2, 1.3, 3);
      zoomLevel.value = String(level);
      comp.zoom.level = level;
      zoomLevel.addEventListener('input', () => {
        comp.zoom.level = Number(zoomLevel.value);
        ui.zoomLevel = Number(zoomLevel.value);
        store.saveUi();
      });
    },
  };
}

// ---- Keys ----

// Keys 1 to 9 pick scenes, only on the meeting screen and never while typing.
export function sceneKey(event, screen) {
  if (screen !== 'reuniao' || event.ctrlKey || event.altKey || event.metaKey) return -1;
  const t = event.target;
  if (t && (t.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(t.tagName))) return -1;
  if (!/^[1-9]$/.test(event.key)) return -1;
  return Number(event.key) - 1;
}

// ---- The application shell ----

const TASK_SCREENS = new Set(['meudia', 'todas', 'soltas', 'projeto']);
const DRAG_SLOP_PX = 5;
const MINI_MARGIN_PX = 8;

// Width of the speaking bar for a level n (0 to 1): quiet rooms stay empty, a raised voice fills it.
export function barWidth(n, micOn) {
  return micOn ? clamp((n - 0.3) / 0.6, 0, 1) * 100 : 0;
}

// The room's name from the selected entry of the room list; entries of the "Abrem…" group give the time first.
export function roomTitle(option) {
  if (!option) return 'Reunião';
  const parts = option.textContent.split(' · ');
  const group = option.parentElement?.tagName === 'OPTGROUP' ? option.parentElement.label : '';
  return (group.startsWith('Abrem') ? parts[1] : parts[0]) ?? parts[0];
}

export function criarCasca(o) {
  const reuniao = () => o.reuniao?.() ?? null;
  const demandas = () => o.demandas?.() ?? null;
  const lateral = document.querySelector('.lateral');
  const itens = [...document.querySelectorAll('.lateral [data-ir]')];
  const telas = {
    entrar: byId('telaEntrar'),
    tarefas: byId('telaTarefas'),
    equipe: byId('telaEquipe'),
    reuniao: byId('telaReuniao'),
    ajustes: byId('telaAjustes'),
  };
  const login = byId('mtLogin');
  const slotLoginEntrar = telas.entrar.querySelector('.slot-login');
  const slotLoginReuniao = telas.reuniao.querySelector('.slot-login');
  const grupoCam = document.querySelector('.grupo-cam');
  const grupoMic = document.querySelector('.grupo-mic');
  const slots = {
    cam: document.querySelector('.slot-cam'),
    mic: document.querySelector('.slot-mic'),
    camAj: document.querySelector('.slot-cam-aj'),
    micAj: document.querySelector('.slot-mic-aj'),
  };
  const abas = [...byId('ajAbas').querySelectorAll('[data-aba]')];
  const blocosAba = [...telas.ajustes.querySelectorAll('.aba')];
  const secoes = [...byId('avNav').querySelectorAll('[data-sec]')];
  const blocosSec = [...telas.ajustes.querySelectorAll('.av-sec')];
  const avPrevia = byId('avPrevia');
  const el = Object.fromEntries(
    [
      'contaNome', 'ajLogado', 'ajFora', 'pontoSala', 'rnTitulo', 'mtLista', 'mini', 'miniTela', 'miniMic',
      'miniMicTxt', 'miniMicNivel', 'miniVoltar', 'miniSair', 'rnMinimizar', 'rnMic', 'rnMicTxt', 'rnMicNivel',
      'mtEuNivel', 'rnMudo', 'rnCam', 'rnTela', 'rnCena', 'rnCenaAntes', 'rnCenas', 'rnMais', 'rnMaisMenu',
      'rnVer', 'rnCopiar', 'rnAjustar', 'rnAjustar2', 'rnGravarSozinho', 'rnSair', 'mtMic', 'mtBtn', 'mtVer',
      'mtCopiar', 'camSelect', 'micSelect', 'pickScreen', 'stopScreen', 'btnRec', 'scenes',
    ].map((id) => [id, byId(id)]),
  );

  const s = {
    tela: 'meudia',
    telaAntes: 'meudia',
    solo: false,
    previa: null,
    abaAjustes: 'conta',
    ultimaCam: '',
    ultimoMic: '',
  };
  let arrastado = false;

  const conectado = () => Boolean(o.token?.());
  const naSala = () => Boolean(reuniao()?.ativa);
  const fase = () => (naSala() || s.solo ? 'durante' : 'antes');
  const minimizada = () => naSala() && s.tela !== 'reuniao';
  const gravando = () => el.btnRec.classList.contains('on');
  const telaMostrada = () => !el.stopScreen.hidden;
  const micLigado = () => (naSala() ? el.mtMic.checked : el.micSelect.value !== '');
  const barraVisivel = () => (s.tela === 'reuniao' && !telas.reuniao.hidden) || !el.mini.hidden;

  function mostrar(nome) {
    for (const [k, t] of Object.entries(telas)) t.hidden = k !== nome;
  }

  function ir(alvo) {
    s.tela = alvo;
    if (alvo !== 'reuniao') s.telaAntes = alvo;
    for (const item of itens) item.classList.toggle('on', item.dataset.ir === alvo);
    if (TASK_SCREENS.has(alvo) || alvo === 'equipe') {
      if (!conectado()) mostrar('entrar');
      else {
        mostrar(alvo === 'equipe' ? 'equipe' : 'tarefas');
        if (alvo !== 'projeto') demandas()?.ir?.(alvo);
      }
    } else if (alvo === 'reuniao') mostrar('reuniao');
    else if (alvo === 'ajustes') mostrar('ajustes');
    colocarLogin();
    colocarDispositivos();
    atualizarMini();
    atualizarBarra();
  }

  function colocarLogin() {
    if (!telas.entrar.hidden) slotLoginEntrar.append(login);
    else if (login.parentElement !== slotLoginReuniao) slotLoginReuniao.append(login);
  }

  function colocarDispositivos() {
    const emAv = s.tela === 'ajustes' && s.abaAjustes === 'av';
    const [cam, mic] = emAv ? [slots.camAj, slots.micAj] : [slots.cam, slots.mic];
    if (grupoCam.parentElement !== cam) cam.append(grupoCam);
    if (grupoMic.parentElement !== mic) mic.append(grupoMic);
    if (emAv && !s.previa) {
      const track = o.canvas.captureStream(o.fps()).getVideoTracks()[0];
      s.previa = track ?? null;
      if (track) {
        avPrevia.srcObject = new MediaStream([track]);
        avPrevia.play().catch(() => {});
      }
    } else if (!emAv && s.previa) {
      s.previa.stop();
      s.previa = null;
      avPrevia.srcObject = null;
    }
  }

  function escolherAba(aba) {
    s.abaAjustes = aba;
    for (const b of abas) b.classList.toggle('on', b.dataset.aba === aba);
    for (const b of blocosAba) b.hidden = b.dataset.aba !== aba;
    colocarDispositivos();
  }

  function escolherSecao(sec) {
    for (const b of secoes) b.classList.toggle('on', b.dataset.sec === sec);
    for (const b of blocosSec) b.hidden = b.dataset.sec !== sec;
  }

  function irAjustes(sec = 'camera') {
    escolherAba('av');
    escolherSecao(sec);
    ir('ajustes');
  }

  function fecharMenus() {
    el.rnCenas.hidden = true;
    el.rnMaisMenu.hidden = true;
  }

  function alternarMenu(menu) {
    const abrir = menu.hidden;
    fecharMenus();
    menu.hidden = !abrir;
    if (abrir && menu === el.rnCenas) o.aoAbrirCenas?.();
    if (abrir) atualizarBarra();
  }

  function mudarFase() {
    const f = fase();
    telas.reuniao.dataset.fase = f;
    el.pontoSala.hidden = !naSala();
    if (s.solo && !naSala()) el.rnTitulo.textContent = 'Gravação sem reunião';
    else el.rnTitulo.textContent = roomTitle(el.mtLista.selectedOptions[0]);
    fecharMenus();
    atualizarMini();
    atualizarBarra();
  }

  function atualizarMini() {
    el.mini.hidden = !minimizada();
    el.miniMic.hidden = !reuniao()?.falandoNaSala;
    reuniao()?.redesenhar?.();
  }

  function nomeDaCena() {
    return el.scenes.querySelector('.scene.on')?.dataset.nome ?? 'cena';
  }

  function atualizarBarra() {
    const mic = micLigado();
    el.rnMicTxt.textContent = mic ? 'Microfone ligado' : 'Microfone desligado';
    el.rnMic.classList.toggle('desligado', !mic);
    el.miniMicTxt.textContent = mic ? 'Mic ligado' : 'Mic desligado';
    el.miniMic.classList.toggle('desligado', !mic);
    const cam = el.camSelect.value !== '';
    el.rnCam.textContent = cam ? 'Câmera ligada' : 'Câmera desligada';
    el.rnCam.classList.toggle('desligado', !cam);
    const tela = telaMostrada();
    el.rnTela.textContent = tela ? 'Parar de mostrar a tela' : 'Mostrar a tela';
    el.rnTela.classList.toggle('ativo', tela);
    el.rnMudo.hidden = mic || fase() !== 'durante';
    const cena = nomeDaCena();
    el.rnCena.textContent = `Cena: ${cena} ▴`;
    el.rnCenaAntes.textContent = `${cena} ▾`;
    el.rnSair.textContent = naSala() ? el.mtBtn.textContent.trim() || 'Sair da sala' : 'Encerrar';
  }

  function niveis() {
    if (!barraVisivel()) return;
    const n = Number(o.nivel?.()) || 0;
    const mic = micLigado();
    const w = `${barWidth(n, mic)}%`;
    el.rnMicNivel.style.width = w;
    el.miniMicNivel.style.width = w;
    el.mtEuNivel.style.width = w;
    const alerta = naSala() && !mic && n > 0.5;
    el.rnMudo.textContent = alerta ? 'Você está falando com o microfone desligado' : 'Seu microfone está desligado';
    el.miniMic.classList.toggle('alerta', alerta);
  }

  // Off remembers the choice; on brings back the remembered one, else the first real option.
  function ligaDesliga(select, chave) {
    if (select.value) {
      s[chave] = select.value;
      select.value = '';
    } else {
      const valores = [...select.options].map((op) => op.value);
      const real = valores.find((v) => v && v !== 'celular');
      select.value = valores.includes(s[chave]) && s[chave] ? s[chave] : (real ?? '');
    }
    select.dispatchEvent(new Event('change'));
    atualizarBarra();
  }

  function botaoMic() {
    if (naSala()) {
      el.mtMic.checked = !el.mtMic.checked;
      el.mtMic.dispatchEvent(new Event('change'));
      atualizarBarra();
    } else ligaDesliga(el.micSelect, 'ultimoMic');
  }

  function sair() {
    if (naSala()) {
      el.mtBtn.click();
      return;
    }
    if (gravando()) el.btnRec.click();
    s.solo = false;
    mudarFase();
  }

  function bindArrasto() {
    const tela = el.miniTela;
    let inicio = null;
    tela.addEventListener('pointerdown', (e) => {
      const r = el.mini.getBoundingClientRect();
      inicio = { x: e.clientX, y: e.clientY, left: r.left, top: r.top, moveu: false };
      tela.setPointerCapture(e.pointerId);
    });
    tela.addEventListener('pointermove', (e) => {
      if (!inicio) return;
      const dx = e.clientX - inicio.x;
      const dy = e.clientY - inicio.y;
      if (!inicio.moveu && Math.hypot(dx, dy) < DRAG_SLOP_PX) return;
      inicio.moveu = true;
      arrastado = true;
      const r = el.mini.getBoundingClientRect();
      const left = clamp(inicio.left + dx, MINI_MARGIN_PX, innerWidth - r.width - MINI_MARGIN_PX);
      const top = clamp(inicio.top + dy, MINI_MARGIN_PX, innerHeight - r.height - MINI_MARGIN_PX);
      Object.assign(el.mini.style, { left: `${left}px`, top: `${top}px`, right: 'auto', bottom: 'auto' });
    });
    const soltar = (e) => {
      if (!inicio) return;
      const clique = !inicio.moveu;
      inicio = null;
      if (tela.hasPointerCapture(e.pointerId)) tela.releasePointerCapture(e.pointerId);
      if (clique && e.type === 'pointerup') ir('reuniao');
    };
    tela.addEventListener('pointerup', soltar);
    tela.addEventListener('pointercancel', soltar);
    addEventListener('resize', () => {
      if (!arrastado) return;
      const r = el.mini.getBoundingClientRect();
      const left = Math.min(r.left, innerWidth - r.width - MINI_MARGIN_PX);
      const top = Math.min(r.top, innerHeight - r.height - MINI_MARGIN_PX);
      Object.assign(el.mini.style, { left: `${left}px`, top: `${top}px` });
    });
  }

  function bind() {
    lateral.addEventListener('click', (e) => {
      const item = e.target.closest('[data-ir]');
      if (item && lateral.contains(item)) ir(item.dataset.ir);
    });
    for (const b of abas) b.addEventListener('click', () => escolherAba(b.dataset.aba));
    for (const b of secoes) b.addEventListener('click', () => escolherSecao(b.dataset.sec));
    el.miniVoltar.addEventListener('click', () => ir('reuniao'));
    el.miniMic.addEventListener('click', botaoMic);
    el.miniSair.addEventListener('click', sair);
    el.rnMinimizar.addEventListener('click', () => ir(s.telaAntes));
    el.rnMic.addEventListener('click', botaoMic);
    el.rnCam.addEventListener('click', () => ligaDesliga(el.camSelect, 'ultimaCam'));
    el.rnTela.addEventListener('click', () => {
      if (telaMostrada()) el.stopScreen.click();
      else el.pickScreen.click();
      atualizarBarra();
    });
    el.rnCena.addEventListener('click', () => alternarMenu(el.rnCenas));
    el.rnCenaAntes.addEventListener('click', () => alternarMenu(el.rnCenas));
    el.rnMais.addEventListener('click', () => alternarMenu(el.rnMaisMenu));
    el.rnVer.addEventListener('click', () => {
      fecharMenus();
      el.mtVer.click();
    });
    el.rnCopiar.addEventListener('click', () => {
      fecharMenus();
      el.mtCopiar.click();
    });
    for (const link of [el.rnAjustar, el.rnAjustar2]) {
      link.addEventListener('click', () => {
        fecharMenus();
        irAjustes('camera');
      });
    }
    el.rnGravarSozinho.addEventListener('click', () => {
      s.solo = true;
      mudarFase();
      if (!gravando()) el.btnRec.click();
    });
    el.rnSair.addEventListener('click', sair);
    el.scenes.addEventListener('click', () => setTimeout(fecharMenus, 120));
    document.addEventListener('click', (e) => {
      if (e.target.closest?.('.popover, #rnCena, #rnCenaAntes, #rnMais')) return;
      fecharMenus();
    });
    el.camSelect.addEventListener('change', atualizarBarra);
    el.micSelect.addEventListener('change', atualizarBarra);
    bindArrasto();
    setInterval(niveis, 100);
    setInterval(() => {
      if (barraVisivel()) atualizarBarra();
    }, 500);
  }

  bind();

  return {
    ir,
    irAjustes,
    aoMudarSala() {
      if (naSala()) s.solo = false;
      mudarFase();
    },
    aoMudarConta() {
      const nome = o.nomeDaConta?.() ?? '';
      if (conectado()) el.contaNome.textContent = nome || 'Conta conectada';
      else el.contaNome.textContent = 'Sem conta conectada';
      el.ajLogado.hidden = !conectado();
      el.ajFora.hidden = conectado();
      if (conectado()) demandas()?.atualizar?.();
      else demandas()?.limpar?.();
      ir(s.tela);
    },
    minimizada,
    atualizarBarra,
    get tela() {
      return s.tela;
    },
    get previa() {
      return s.previa;
    },
  };
}
