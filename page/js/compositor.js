// Compositor: draws one scene (background, layers, brand) onto the output canvas with
// Canvas 2D only, plus the scene-change transitions. Everything here runs on the page's
// main thread; caches and work surfaces are shared by output frames and thumbnails.

import { W, LOOKS } from './layouts.js';

export const PALETTES = {
  aurora: {
    base: '#0b0d12',
    blobs: [
      ['#ff9e3d', 0.16, 0.18, 0.55, 0.42],
      ['#24c3b2', 0.86, 0.84, 0.6, 0.36],
      ['#c2417a', 0.74, 0.08, 0.45, 0.26],
    ],
  },
  deep: {
    base: '#07080c',
    blobs: [
      ['#3b5bff', 0.12, 0.9, 0.6, 0.3],
      ['#ff9e3d', 0.9, 0.12, 0.5, 0.22],
      ['#24c3b2', 0.55, 0.55, 0.5, 0.1],
    ],
  },
  sunset: {
    base: '#120a0c',
    blobs: [
      ['#ff6a3d', 0.2, 0.95, 0.7, 0.45],
      ['#ffb23f', 0.8, 0.9, 0.55, 0.35],
      ['#8a2b6b', 0.5, 0.05, 0.6, 0.4],
    ],
  },
  night: {
    base: '#06070b',
    blobs: [
      ['#1d2b64', 0.2, 0.2, 0.7, 0.55],
      ['#24c3b2', 0.92, 0.95, 0.45, 0.16],
    ],
  },
};

// The brand strip added to scenes that have no name strip of their own.
export const MARCA_NOME = {
  id: 'marca-nome', src: 'text', x: 56, y: 1080 - 56 - 112, w: 680, h: 112,
  text: { kind: 'lower', line1: '{name}', line2: '{role}' },
};
export const MARCA_MARGEM = 56;

// Bound on the shared cache; on a miss beyond it the whole cache is emptied.
export const CACHE_LIMIT = 160;

// Kinds of scene change, in picker order, with their button labels.
export const TRANSITIONS = [
  { id: 'morph', label: 'Morph' },
  { id: 'fade', label: 'Dissolver' },
  { id: 'slide', label: 'Deslizar' },
  { id: 'zoom', label: 'Zoom' },
  { id: 'wipe', label: 'Cortina' },
  { id: 'iris', label: 'Íris' },
  { id: 'flip', label: 'Giro 3D' },
  { id: 'cut', label: 'Corte' },
];

const TEXT_FONT = '"Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif';
const LABEL_FONT = '"Segoe UI", system-ui, sans-serif';
const STRIP_FILL = 'rgba(12,13,18,0.82)';

// Cubic ease-in-out used by every animated transition.
export function ease(t) {
  return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(2 - 2 * t, 3) / 2;
}

function makeCanvas(w, h) {
  if (typeof document !== 'undefined') {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  }
  return new OffscreenCanvas(w, h);
}

function hexA(hex, a) {
  let h = hex.replace('#', '');
  if (h.length === 3) h = h.split('').map((c) => c + c).join('');
  const n = parseInt(h, 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${a})`;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const lerp = (a, b, t) => a + (b - a) * t;

// Radius in reference units as a number: `full` is half the smaller side.
function radiusUnits(layer) {
  if (layer.radius === 'full') return Math.min(layer.w, layer.h) / 2;
  return Number(layer.radius) || 0;
}

// Which turn a layer gets: the vertical axis wins; tiny angles are treated as flat.
function turnOf(layer) {
  const ry = Number(layer.rotY) || 0;
  const rx = Number(layer.rotX) || 0;
  if (Math.abs(ry) > 0.3) return { axis: 'y', deg: ry };
  if (Math.abs(rx) > 0.3) return { axis: 'x', deg: rx };
  return null;
}

// Turns an image about the vertical (`y`) or horizontal (`x`) axis through the centre of the
// target rectangle, as thin strips each scaled by the perspective; no 3D matrix needed.
export function projectStrips(ctx, img, x, y, w, h, axis, deg, k, persp = 1) {
  const th = (deg * Math.PI) / 180;
  const cos = Math.cos(th);
  if (Math.abs(cos) < 0.02) return 0;
  const sin = Math.sin(th);
  const P = 2200 * k * persp;
  const L = axis === 'y' ? w : h;
  const n = clamp(Math.round(L / (14 * Math.max(k, 0.5))), 16, 96);
  const cx = x + w / 2;
  const cy = y + h / 2;
  const iw = img.width;
  const ih = img.height;
  const at = (t) => {
    const d = (t - 0.5) * L;
    const s = P / (P + d * sin);
    return [d * cos * s, s];
  };
  let [p0, s0] = at(0);
  for (let i = 0; i < n; i++) {
    const [p1, s1] = at((i + 1) / n);
    const scale = (s0 + s1) / 2;
    const start = Math.min(p0, p1);
    const span = Math.abs(p1 - p0);
    if (axis === 'y') {
      const dh = h * scale;
      ctx.drawImage(img, (i / n) * iw, 0, iw / n, ih, cx + start, cy - dh / 2, span + 0.6, dh);
    } else {
      const dw = w * scale;
      ctx.drawImage(img, 0, (i / n) * ih, iw, ih / n, cx - dw / 2, cy + start, dw, span + 0.6);
    }
    p0 = p1;
    s0 = s1;
  }
  return n;
}

// ---- Transitions: the record's life and the morph's interpolated scene ----

// The scene a pick is heading for: the running transition's target, else the scene on air.
export function transitionTarget(active, tr) {
  return tr ? tr.to : active;
}

// Record for picking `to`, or null when nothing should happen. An interrupted change
// restarts from its own target, never from the half-mixed picture.
export function startTransition(active, tr, to, type, trDur, now) {
  if (!to || to === transitionTarget(active, tr)) return null;
  return { from: tr ? tr.to : active, to, type, start: now, dur: type === 'cut' ? 1 : trDur };
}

// Called on each clock tick before drawing: a due transition hands the air to its target.
export function settleTransition(active, tr, now) {
  if (tr && now - tr.start >= tr.dur) return { active: tr.to, transition: null };
  return { active, transition: tr };
}

export function transitionProgress(tr, now) {
  const p = tr.dur > 0 ? (now - tr.start) / tr.dur : 1;
  return clamp(Number.isFinite(p) ? p : 1, 0, 1);
}

// A morph needs at least one picture layer (not text) with the same id on both sides.
export function sharesPicture(a, b) {
  return a.layers.some((la) => la.src !== 'text' && b.layers.some((lb) => lb.id === la.id));
}

// Layer present on one side only: fades with weight v and grows/shrinks about its centre.
function onlyOneSide(layer, v) {
  const s = 0.9 + 0.1 * v;
  return {
    ...layer,
    opacity: v * (layer.opacity ?? 1),
    x: layer.x + (layer.w * (1 - s)) / 2,
    y: layer.y + (layer.h * (1 - s)) / 2,
    w: layer.w * s,
    h: layer.h * s,
    radius: radiusUnits(layer) * s,
  };
}

function pairLayers(la, lb, t) {
  const out = { ...lb };
  for (const f of ['x', 'y', 'w', 'h', 'rotY', 'rotX']) {
    out[f] = lerp(Number(la[f]) || 0, Number(lb[f]) || 0, t);
  }
  out.opacity = lerp(la.opacity ?? 1, lb.opacity ?? 1, t);
  out.radius = lerp(radiusUnits(la), radiusUnits(lb), t);

  if (!la.border && !lb.border) {
    delete out.border;
  } else {
    const chosen = t < 0.5 ? la.border : lb.border;
    const other = t < 0.5 ? lb.border : la.border;
    out.border = {
      w: lerp(la.border?.w ?? 0, lb.border?.w ?? 0, t),
      color: chosen?.color ?? other?.color,
    };
  }

  if (!la.shadow && !lb.shadow) {
    delete out.shadow;
  } else {
    const sa = la.shadow ?? { blur: lb.shadow.blur, y: lb.shadow.y, alpha: 0 };
    const sb = lb.shadow ?? { blur: la.shadow.blur, y: la.shadow.y, alpha: 0 };
    out.shadow = { blur: lerp(sa.blur, sb.blur, t), y: lerp(sa.y, sb.y, t), alpha: lerp(sa.alpha, sb.alpha, t) };
  }

  if (la.src === 'text' || lb.src === 'text') {
    out.text = t < 0.5 ? la.text : lb.text;
    if (JSON.stringify(la.text) !== JSON.stringify(lb.text)) out.opacity = Math.abs(1 - 2 * t);
  }
  return out;
}

// Scene `a` turned into scene `b` at weight t: paired layers interpolate, the others fade.
export function morphScene(a, b, t) {
  const inB = new Set(b.layers.map((l) => l.id));
  const layers = [];
  for (const la of a.layers) if (!inB.has(la.id)) layers.push(onlyOneSide(la, 1 - t));
  for (const lb of b.layers) {
    const la = a.layers.find((l) => l.id === lb.id);
    layers.push(la ? pairLayers(la, lb, t) : onlyOneSide(lb, t));
  }
  const scene = { id: b.id, name: b.name, hint: b.hint, bg: a.bg, layers };
  if (JSON.stringify(a.bg) !== JSON.stringify(b.bg)) scene.bg2 = b.bg;
  return scene;
}

// The drawing a transition uses: a morph without a shared picture falls back to a dissolve,
// and unknown kinds are drawn as a dissolve too.
export function transitionDrawing(tr) {
  const known = TRANSITIONS.some((k) => k.id === tr.type);
  if (!known) return 'fade';
  if (tr.type === 'morph' && !sharesPicture(tr.from, tr.to)) return 'fade';
  return tr.type;
}

export class Compositor {
  constructor(canvas, sources) {
    this.canvas = canvas;
    // Opaque, and without "desynchronized": that mode shows half-drawn frames in the preview.
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.sources = sources;
    this.identity = {
      name: 'Seu nome', role: 'Vandrel', title: 'Título do vídeo',
      accent: '#155DFC', accent2: '#0F4FDB', marca: true,
    };
    this.logo = null;
    if (typeof Image !== 'undefined') {
      this.logo = new Image();
      this.logo.src = new URL('../marca/vandrel-fundo-escuro.svg', import.meta.url).href;
    }
    this.camera = { mirror: true, look: 'natural', zoom: 1, offsetX: 0, offsetY: 0 };
    this.cursor = { x: 0.5, y: 0.5, inside: false };
    this.zoom = { on: false, level: 2, cur: { x: 0.5, y: 0.5, l: 1 } };
    this.highlight = false;
    this.bgOverride = null;
    this.caches = new Map();
    this.layerCanvases = new Map();
    this.blurSmall = makeCanvas(64, 36);
    this.blurMid = makeCanvas(256, 144);
    this.bufA = null;
    this.bufB = null;
    this.lastTime = typeof performance !== 'undefined' ? performance.now() : 0;
    // Benchmarks set this to learn what each piece of a frame costs; called after every piece.
    this.meter = null;
  }

  // One output frame: advance the mouse zoom, then draw the scene or the running transition.
  frame(active, tr, now = performance.now()) {
    const dt = clamp((now - this.lastTime) / 1000, 0, 0.1);
    this.lastTime = now;
    const z = this.zoom;
    const target = z.on ? z.level : 1;
    z.cur.l += (target - z.cur.l) * (1 - Math.exp(-7 * dt));
    if (this.cursor.inside) {
      const f = 1 - Math.exp(-5 * dt);
      z.cur.x += (this.cursor.x - z.cur.x) * f;
      z.cur.y += (this.cursor.y - z.cur.y) * f;
    }
    const size = [this.canvas.width, this.canvas.height];
    if (!tr) this.drawScene(this.ctx, size, active, 0);
    else this.drawTransition(tr, now, size);
  }

  thumbnail(ctx, w, h, scene) {
    this.drawScene(ctx, [w, h], scene, 0);
  }

  drawTransition(tr, now, size) {
    const [w, h] = size;
    const ctx = this.ctx;
    const p = transitionProgress(tr, now);
    const e = ease(p);
    const kind = transitionDrawing(tr);
    if (kind === 'morph') {
      this.drawScene(ctx, size, morphScene(tr.from, tr.to, e), e);
      return;
    }
    if (kind === 'cut') {
      this.drawScene(ctx, size, p < 0.5 ? tr.from : tr.to, 0);
      return;
    }
    if (!this.bufA || this.bufA.width !== w || this.bufA.height !== h) {
      this.bufA = makeCanvas(w, h);
      this.bufB = makeCanvas(w, h);
      this.bufActx = this.bufA.getContext('2d', { alpha: false });
      this.bufBctx = this.bufB.getContext('2d', { alpha: false });
    }
    const A = this.bufA;
    const B = this.bufB;
    // The flip shows one side at a time; the hidden side need not be painted.
    if (kind !== 'flip' || e < 0.5) this.drawScene(this.bufActx, size, tr.from, 0);
    if (kind !== 'flip' || e >= 0.5) this.drawScene(this.bufBctx, size, tr.to, 0);
    ctx.save();
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, w, h);
    switch (kind) {
      case 'slide': {
        const s = 1 - 0.07 * Math.sin(Math.PI * e);
        const ws = w * s;
        const hs = h * s;
        const gap = 0.04 * w;
        const y = (h - hs) / 2;
        ctx.drawImage(A, -e * (ws + gap) + (w - ws) / 2, y, ws, hs);
        ctx.drawImage(B, (1 - e) * (ws + gap) + (w - ws) / 2, y, ws, hs);
        break;
      }
      case 'zoom': {
        const sa = 1 + 0.35 * e;
        const sb = 0.82 + 0.18 * e;
        ctx.globalAlpha = 1 - e;
        ctx.drawImage(A, (w - w * sa) / 2, (h - h * sa) / 2, w * sa, h * sa);
        ctx.globalAlpha = e;
        ctx.drawImage(B, (w - w * sb) / 2, (h - h * sb) / 2, w * sb, h * sb);
        break;
      }
      case 'wipe': {
        ctx.drawImage(A, 0, 0);
        const off = e * (w + h);
        ctx.save();
        ctx.beginPath();
        ctx.moveTo(0, 0);
        ctx.lineTo(off, 0);
        ctx.lineTo(off - h, h);
        ctx.lineTo(0, h);
        ctx.closePath();
        ctx.clip();
        ctx.drawImage(B, 0, 0);
        ctx.restore();
        ctx.globalAlpha = Math.sin(Math.PI * e);
        ctx.strokeStyle = this.identity.accent;
        ctx.lineWidth = (6 * w) / 1920;
        ctx.beginPath();
        ctx.moveTo(off, 0);
        ctx.lineTo(off - h, h);
        ctx.stroke();
        break;
      }
      case 'iris': {
        ctx.drawImage(A, 0, 0);
        const inside = this.cursor.inside;
        const cx = inside ? this.cursor.x * w : w / 2;
        const cy = inside ? this.cursor.y * h : h / 2;
        ctx.beginPath();
        ctx.arc(cx, cy, e * Math.hypot(w, h), 0, Math.PI * 2);
        ctx.clip();
        ctx.drawImage(B, 0, 0);
        break;
      }
      case 'flip':
        if (e < 0.5) projectStrips(ctx, A, 0, 0, w, h, 'y', e * 180, w / 1920, 0.55);
        else projectStrips(ctx, B, 0, 0, w, h, 'y', -(1 - e) * 180, w / 1920, 0.55);
        break;
      default: // fade
        ctx.drawImage(A, 0, 0);
        ctx.globalAlpha = e;
        ctx.drawImage(B, 0, 0);
    }
    ctx.restore();
    this.meter?.('combinação', ctx);
  }

  drawScene(ctx, size, scene, bgMix = 0) {
    const [w, h] = Array.isArray(size) ? size : [size.w ?? size.width, size.h ?? size.height];
    const k = w / W;
    ctx.globalAlpha = 1;
    const meter = this.meter;
    this.drawBackground(ctx, w, h, scene.bg);
    if (scene.bg2 && bgMix > 0) {
      ctx.globalAlpha = Math.min(1, bgMix);
      this.drawBackground(ctx, w, h, scene.bg2);
      ctx.globalAlpha = 1;
    }
    meter?.(`fundo ${this.bgOverride || scene.bg?.tone || scene.bg?.type || 'solid'}`, ctx);
    const marca = this.identity.marca !== false;
    for (const layer of scene.layers) {
      if ((layer.opacity ?? 1) <= 0.01 || !(layer.w >= 2) || !(layer.h >= 2)) continue;
      if (!marca && layer.src === 'text' && layer.text?.kind === 'lower') continue;
      this.drawLayer(ctx, layer, k);
      meter?.(`${layer.src}${turnOf(layer) ? ' girada' : ''}`, ctx);
    }
    if (marca) this.drawMarca(ctx, scene, k, w, h);
    meter?.('marca', ctx);
  }

  drawMarca(ctx, scene, k, w, h) {
    const ownStrip = scene.layers.some((l) => l.src === 'text' && l.text?.kind === 'lower');
    if (!ownStrip) this.drawLayer(ctx, MARCA_NOME, k);
    const logo = this.logo;
    if (!logo || !logo.complete || !logo.naturalWidth || !logo.naturalHeight) return;
    const lh = 38 * k;
    const lw = (lh * logo.naturalWidth) / logo.naturalHeight;
    const sw = lw + 56 * k;
    const sh = lh + 48 * k;
    const x = w - MARCA_MARGEM * k - sw;
    const y = h - MARCA_MARGEM * k - sh;
    ctx.fillStyle = STRIP_FILL;
    ctx.beginPath();
    ctx.roundRect(x, y, sw, sh, Math.min(18 * k, sw / 2, sh / 2));
    ctx.fill();
    // The vector logo is rasterised once per size; drawing the SVG every frame costs more.
    const img = this.cached(`lg:${Math.round(lw)}x${Math.round(lh)}`, () => {
      const c = makeCanvas(Math.max(1, Math.round(lw)), Math.max(1, Math.round(lh)));
      c.getContext('2d').drawImage(logo, 0, 0, c.width, c.height);
      return c;
    });
    ctx.drawImage(img, x + 28 * k, y + 24 * k, lw, lh);
  }

  drawBackground(ctx, w, h, bg) {
    let kind = this.bgOverride || bg?.tone || bg?.type || 'solid';
    if (kind === 'solid') {
      ctx.fillStyle = bg?.color || '#000';
      ctx.fillRect(0, 0, w, h);
      return;
    }
    if (kind === 'blur') {
      const s = this.sources?.screen;
      const picture = s ? s.frame : null;
      if (picture && s.width > 0 && s.height > 0) {
        const small = this.blurSmall.getContext('2d');
        small.drawImage(picture, 0, 0, 64, 36);
        const mid = this.blurMid.getContext('2d');
        mid.filter = 'blur(3px)';
        mid.drawImage(this.blurSmall, -8, -8, 272, 160);
        mid.filter = 'none';
        const smoothing = ctx.imageSmoothingQuality;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(this.blurMid, 0, 0, w, h);
        ctx.imageSmoothingQuality = smoothing;
        ctx.fillStyle = 'rgba(8,9,13,0.45)';
        ctx.fillRect(0, 0, w, h);
        return;
      }
      kind = 'night';
    }
    const img = this.cached(`bg:${kind}:${w}x${h}`, () => this.paintBackground(kind, w, h));
    ctx.drawImage(img, 0, 0, w, h);
  }

  paintBackground(kind, w, h) {
    const c = makeCanvas(Math.max(1, w), Math.max(1, h));
    const g = c.getContext('2d', { alpha: false });
    if (kind === 'grid') {
      g.fillStyle = '#0a0b0f';
      g.fillRect(0, 0, w, h);
      const step = Math.max(1, Math.round(w / 48));
      g.fillStyle = 'rgba(255,255,255,0.07)';
      for (let y = step / 2; y < h; y += step) {
        for (let x = step / 2; x < w; x += step) g.fillRect(x, y, 2, 2);
      }
      const rg = g.createRadialGradient(0.5 * w, 0.4 * h, 0, 0.5 * w, 0.5 * h, 0.7 * w);
      rg.addColorStop(0, 'rgba(255,178,63,0.10)');
      rg.addColorStop(1, 'rgba(0,0,0,0.55)');
      g.fillStyle = rg;
      g.fillRect(0, 0, w, h);
      return c;
    }
    const pal = PALETTES[kind] || PALETTES.aurora;
    g.fillStyle = pal.base;
    g.fillRect(0, 0, w, h);
    for (const [color, bx, by, br, a] of pal.blobs) {
      const rg = g.createRadialGradient(bx * w, by * h, 0, bx * w, by * h, br * w);
      rg.addColorStop(0, hexA(color, a));
      rg.addColorStop(1, hexA(color, 0));
      g.fillStyle = rg;
      g.fillRect(0, 0, w, h);
    }
    // Grain keeps the soft gradients from banding once the video is compressed.
    const data = g.getImageData(0, 0, w, h);
    const px = data.data;
    for (let i = 0; i < px.length; i += 4) {
      const n = Math.random() * 6 - 3;
      px[i] += n;
      px[i + 1] += n;
      px[i + 2] += n;
    }
    g.putImageData(data, 0, 0);
    return c;
  }

  cached(key, make) {
    let v = this.caches.get(key);
    if (v !== undefined) return v;
    if (this.caches.size > CACHE_LIMIT) this.caches.clear();
    v = make();
    this.caches.set(key, v);
    return v;
  }

  drawLayer(ctx, layer, k) {
    const x = layer.x * k;
    const y = layer.y * k;
    const w = layer.w * k;
    const h = layer.h * k;
    const half = Math.min(w, h) / 2;
    const r = layer.radius === 'full' ? half : clamp((Number(layer.radius) || 0) * k, 0, half);
    const turn = turnOf(layer);
    ctx.globalAlpha = layer.opacity ?? 1;
    if (layer.src === 'text') {
      const img = this.textImage(layer, w, h, k);
      if (turn) projectStrips(ctx, img, x, y, w, h, turn.axis, turn.deg, k);
      else ctx.drawImage(img, x, y);
    } else if (turn) {
      const lc = this.layerCanvas(layer.id, k, Math.ceil(w), Math.ceil(h));
      const lctx = lc.getContext('2d');
      lctx.clearRect(0, 0, lc.width, lc.height);
      this.drawFlat(lctx, layer, 0, 0, w, h, r, k);
      const f = 1 - Math.abs(Math.sin((turn.deg * Math.PI) / 180)) * 0.12;
      this.drawShadow(ctx, layer, x + (w * (1 - f)) / 2, y + (h * (1 - f)) / 2, w * f, h * f, r * f, k);
      this.meter?.('sombra', ctx);
      projectStrips(ctx, lc, x, y, w, h, turn.axis, turn.deg, k);
    } else {
      this.drawShadow(ctx, layer, x, y, w, h, r, k);
      this.meter?.('sombra', ctx);
      this.drawFlat(ctx, layer, x, y, w, h, r, k);
    }
    ctx.globalAlpha = 1;
  }

  layerCanvas(id, k, w, h) {
    const key = `${id}:${k.toFixed(3)}`;
    let c = this.layerCanvases.get(key);
    if (!c) {
      c = makeCanvas(Math.max(1, w), Math.max(1, h));
      this.layerCanvases.set(key, c);
    } else if (c.width !== w || c.height !== h) {
      c.width = Math.max(1, w);
      c.height = Math.max(1, h);
    }
    return c;
  }

  drawFlat(ctx, layer, x, y, w, h, r, k) {
    const src = this.sources?.[layer.src];
    // Read once: a source may build its picture on access (a turned camera, for one).
    const picture = src ? src.frame : null;
    ctx.save();
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, r);
    ctx.clip();
    if (picture) {
      this.drawContent(ctx, layer, src, picture, x, y, w, h, k);
    } else {
      this.placeholder(ctx, layer, x, y, w, h, k);
    }
    ctx.restore();
    const b = layer.border;
    if (b && b.w > 0.2) {
      const bw = b.w * k;
      if (w - bw > 0 && h - bw > 0) {
        ctx.lineWidth = bw;
        ctx.strokeStyle = b.color === 'accent' ? this.accentGradient(ctx, x, y, w, h) : b.color;
        ctx.beginPath();
        ctx.roundRect(x + bw / 2, y + bw / 2, w - bw, h - bw, Math.max(0, r - bw / 2));
        ctx.stroke();
      }
    }
  }

  placeholder(ctx, layer, x, y, w, h, k) {
    ctx.fillStyle = '#16181f';
    ctx.fillRect(x, y, w, h);
    const size = Math.max(10, Math.min(28 * k, w / 14));
    ctx.font = `500 ${size}px ${LABEL_FONT}`;
    ctx.fillStyle = 'rgba(255,255,255,0.35)';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(layer.src === 'screen' ? 'Escolha uma tela' : 'Escolha uma câmera', x + w / 2, y + h / 2);
    ctx.textAlign = 'start';
    ctx.textBaseline = 'alphabetic';
  }

  accentGradient(ctx, x, y, w, h) {
    const g = ctx.createLinearGradient(x, y, x + w, y + h);
    g.addColorStop(0, this.identity.accent);
    g.addColorStop(1, this.identity.accent2);
    return g;
  }

  drawContent(ctx, layer, src, picture, x, y, w, h, k) {
    const fw = src.width;
    const fh = src.height;
    if (!(fw > 0) || !(fh > 0)) return;
    const isCamera = src.kind === 'camera';
    let cx = 0.5;
    let cy = 0.5;
    let mag = 1;
    if (isCamera) {
      mag = Math.max(1, Number(this.camera.zoom) || 1);
      cx = 0.5 + (Number(this.camera.offsetX) || 0);
      cy = 0.5 + (Number(this.camera.offsetY) || 0);
    } else if (this.zoom.cur.l > 1.01) {
      mag = this.zoom.cur.l;
      cx = this.zoom.cur.x;
      cy = this.zoom.cur.y;
    }
    const cw = 1 / mag;
    const ch = 1 / mag;
    let sx = clamp(cx - cw / 2, 0, 1 - cw) * fw;
    let sy = clamp(cy - ch / 2, 0, 1 - ch) * fh;
    let sw = cw * fw;
    let sh = ch * fh;
    const la = w / h;
    let dx = x;
    let dy = y;
    let dw = w;
    let dh = h;
    if (layer.fit === 'contain') {
      ctx.fillStyle = '#000';
      ctx.fillRect(x, y, w, h);
      const ca = sw / sh;
      if (ca > la) {
        dh = w / ca;
        dy = y + (h - dh) / 2;
      } else {
        dw = h * ca;
        dx = x + (w - dw) / 2;
      }
    } else if (sw / sh > la) {
      const nsw = sh * la;
      sx += (sw - nsw) / 2;
      sw = nsw;
    } else {
      // The camera keeps the face high in the frame: most of the cut comes from the bottom.
      const nsh = sw / la;
      sy += (sh - nsh) * (isCamera ? 0.35 : 0.5);
      sh = nsh;
    }
    const filter = isCamera ? LOOKS[this.camera.look]?.filter : '';
    if (filter) ctx.filter = filter;
    if (isCamera && this.camera.mirror) {
      ctx.save();
      ctx.translate(2 * dx + dw, 0);
      ctx.scale(-1, 1);
      ctx.drawImage(picture, sx, sy, sw, sh, dx, dy, dw, dh);
      ctx.restore();
    } else {
      ctx.drawImage(picture, sx, sy, sw, sh, dx, dy, dw, dh);
    }
    if (filter) ctx.filter = 'none';
    if (!isCamera && this.highlight && this.cursor.inside) {
      const px = dx + ((this.cursor.x * fw - sx) / sw) * dw;
      const py = dy + ((this.cursor.y * fh - sy) / sh) * dh;
      const R = 34 * k * Math.max(1, 0.7 * mag);
      const g = ctx.createRadialGradient(px, py, 0, px, py, R);
      g.addColorStop(0, 'rgba(255,178,63,0.42)');
      g.addColorStop(0.7, 'rgba(255,178,63,0.22)');
      g.addColorStop(1, 'rgba(255,178,63,0)');
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(px, py, R, 0, Math.PI * 2);
      ctx.fill();
    }
  }

  drawShadow(ctx, layer, x, y, w, h, r, k) {
    const s = layer.shadow;
    if (!s || !(s.alpha > 0)) return;
    const blur = Math.max(4, Math.round((s.blur * k) / 4) * 4);
    const rq = Math.max(0, Math.round(r / 4) * 4);
    const pad = Math.ceil(1.5 * blur) + 2;
    const c = pad + rq + 1;
    const dx = x - pad;
    const dy = y - pad + (s.y || 0) * k;
    const dw = w + 2 * pad;
    const dh = h + 2 * pad;
    if (dw < 2 * c || dh < 2 * c) return;
    const S = 2 * c + 2;
    const sprite = this.cached(`sh:${rq}:${blur}`, () => {
      const cv = makeCanvas(S, S);
      const g = cv.getContext('2d');
      // The shape sits off-canvas; only its offset shadow lands on the sprite.
      g.shadowColor = '#000';
      g.shadowBlur = blur;
      g.shadowOffsetX = 2 * S;
      g.fillStyle = '#000';
      g.beginPath();
      g.roundRect(pad - 2 * S, pad, S - 2 * pad, S - 2 * pad, rq);
      g.fill();
      return cv;
    });
    const prev = ctx.globalAlpha;
    const smooth = ctx.imageSmoothingEnabled;
    ctx.globalAlpha = prev * s.alpha;
    // The stretched pieces come from a band that is constant along the stretch, and corners are
    // copied unscaled, so plain sampling gives the same shadow; filtered resampling of pieces as
    // large as the layer would cost as much as drawing the layer itself on a CPU canvas.
    ctx.imageSmoothingEnabled = false;
    const mw = dw - 2 * c;
    const mh = dh - 2 * c;
    const cols = [[0, c, dx, c], [c, 2, dx + c, mw], [c + 2, c, dx + dw - c, c]];
    const rows = [[0, c, dy, c], [c, 2, dy + c, mh], [c + 2, c, dy + dh - c, c]];
    for (const [sy, sh, ty, th] of rows) {
      for (const [sx, sw, tx, tw] of cols) {
        if (tw > 0 && th > 0) ctx.drawImage(sprite, sx, sy, sw, sh, tx, ty, tw, th);
      }
    }
    ctx.imageSmoothingEnabled = smooth;
    ctx.globalAlpha = prev;
  }

  fill(template) {
    if (typeof template !== 'string') return '';
    return template.replace(/\{(name|role|title)\}/g, (_, key) => String(this.identity[key] ?? ''));
  }

  textImage(layer, w, h, k) {
    const t = layer.text || {};
    const line1 = this.fill(t.line1);
    const line2 = this.fill(t.line2);
    const key = `tx:${t.kind}:${line1}|${line2}:${Math.round(w)}x${Math.round(h)}:${this.identity.accent}`;
    return this.cached(key, () => this.paintText(t.kind, line1, line2, w, h, k));
  }

  paintText(kind, line1, line2, w, h, k) {
    const c = makeCanvas(Math.max(1, Math.ceil(w)), Math.max(1, Math.ceil(h)));
    const g = c.getContext('2d');
    g.textBaseline = 'alphabetic';
    if (kind === 'lower') {
      const margin = 30 * k;
      const bar = 8 * k;
      const f1 = `650 ${38 * k}px ${TEXT_FONT}`;
      const f2 = `450 ${25 * k}px ${TEXT_FONT}`;
      g.font = f1;
      const w1 = g.measureText(line1).width;
      g.font = f2;
      const w2 = g.measureText(line2).width;
      const stripW = Math.min(w, Math.max(w1, w2) + 2 * margin + bar);
      const rad = Math.min(18 * k, stripW / 2, h / 2);
      g.beginPath();
      g.roundRect(0, 0, stripW, h, rad);
      g.fillStyle = STRIP_FILL;
      g.fill();
      // The accent bar follows the strip's rounded left corners.
      g.save();
      g.clip();
      const grad = g.createLinearGradient(0, 0, 0, h);
      grad.addColorStop(0, this.identity.accent);
      grad.addColorStop(1, this.identity.accent2);
      g.fillStyle = grad;
      g.fillRect(0, 0, bar, h);
      g.restore();
      const maxW = Math.max(1, stripW - bar - 1.5 * margin);
      g.font = f1;
      g.fillStyle = '#fff';
      g.fillText(line1, bar + margin, 0.5 * h, maxW);
      g.font = f2;
      g.fillStyle = 'rgba(255,255,255,0.68)';
      g.fillText(line2, bar + margin, 0.82 * h, maxW);
    } else if (kind === 'title') {
      g.textAlign = 'center';
      let size = 92 * k;
      g.font = `700 ${size}px ${TEXT_FONT}`;
      while (g.measureText(line1).width > w && size > 20) {
        size = Math.max(20, size - 4);
        g.font = `700 ${size}px ${TEXT_FONT}`;
      }
      g.fillStyle = '#fff';
      g.shadowColor = 'rgba(0,0,0,0.35)';
      g.shadowBlur = 24 * k;
      g.fillText(line1, w / 2, 0.45 * h);
      g.shadowColor = 'transparent';
      g.shadowBlur = 0;
      g.font = `500 ${36 * k}px ${TEXT_FONT}`;
      g.fillStyle = this.identity.accent;
      g.fillText(line2, w / 2, 0.72 * h, w);
    } else {
      g.font = `700 ${56 * k}px ${TEXT_FONT}`;
      g.fillStyle = '#fff';
      g.fillText(line1, 0, 0.7 * h, w);
    }
    return c;
  }
}
