// Compositor: draws one scene (background, layers, brand) onto the output canvas with
// Canvas 2D only, plus the scene-change transitions. Everything here runs on the page's
// main thread; caches and work surfaces are shared by output frames and thumbnails.
//
// Sections, each with its own small interface: the transitions' pure functions; Backgrounds
// (palettes, cached paintings, the blurred screen); TextStrips (name strips, titles, headings);
// StaticLayers (the pieces of a scene that do not change, kept as one base picture); and the
// drawing core, the Compositor, which cuts a scene into pieces and draws them.

import { W, LOOKS } from './layouts.js';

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
// `iw`×`ih` is the part of `img` to project, from its top-left corner (the whole image by default).
// `shows([x, y, w, h])`, when given, leaves out the strips whose rectangle it returns false for.
export function projectStrips(ctx, img, x, y, w, h, axis, deg, k, persp = 1, iw = img.width, ih = img.height, shows = null) {
  const th = (deg * Math.PI) / 180;
  const cos = Math.cos(th);
  if (Math.abs(cos) < 0.02) return 0;
  const sin = Math.sin(th);
  const P = 2200 * k * persp;
  const L = axis === 'y' ? w : h;
  const n = clamp(Math.round(L / (14 * Math.max(k, 0.5))), 16, 96);
  const cx = x + w / 2;
  const cy = y + h / 2;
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
      if (!shows || shows([cx + start, cy - dh / 2, span + 0.6, dh])) {
        ctx.drawImage(img, (i / n) * iw, 0, iw / n, ih, cx + start, cy - dh / 2, span + 0.6, dh);
      }
    } else {
      const dw = w * scale;
      if (!shows || shows([cx - dw / 2, cy + start, dw, span + 0.6])) {
        ctx.drawImage(img, 0, (i / n) * ih, iw, ih / n, cx - dw / 2, cy + start, dw, span + 0.6);
      }
    }
    p0 = p1;
    s0 = s1;
  }
  return n;
}

// The largest step, in output pixels, where two strips of a turned picture meet.
const STEP_PX = 1;

// The strip projection's mapping of a point of the layer x, y, w×h (in its own pixels u, v from its
// top-left corner) to the output, without the strips' steps.
function projectPoint(u, v, w, h, axis, sin, cos, P, cx, cy) {
  if (axis === 'y') {
    const d = u - w / 2;
    const s = P / (P + d * sin);
    return [cx + d * cos * s, cy + (v - h / 2) * s];
  }
  const d = v - h / 2;
  const s = P / (P + d * sin);
  return [cx + (u - w / 2) * s, cy + d * cos * s];
}

// Puts the turned outline of a rounded rectangle (inset by `inset` within the layer) on ctx's path.
function projectedOutline(ctx, x, y, w, h, r, inset, axis, deg, k) {
  const th = (deg * Math.PI) / 180;
  const sin = Math.sin(th);
  const cos = Math.cos(th);
  const P = 2200 * k;
  const cx = x + w / 2;
  const cy = y + h / 2;
  const a = inset;
  const bw = w - inset;
  const bh = h - inset;
  const rr = clamp(r - inset, 0, Math.min(bw - a, bh - a) / 2);
  // Each edge in pieces of about 24 px, so that the perspective bends nothing visibly; each corner in 6.
  const points = [];
  const edge = (u0, v0, u1, v1) => {
    const n = Math.max(1, Math.ceil(Math.hypot(u1 - u0, v1 - v0) / 24));
    for (let i = 0; i < n; i++) points.push([u0 + ((u1 - u0) * i) / n, v0 + ((v1 - v0) * i) / n]);
  };
  const corner = (ou, ov, from) => {
    for (let i = 0; i < 6; i++) {
      const ang = from + (i / 6) * (Math.PI / 2);
      points.push([ou + rr * Math.cos(ang), ov + rr * Math.sin(ang)]);
    }
  };
  edge(a + rr, a, bw - rr, a);
  corner(bw - rr, a + rr, -Math.PI / 2);
  edge(bw, a + rr, bw, bh - rr);
  corner(bw - rr, bh - rr, 0);
  edge(bw - rr, bh, a + rr, bh);
  corner(a + rr, bh - rr, Math.PI / 2);
  edge(a, bh - rr, a, a + rr);
  corner(a + rr, a + rr, Math.PI);
  ctx.beginPath();
  for (const [i, [u, v]] of points.entries()) {
    const [px, py] = projectPoint(u, v, w, h, axis, sin, cos, P, cx, cy);
    if (i === 0) ctx.moveTo(px, py);
    else ctx.lineTo(px, py);
  }
  ctx.closePath();
}

// Turns the part `src` [sx, sy, sw, sh] of `img`, shown flat at `dst` [dx, dy, dw, dh] within the layer
// `layer` [x, y, w, h], as projectStrips turns the whole layer: the same strips, straight from the picture,
// so that a turned picture is resampled once. Each strip is as tall as its taller end, for the
// outline's clip to cut its edge; `shows` as for projectStrips.
export function projectPicture(ctx, img, src, dst, layer, axis, deg, k, shows = null) {
  const th = (deg * Math.PI) / 180;
  const cos = Math.cos(th);
  if (Math.abs(cos) < 0.02) return 0;
  const sin = Math.sin(th);
  const [x, y, w, h] = layer;
  const [sx, sy, sw, sh] = src;
  const [dx, dy, dw, dh] = dst;
  const P = 2200 * k;
  const L = axis === 'y' ? w : h;
  // The outline's clip keeps the edge smooth; inside, a strip's constant scale puts a step where it meets
  // the next one, largest at the picture's far edge: as many strips as keep that step within a pixel.
  const across = (axis === 'y' ? h : w) / 2;
  const steps = Math.abs(P / (P - (L / 2) * sin) - P / (P + (L / 2) * sin)) * across;
  const n = clamp(Math.ceil(steps / STEP_PX), 16, clamp(Math.round(L / (14 * Math.max(k, 0.5))), 16, 96));
  const cx = x + w / 2;
  const cy = y + h / 2;
  // Along the turn: where the picture starts and ends, in the layer's own pixels.
  const a0 = axis === 'y' ? dx - x : dy - y;
  const a1 = a0 + (axis === 'y' ? dw : dh);
  // Across it: the picture's extent about the layer's middle.
  const c0 = axis === 'y' ? dy - cy : dx - cx;
  const c1 = c0 + (axis === 'y' ? dh : dw);
  const at = (t) => {
    const d = t - L / 2;
    const s = P / (P + d * sin);
    return [d * cos * s, s];
  };
  let drawn = 0;
  for (let i = 0; i < n; i++) {
    const t0 = Math.max(a0, (i * L) / n);
    const t1 = Math.min(a1, ((i + 1) * L) / n);
    if (t1 <= t0) continue;
    const [p0, s0] = at(t0);
    const [p1, s1] = at(t1);
    const scale = Math.max(s0, s1);
    const start = Math.min(p0, p1);
    const span = Math.abs(p1 - p0) + 0.6;
    const from = c0 * scale;
    const extent = (c1 - c0) * scale;
    const f0 = (t0 - a0) / (a1 - a0);
    const f1 = (t1 - a0) / (a1 - a0);
    const rect = axis === 'y' ? [cx + start, cy + from, span, extent] : [cx + from, cy + start, extent, span];
    if (shows && !shows(rect)) continue;
    if (axis === 'y') ctx.drawImage(img, sx + f0 * sw, sy, (f1 - f0) * sw, sh, ...rect);
    else ctx.drawImage(img, sx, sy + f0 * sh, sw, (f1 - f0) * sh, ...rect);
    drawn++;
  }
  return drawn;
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

// Where the pictures of a whole-frame change go at eased progress e on a w×h output.
function changeGeometry(kind, e, w, h, centre) {
  if (kind === 'slide') {
    const s = 1 - 0.07 * Math.sin(Math.PI * e);
    const ws = w * s;
    const hs = h * s;
    const gap = 0.04 * w;
    return { s, ws, hs, y: (h - hs) / 2, ax: -e * (ws + gap) + (w - ws) / 2, bx: (1 - e) * (ws + gap) + (w - ws) / 2 };
  }
  if (kind === 'zoom') return { sa: 1 + 0.35 * e, sb: 0.82 + 0.18 * e };
  if (kind === 'wipe') return { off: e * (w + h) };
  if (kind === 'iris') return { centre, r: e * Math.hypot(w, h) };
  return {};
}

// A region of whole pixels as a few rectangles [x0, y0, x1, y1], in bands of rows: `spans(y0, y1)`
// gives the [x0, x1, ...] pairs of a band. Each rectangle becomes a clip of its own: a picture
// drawn through a slanted or round clip, or through many rectangles at once, is resampled a
// little differently even where the clip covers it whole.
const BANDS = 6;
function bands(w, h, spans) {
  const out = [];
  const step = Math.ceil(h / BANDS);
  for (let y0 = 0; y0 < h; y0 += step) {
    const y1 = Math.min(h, y0 + step);
    const xs = spans(y0, y1);
    for (let i = 0; i + 1 < xs.length; i += 2) {
      const x0 = clamp(xs[i], 0, w);
      const x1 = clamp(xs[i + 1], 0, w);
      if (x1 > x0) out.push([x0, y0, x1, y1]);
    }
  }
  return out;
}

// The part of each scene's own frame that a whole-frame change shows, so that only that part is
// drawn: `a` and `b` are null for a side that shows nothing, true for all of it, else
// { cells, hides, holds }: the `cells` hold every pixel needed, `hides(r)` says a pixel rectangle
// lies wholly outside what is needed and `holds(r)` wholly inside. Margins of three pixels keep
// the filtered enlargements and the antialiased edges of the change exactly as drawn from whole
// pictures.
function sceneViews(kind, geo, w, h) {
  const M = 3;
  const bounds = (x0, y0, x1, y1) => {
    const r = [Math.max(0, Math.floor(x0)), Math.max(0, Math.floor(y0)), Math.min(w, Math.ceil(x1)), Math.min(h, Math.ceil(y1))];
    return empty(r) ? null : r;
  };
  const rectView = (r) => r && {
    cells: [r],
    hides: (q) => !meets(r, q),
    holds: (q) => q[0] >= r[0] && q[1] >= r[1] && q[2] <= r[2] && q[3] <= r[3],
  };
  // `true`: the whole scene, drawn as on its own.
  const full = true;
  switch (kind) {
    case 'slide': {
      const { s, ax, bx } = geo;
      return { a: rectView(bounds(-ax / s - M, 0, (w - ax) / s + M, h)), b: rectView(bounds(-bx / s - M, 0, (w - bx) / s + M, h)) };
    }
    case 'zoom': {
      const x = (w - w / geo.sa) / 2;
      const y = (h - h / geo.sa) / 2;
      return { a: rectView(bounds(x - M, y - M, w - x + M, h - y + M)), b: full };
    }
    case 'wipe': {
      // B shows where x + y < off; A is kept up to a little beyond that line, B a little past it.
      const { off } = geo;
      const ra = bounds(off - h - M - 1, 0, w, h);
      const rb = bounds(0, 0, off + M + 1, h);
      const a = ra && {
        cells: bands(w, h, (y0, y1) => [Math.floor(off - y1 - M), w]),
        hides: (q) => !meets(ra, q) || q[2] + q[3] <= off - M - 1,
        holds: (q) => q[0] + q[1] >= off - M + 1,
      };
      const b = rb && {
        cells: bands(w, h, (y0) => [0, Math.ceil(off - y0 + M)]),
        hides: (q) => !meets(rb, q) || q[0] + q[1] >= off + M + 1,
        holds: (q) => q[2] + q[3] <= off + M - 1,
      };
      return { a, b };
    }
    case 'iris': {
      const [cx, cy] = geo.centre;
      const { r } = geo;
      const nearest = (q) => Math.hypot(Math.max(q[0] - cx, cx - q[2], 0), Math.max(q[1] - cy, cy - q[3], 0));
      const farthest = (q) => Math.hypot(Math.max(Math.abs(q[0] - cx), Math.abs(q[2] - cx)), Math.max(Math.abs(q[1] - cy), Math.abs(q[3] - cy)));
      // Half the chord of a circle of radius `radius` at height y, or null above or below it.
      const chord = (radius, y) => (Math.abs(y - cy) < radius ? Math.sqrt(radius * radius - (y - cy) ** 2) : null);
      const hole = r - M;
      const a = hole <= 0 ? full : {
        // Each band keeps out only what its narrowest row of the hole leaves out.
        cells: bands(w, h, (y0, y1) => {
          const half = chord(hole, Math.abs(y0 - cy) > Math.abs(y1 - cy) ? y0 : y1);
          return half === null ? [0, w] : [0, Math.ceil(cx - half), Math.floor(cx + half), w];
        }),
        hides: (q) => farthest(q) <= hole - 1,
        holds: (q) => nearest(q) >= hole + 1,
      };
      const rb = r > 0 ? bounds(cx - r - M, cy - r - M, cx + r + M, cy + r + M) : null;
      const b = rb && {
        cells: bands(w, h, (y0, y1) => {
          const half = chord(r + M, clamp(cy, y0, y1));
          return half === null ? [] : [Math.floor(cx - half), Math.ceil(cx + half)];
        }),
        hides: (q) => nearest(q) >= r + M + 1,
        holds: (q) => farthest(q) <= r + M - 1,
      };
      return { a, b };
    }
    default:
      return { a: full, b: full };
  }
}

// ---- Backgrounds: palettes, their cached paintings and the blurred screen ----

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

// The kind a background spec paints as: the global override wins, then the tone, then the type.
export function backgroundKind(bg, override) {
  return override || bg?.tone || bg?.type || 'solid';
}

// Paints scene backgrounds. Palette and grid paintings go into the shared cache once per kind and
// size; the blurred screen is the one background that changes with every screen frame.
class Backgrounds {
  constructor(cached) {
    this.cached = cached;
    this.small = makeCanvas(64, 36);
    this.mid = makeCanvas(256, 144);
    // The screen frame the small blurred surface was made from: the output runs faster than a screen that
    // does not change, and shrinking a full frame is the costly part of the blur.
    this.blurredFrom = null;
    // Set while two scenes of one frame both show the blurred screen over much of the frame: the
    // enlargement, which costs as much as the rest of such a scene, is then made once and copied for
    // each. `made` counts small surfaces, so that a new one is enlarged again.
    this.shared = false;
    this.made = 0;
    // Enlargements kept by size ("WxH" -> { canvas, from }): the output's and the thumbnails'.
    this.kept = new Map();
    // The output frame being drawn (the compositor counts them) and the one the small surface was made in:
    // a surface made in an earlier frame comes from a still screen.
    this.frameNo = 0;
    this.madeIn = -1;
  }

  // The kept enlargement at w×h of the current small surface, enlarged anew only for a new one.
  enlarged(w, h) {
    const key = `${w}x${h}`;
    let entry = this.kept.get(key);
    if (!entry) {
      if (this.kept.size >= 3) this.kept.clear();
      entry = { canvas: makeCanvas(w, h), from: -1 };
      this.kept.set(key, entry);
    }
    if (entry.from !== this.made) {
      this.enlarge(entry.canvas.getContext('2d', { alpha: false }), w, h);
      entry.from = this.made;
    }
    return entry.canvas;
  }

  // Whether the background follows the screen's picture (and so cannot be kept between frames).
  isLive(bg, override, screen) {
    return backgroundKind(bg, override) === 'blur' && !!screen;
  }

  // `screen` is { picture, width, height } of the screen source when it has a picture, else null.
  draw(ctx, w, h, bg, override, screen) {
    let kind = backgroundKind(bg, override);
    if (kind === 'solid') {
      ctx.fillStyle = bg?.color || '#000';
      ctx.fillRect(0, 0, w, h);
      return;
    }
    if (kind === 'blur') {
      if (screen) {
        this.drawBlurred(ctx, w, h, screen.picture, screen.version);
        return;
      }
      kind = 'night';
    }
    const img = this.cached(`bg:${kind}:${w}x${h}`, () => this.paint(kind, w, h));
    ctx.drawImage(img, 0, 0, w, h);
  }

  // Shrinking to 64 px wide and enlarging again blurs by itself; the small blur only smooths the
  // blocks. The veil goes onto the 256x144 surface rather than over the whole frame, and the
  // enlargement is bilinear at the lowest quality setting: on a picture this soft it gives the
  // cubic result within two levels, at a sixth of its cost (the better settings take a slower,
  // more precise path through every pixel of the frame).
  drawBlurred(ctx, w, h, picture, version = undefined) {
    const from = this.blurredFrom;
    if (version === undefined || !from || from.picture !== picture || from.version !== version) {
      this.blurSurface(picture);
      this.blurredFrom = version === undefined ? null : { picture, version };
    }
    // A still screen (its surface made in an earlier frame) is enlarged once and then only copied, as is a
    // surface both scenes of a change show; a surface new in this frame goes straight onto it.
    if (this.shared || this.madeIn !== this.frameNo) {
      ctx.drawImage(this.enlarged(w, h), 0, 0);
      return;
    }
    this.enlarge(ctx, w, h);
  }

  enlarge(ctx, w, h) {
    const smoothing = ctx.imageSmoothingQuality;
    ctx.imageSmoothingQuality = 'low';
    ctx.drawImage(this.mid, 0, 0, w, h);
    ctx.imageSmoothingQuality = smoothing;
  }

  blurSurface(picture) {
    this.made++;
    this.madeIn = this.frameNo;
    const small = this.small.getContext('2d');
    small.drawImage(picture, 0, 0, 64, 36);
    // The blurred edge lets a little of what lies beneath through: black, not the last frame, so
    // that every frame of the same picture is the same.
    const mid = this.mid.getContext('2d', { alpha: false });
    mid.fillStyle = '#000';
    mid.fillRect(0, 0, 256, 144);
    mid.filter = 'blur(3px)';
    mid.drawImage(this.small, -8, -8, 272, 160);
    mid.filter = 'none';
    mid.fillStyle = 'rgba(8,9,13,0.45)';
    mid.fillRect(0, 0, 256, 144);
  }

  paint(kind, w, h) {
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
}

// ---- Text strips: name strips, titles and headings painted once per text, size and accent ----

const TEXT_FONT = '"Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif';
const STRIP_FILL = 'rgba(12,13,18,0.82)';

class TextStrips {
  // `identity` returns the identity record in use (the compositor's may be replaced whole);
  // `peek(key)` reads the shared cache without adding to it.
  constructor(cached, identity, peek) {
    this.cached = cached;
    this.identity = identity;
    this.peek = peek;
  }

  fill(template) {
    if (typeof template !== 'string') return '';
    const id = this.identity();
    return template.replace(/\{(name|role|title)\}/g, (_, key) => String(id[key] ?? ''));
  }

  // The cache key holds every input of the painting, so a changed text, size or accent is a new image.
  // `keep` false paints a missing image without keeping it: a morph's layers take a new size every
  // frame, and keeping each one would soon fill the shared cache and empty it, backgrounds included.
  // A flat name strip or heading narrower than its box is the same picture in any wider box of its
  // height, so with `flat` such a missing image is painted at its own width and kept under that.
  image(layer, w, h, k, keep = true, flat = false) {
    const t = layer.text || {};
    const line1 = this.fill(t.line1);
    const line2 = this.fill(t.line2);
    const id = this.identity();
    const key = (width) => `tx:${t.kind}:${line1}|${line2}:${width}x${Math.round(h)}:${id.accent}`;
    const exact = key(Math.round(w));
    const make = () => this.paint(t.kind, line1, line2, w, h, k);
    if (keep) return this.cached(exact, make);
    const own = flat ? this.ownWidth(t.kind, line1, line2, k) : null;
    if (own === null || own >= w) return this.peek(exact) ?? make();
    return this.peek(exact) ?? this.cached(`${key(own)}:own`, () => this.paint(t.kind, line1, line2, own, h, k));
  }

  // The width in whole pixels that a strip or heading needs, with two clear pixels after it; null
  // for kinds whose picture depends on the box's width (the centred title).
  ownWidth(kind, line1, line2, k) {
    if (kind === 'title') return null;
    if (!this.measure) this.measure = makeCanvas(1, 1).getContext('2d');
    const g = this.measure;
    const width = (font, text) => {
      g.font = font;
      const m = g.measureText(text);
      return Math.max(m.width, m.actualBoundingBoxRight);
    };
    if (kind === 'lower') {
      const ink = Math.max(width(`650 ${38 * k}px ${TEXT_FONT}`, line1), width(`450 ${25 * k}px ${TEXT_FONT}`, line2));
      return Math.ceil(ink + 2 * 30 * k + 8 * k) + 2;
    }
    return Math.ceil(width(`700 ${56 * k}px ${TEXT_FONT}`, line1)) + 2;
  }

  paint(kind, line1, line2, w, h, k) {
    const id = this.identity();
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
      grad.addColorStop(0, id.accent);
      grad.addColorStop(1, id.accent2);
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
      g.fillStyle = id.accent;
      g.fillText(line2, w / 2, 0.72 * h, w);
    } else {
      g.font = `700 ${56 * k}px ${TEXT_FONT}`;
      g.fillStyle = '#fff';
      g.fillText(line1, 0, 0.7 * h, w);
    }
    return c;
  }
}

// ---- Static layers: what a scene draws the same way every frame, kept as one picture ----

// A frame is a list of pieces in drawing order (background, shadows, layer bodies, texts, brand),
// each with the pixel rectangle it may touch; `plain` pieces have no outline of their own that a
// cut through them would smooth differently, and `fill` pieces (backgrounds) cover the frame.
// A piece is live when it shows a source's picture (or the blurred screen); every other piece
// draws the same pixels every frame. The static pieces
// are painted once into a base picture, except where an earlier live piece may lie under them:
// there they are drawn again each frame, after that live piece, clipped to exactly those cells.
// Each pixel thus receives the same sequence of pieces as when everything is drawn every frame.

// Pixel rectangle [x0, y0, x1, y1] that a drawing inside (x, y, w, h) may touch, antialiasing included.
function touched(x, y, w, h, fw, fh) {
  return [
    Math.max(0, Math.floor(x) - 1), Math.max(0, Math.floor(y) - 1),
    Math.min(fw, Math.ceil(x + w) + 1), Math.min(fh, Math.ceil(y + h) + 1),
  ];
}

const empty = (r) => r[2] <= r[0] || r[3] <= r[1];
const meets = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];

// Splits `r` along the edges of `others` into cells lying inside some of them and cells outside all.
function splitCells(r, others) {
  const cut = (lo, hi, i) => [...new Set([lo, hi, ...others.flatMap((o) => [o[i], o[i + 2]])])]
    .filter((v) => v >= lo && v <= hi).sort((a, b) => a - b);
  const xs = cut(r[0], r[2], 0);
  const ys = cut(r[1], r[3], 1);
  const inside = [];
  const outside = [];
  for (let j = 0; j + 1 < ys.length; j++) {
    for (let i = 0; i + 1 < xs.length; i++) {
      const cell = [xs[i], ys[j], xs[i + 1], ys[j + 1]];
      (others.some((o) => meets(o, cell)) ? inside : outside).push(cell);
    }
  }
  return { inside, outside };
}

function clipCells(ctx, cells) {
  ctx.beginPath();
  for (const c of cells) ctx.rect(c[0], c[1], c[2] - c[0], c[3] - c[1]);
  ctx.clip();
}

// Extent of an image turned by the strip projection (see projectStrips), for the pixel rectangle.
function projectedBox(x, y, w, h, axis, deg, k, persp = 1) {
  const th = (deg * Math.PI) / 180;
  const P = 2200 * k * persp;
  const L = axis === 'y' ? w : h;
  const d = L / 2;
  const s0 = P / (P - d * Math.sin(th));
  const s1 = P / (P + d * Math.sin(th));
  const half = d * Math.abs(Math.cos(th)) * Math.max(s0, s1);
  const across = ((axis === 'y' ? h : w) * Math.max(s0, s1)) / 2;
  const cx = x + w / 2;
  const cy = y + h / 2;
  return axis === 'y'
    ? [cx - half - 1, cy - across, 2 * half + 2, 2 * across]
    : [cx - across, cy - half - 1, 2 * across, 2 * half + 2];
}

// Cache of base pictures by everything they depend on, bounded by their total pixels (about six
// output frames); the least recently used go first.
const BASE_PIXELS = 6 * 1920 * 1080;

class StaticLayers {
  constructor() {
    this.plans = new Map();
    this.pixels = 0;
  }

  // The plan for `key`, made by `make` on a miss.
  get(key, make) {
    let plan = this.plans.get(key);
    if (plan) {
      this.plans.delete(key);
      this.plans.set(key, plan);
      return plan;
    }
    plan = make();
    this.plans.set(key, plan);
    this.pixels += plan.pixels;
    for (const [old, p] of this.plans) {
      if (this.pixels <= BASE_PIXELS || old === key) break;
      this.plans.delete(old);
      this.pixels -= p.pixels;
    }
    return plan;
  }

  // Paints the static pieces into a base of w×h and returns what each frame still has to draw.
  static plan(pieces, w, h) {
    const live = [];
    const steps = [];
    let base = null;
    let g = null;
    for (const piece of pieces) {
      if (empty(piece.rect)) continue;
      if (piece.live) {
        live.push(piece.rect);
        steps.push({ piece, cells: null });
        continue;
      }
      const under = live.filter((r) => meets(r, piece.rect));
      if (!base) {
        base = makeCanvas(w, h);
        g = base.getContext('2d', { alpha: false });
        // Pixels that only live pieces ever cover are drawn over every frame.
        g.fillStyle = '#000';
        g.fillRect(0, 0, w, h);
      }
      if (!under.length) {
        piece.draw(g);
        continue;
      }
      // An outline cut at the cells' edges is smoothed a little differently: such a piece is drawn
      // whole every frame instead, and what comes after it is kept off it as off a live piece.
      if (!piece.plain) {
        live.push(piece.rect);
        steps.push({ piece, cells: null });
        continue;
      }
      const { inside, outside } = splitCells(piece.rect, under);
      if (outside.length) {
        g.save();
        clipCells(g, outside);
        piece.draw(g);
        g.restore();
      }
      steps.push({ piece, cells: inside.length === 1 && inside[0].join() === piece.rect.join() ? null : inside });
    }
    // When the first piece is live, the base holds nothing that is ever seen.
    const baseSeen = pieces.length && !empty(pieces[0].rect) && !pieces[0].live;
    // What kept pieces still have to say every frame.
    const notes = pieces.filter((p) => p.note && !p.live).map((p) => p.note);
    return { base: baseSeen ? base : null, steps, notes, pixels: baseSeen ? w * h : 1 };
  }

  static draw(ctx, plan) {
    if (plan.base) ctx.drawImage(plan.base, 0, 0);
    for (const { piece, cells } of plan.steps) {
      if (!cells) {
        piece.draw(ctx);
        continue;
      }
      ctx.save();
      clipCells(ctx, cells);
      piece.draw(ctx);
      ctx.restore();
    }
  }
}

// ---- The drawing core ----

// Eleven scene thumbnails every half second: two per output frame finish them in six frames.
const THUMBNAILS_PER_FRAME = 2;
// Output frames of one screen frame before the screen is kept with the static pieces (half a second at 30
// frames per second): a screen that changes now and then, as while typing, is not rebuilt into a base at
// every change.
const STILL_FRAMES = 15;

const LABEL_FONT = '"Segoe UI", system-ui, sans-serif';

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
    this.cameraScale = 0; // output pixels per camera picture pixel, the most in the current frame
    this.screenSize = null; // see noteScreenSize
    this.cursor = { x: 0.5, y: 0.5, inside: false };
    this.zoom = { on: false, level: 2, cur: { x: 0.5, y: 0.5, l: 1 } };
    this.highlight = false;
    this.bgOverride = null;
    this.caches = new Map();
    this.layerCanvases = new Map();
    const cached = (key, make) => this.cached(key, make);
    this.backgrounds = new Backgrounds(cached);
    this.strips = new TextStrips(cached, () => this.identity, (key) => this.caches.get(key));
    this.bases = new StaticLayers();
    this.staticCache = true;
    // The sources' pictures as read at the start of the current drawing.
    this.pictures = null;
    this.thumbnailQueue = new Map();
    // The screen frame the output showed last, and for how many output frames running.
    this.still = { version: undefined, frames: 0 };
    this.bufA = null;
    this.bufB = null;
    this.lastTime = typeof performance !== 'undefined' ? performance.now() : 0;
    // Benchmarks set this to learn what each piece of a frame costs; called after every piece.
    this.meter = null;
    // The part of the frame being drawn that is seen (see sceneViews), while a scene is drawn for it.
    this.view = null;
    // While a morph's in-between scene is drawn: the sizes ("WxH") and heights of its two scenes'
    // text layers.
    this.morphing = null;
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
    this.backgrounds.frameNo++;
    this.cameraScale = 0;
    this.screenSize = null;
    if (!tr) this.drawScene(this.ctx, size, active, 0);
    else this.drawTransition(tr, now, size);
    const version = this.pictures?.screen?.picture ? this.pictures.screen.version : undefined;
    if (version !== undefined && version === this.still.version) this.still.frames++;
    else this.still = { version, frames: 0 };
    this.sources?.camera?.wantScale?.(this.cameraScale);
    if (this.screenSize) this.sources?.screen?.wantSize?.(...this.screenSize);
    // Waiting thumbnails share the frames, a few each, instead of all landing on one frame.
    for (let i = 0; i < THUMBNAILS_PER_FRAME && this.thumbnailQueue.size; i++) {
      const [ctx, item] = this.thumbnailQueue.entries().next().value;
      this.thumbnailQueue.delete(ctx);
      this.thumbnail(ctx, ...item);
    }
  }

  thumbnail(ctx, w, h, scene) {
    this.drawScene(ctx, [w, h], scene, 0);
  }

  // Like thumbnail, drawn by the coming output frames; a newer request for the same context
  // replaces one still waiting, in its place in the line.
  scheduleThumbnail(ctx, w, h, scene) {
    this.thumbnailQueue.set(ctx, [w, h, scene]);
  }

  drawTransition(tr, now, size) {
    const [w, h] = size;
    const ctx = this.ctx;
    const p = transitionProgress(tr, now);
    const e = ease(p);
    const kind = transitionDrawing(tr);
    if (kind === 'morph') {
      // Text images of the two scenes' own sizes are kept; those of the sizes in between are not.
      const k = w / W;
      const own = [...tr.from.layers, ...tr.to.layers, MARCA_NOME].filter((l) => l.src === 'text');
      this.morphing = {
        sizes: new Set(own.map((l) => `${Math.round(l.w * k)}x${Math.round(l.h * k)}`)),
        heights: new Set(own.map((l) => Math.round(l.h * k))),
      };
      this.renderScene(ctx, size, morphScene(tr.from, tr.to, e), e, this.staticCache ? 'lean' : 'all');
      this.morphing = null;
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
    const inside = this.cursor.inside;
    const geo = changeGeometry(kind, e, w, h, inside ? [this.cursor.x * w, this.cursor.y * h] : [w / 2, h / 2]);
    // Kept pieces: each scene is drawn only where it can be seen, and a scene shown unscaled
    // underneath goes straight onto the output. Drawing everything is the reference they match.
    const views = this.staticCache ? sceneViews(kind, geo, w, h) : { a: true, b: true };
    const view = (v) => (v === true ? null : v);
    const direct = this.staticCache && (kind === 'fade' || kind === 'wipe' || kind === 'iris');
    // The flip shows one side at a time; the hidden side need not be painted.
    const showA = views.a && (kind !== 'flip' || e < 0.5);
    const showB = views.b && (kind !== 'flip' || e >= 0.5);
    // A dissolve and a zoom show both scenes over most of the frame.
    const blurred = (scene) => backgroundKind(scene.bg, this.bgOverride) === 'blur';
    this.backgrounds.shared = this.staticCache && (kind === 'fade' || kind === 'zoom') && blurred(tr.from) && blurred(tr.to);
    if (showA && !direct) this.drawScene(this.bufActx, size, tr.from, 0, view(views.a));
    if (showB) this.drawScene(this.bufBctx, size, tr.to, 0, view(views.b));
    ctx.save();
    if (direct) {
      if (showA) this.drawScene(ctx, size, tr.from, 0, view(views.a));
    } else {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, w, h);
    }
    switch (kind) {
      case 'slide': {
        const { ax, bx, y, ws, hs } = geo;
        if (showA) ctx.drawImage(A, ax, y, ws, hs);
        if (showB) ctx.drawImage(B, bx, y, ws, hs);
        break;
      }
      case 'zoom': {
        const { sa, sb } = geo;
        ctx.globalAlpha = 1 - e;
        ctx.drawImage(A, (w - w * sa) / 2, (h - h * sa) / 2, w * sa, h * sa);
        ctx.globalAlpha = e;
        ctx.drawImage(B, (w - w * sb) / 2, (h - h * sb) / 2, w * sb, h * sb);
        break;
      }
      case 'wipe': {
        if (!direct) ctx.drawImage(A, 0, 0);
        const { off } = geo;
        if (showB) {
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
        }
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
        if (!direct) ctx.drawImage(A, 0, 0);
        if (showB) {
          const [cx, cy] = geo.centre;
          ctx.beginPath();
          ctx.arc(cx, cy, geo.r, 0, Math.PI * 2);
          ctx.clip();
          ctx.drawImage(B, 0, 0);
        }
        break;
      }
      case 'flip':
        if (e < 0.5) projectStrips(ctx, A, 0, 0, w, h, 'y', e * 180, w / 1920, 0.55);
        else projectStrips(ctx, B, 0, 0, w, h, 'y', -(1 - e) * 180, w / 1920, 0.55);
        break;
      default: // fade
        if (!direct) ctx.drawImage(A, 0, 0);
        ctx.globalAlpha = e;
        ctx.drawImage(B, 0, 0);
    }
    ctx.restore();
    this.backgrounds.shared = false;
    this.meter?.('combinação', ctx);
  }

  // Draws `scene` at `size` onto `ctx`. With `staticCache` on (the default) the scene's static
  // pieces come from a base picture kept per scene, size, identity, background override and the
  // sources' presence; off, every piece is drawn every time (the reference drawing).
  // `view` limits the drawing to where the picture can be seen (see sceneViews).
  drawScene(ctx, size, scene, bgMix = 0, view = null) {
    this.renderScene(ctx, size, scene, bgMix, this.staticCache ? 'keep' : 'all', view);
  }

  // How a scene is drawn: 'keep' keeps its static pieces in a base picture; 'lean' draws every
  // piece but leaves out what opaque bodies hide (a morph's scene is new every frame, so keeping
  // its pieces would only cost); 'all' draws everything, the reference the other two must match.
  renderScene(ctx, size, scene, bgMix, how, view = null) {
    const [w, h] = Array.isArray(size) ? size : [size.w ?? size.width, size.h ?? size.height];
    this.pictures = this.readPictures();
    ctx.globalAlpha = 1;
    if (how !== 'keep' || (scene.bg2 && bgMix > 0)) {
      this.drawPieces(ctx, this.pieces(scene, w, h, bgMix, how !== 'all'));
      return;
    }
    const key = this.staticKey(scene, w, h);
    const plan = this.bases.get(key, () => StaticLayers.plan(this.pieces(scene, w, h, 0, true), w, h));
    for (const note of plan.notes) note();
    if (!view) {
      if (!this.meter) {
        StaticLayers.draw(ctx, plan);
        return;
      }
      if (plan.base) ctx.drawImage(plan.base, 0, 0);
      this.meter('base', ctx);
      for (const step of plan.steps) {
        StaticLayers.draw(ctx, { base: null, steps: [step] });
        this.meter(step.piece.label, ctx);
      }
      return;
    }
    // Only the base and the backgrounds are clipped to the view: other pieces clipped at the view's
    // edge come out a little differently (a rounded outline is smoothed, a picture resampled
    // otherwise), so they are left out when the view hides them and drawn whole when it shows any
    // part; a turned layer leaves out the strips it hides.
    const clipped = (draw) => {
      for (const c of view.cells) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(c[0], c[1], c[2] - c[0], c[3] - c[1]);
        ctx.clip();
        draw();
        ctx.restore();
      }
    };
    if (plan.base) clipped(() => ctx.drawImage(plan.base, 0, 0));
    this.meter?.('base', ctx);
    this.view = view;
    for (const step of plan.steps) {
      const r = step.piece.rect;
      if (view.hides(r)) {
        step.piece.unseen?.();
        continue;
      }
      const draw = () => StaticLayers.draw(ctx, { base: null, steps: [step] });
      if (step.piece.fill && !view.holds(r)) clipped(draw);
      else draw();
      this.meter?.(step.piece.label, ctx);
    }
    this.view = null;
  }

  drawPieces(ctx, pieces) {
    for (const piece of pieces) {
      piece.draw(ctx);
      this.meter?.(piece.label, ctx);
    }
  }

  // Every input of the static pieces: a change to any of them makes a new base at once.
  staticKey(scene, w, h) {
    const id = this.identity;
    const logo = this.logo;
    const presence = (p) => (!p ? 0 : p.picture && p.width > 0 && p.height > 0 ? 2 : p.picture ? 1 : 0);
    return JSON.stringify([
      w, h, scene.bg ?? null, scene.layers, this.bgOverride,
      id.name, id.role, id.title, id.accent, id.accent2, id.marca,
      logo && logo.complete ? [logo.naturalWidth, logo.naturalHeight] : 0,
      presence(this.pictures.screen), presence(this.pictures.camera),
      this.screenKept() ? this.pictures.screen.version : null,
    ]);
  }

  // Each source's picture is read once per drawing: a source may build it on access.
  readPictures() {
    const read = (s) => {
      if (!s) return null;
      const picture = s.frame;
      return picture
        ? { picture, width: s.width, height: s.height, kind: s.kind, version: s.version }
        : { picture: null };
    };
    return { screen: read(this.sources?.screen), camera: read(this.sources?.camera) };
  }

  // A screen that has shown the same frame for half a second goes into the kept base with the static
  // pieces (keyed by its frame number), until its next frame: a slide or a still page then costs a copy
  // per output frame instead of its drawing. The mouse zoom and the cursor's highlight move without a
  // new frame, so they keep the screen drawn every frame.
  screenKept() {
    const p = this.pictures?.screen;
    if (!p?.picture || p.version === undefined || p.version !== this.still.version) return false;
    if (this.still.frames < STILL_FRAMES) return false;
    if (this.zoom.on || this.zoom.cur.l > 1.01) return false;
    return !(this.highlight && this.cursor.inside);
  }

  livePicture(src) {
    const p = this.pictures?.[src];
    return p && p.picture && p.width > 0 && p.height > 0 ? p : null;
  }

  // The pieces of a scene in drawing order; `lean` leaves out what opaque bodies hide.
  pieces(scene, w, h, bgMix, lean) {
    const k = w / W;
    const full = [0, 0, w, h];
    const screen = this.livePicture('screen');
    const out = [];
    const kept = this.screenKept();
    const bgLive = (bg) => !kept && this.backgrounds.isLive(bg, this.bgOverride, screen);
    const label = `fundo ${backgroundKind(scene.bg, this.bgOverride)}`;
    out.push({ label, live: bgLive(scene.bg), plain: true, fill: true, rect: full, draw: (ctx) => this.drawBackground(ctx, w, h, scene.bg) });
    // Two backgrounds that paint alike (the override paints both, say) need no cross-fade.
    const alike = (a, b) => {
      const kind = backgroundKind(a, this.bgOverride);
      return kind === backgroundKind(b, this.bgOverride) && (kind !== 'solid' || (a?.color || '#000') === (b?.color || '#000'));
    };
    if (scene.bg2 && bgMix > 0 && !alike(scene.bg, scene.bg2)) {
      out.push({
        label, live: bgLive(scene.bg2), plain: true, fill: true, rect: full,
        draw: (ctx) => {
          ctx.globalAlpha = Math.min(1, bgMix);
          this.drawBackground(ctx, w, h, scene.bg2);
          ctx.globalAlpha = 1;
        },
      });
    }
    const marca = this.identity.marca !== false;
    for (const layer of scene.layers) {
      if ((layer.opacity ?? 1) <= 0.01 || !(layer.w >= 2) || !(layer.h >= 2)) continue;
      if (!marca && layer.src === 'text' && layer.text?.kind === 'lower') continue;
      this.layerPieces(out, layer, k, w, h, lean);
    }
    // The blurred screen changes every frame, so it is painted only where no opaque body hides it.
    const covers = out.map((p) => p.cover).filter((c) => c && !empty(c));
    if (lean && covers.length) {
      const seen = splitCells(full, covers).outside;
      for (const piece of out.filter((p) => p.live && p.label.startsWith('fundo'))) {
        const paint = piece.draw;
        piece.draw = (ctx) => {
          ctx.save();
          clipCells(ctx, seen);
          paint(ctx);
          ctx.restore();
        };
      }
    }
    if (marca) {
      const ownStrip = scene.layers.some((l) => l.src === 'text' && l.text?.kind === 'lower');
      if (!ownStrip) this.layerPieces(out, MARCA_NOME, k, w, h, lean);
      const seal = this.sealBox(k, w, h);
      if (seal) {
        out.push({ label: 'marca', live: false, rect: touched(...seal, w, h), draw: (ctx) => this.drawSeal(ctx, k, seal) });
      }
    }
    return out;
  }

  layerPieces(out, layer, k, fw, fh, lean) {
    const x = layer.x * k;
    const y = layer.y * k;
    const w = layer.w * k;
    const h = layer.h * k;
    const half = Math.min(w, h) / 2;
    const r = layer.radius === 'full' ? half : clamp((Number(layer.radius) || 0) * k, 0, half);
    const turn = turnOf(layer);
    const alpha = layer.opacity ?? 1;
    const faded = (fn) => (ctx) => {
      ctx.globalAlpha = alpha;
      fn(ctx);
      ctx.globalAlpha = 1;
    };
    const box = (bx, by, bw, bh) => touched(bx, by, bw, bh, fw, fh);
    if (layer.src === 'text') {
      const rect = turn ? box(...projectedBox(x, y, w, h, turn.axis, turn.deg, k)) : box(x, y, Math.ceil(w), Math.ceil(h));
      out.push({
        label: 'texto', live: false, plain: true, rect,
        draw: faded((ctx) => {
          const img = this.textImage(layer, w, h, k, !turn);
          if (turn) projectStrips(ctx, img, x, y, w, h, turn.axis, turn.deg, k);
          else ctx.drawImage(img, x, y);
        }),
      });
      return;
    }
    const shown = this.pictures?.[layer.src];
    const live = !!this.livePicture(layer.src);
    // Drawn every frame: a live picture, unless it is the kept screen.
    const moving = live && !(layer.src === 'screen' && this.screenKept());
    const name = `${layer.src}${turn ? ' girada' : ''}`;
    // Only notes how large the picture is drawn. A camera out of sight in a change still counts for how
    // large its pictures are made: it is in sight again a frame later. So does a still screen kept in the
    // base for the size of its frames: drawn no more, it would otherwise never ask for them at that size.
    const sizeOnly = () => {
      const p = this.pictures?.[layer.src];
      if (p?.picture) this.drawContent(null, layer, p, p.picture, 0, 0, w, h, k);
    };
    const unseen = layer.src === 'camera' ? sizeOnly : null;
    const note = layer.src === 'screen' && live && !moving ? sizeOnly : null;
    if (turn) {
      const f = 1 - Math.abs(Math.sin((turn.deg * Math.PI) / 180)) * 0.12;
      const sx = x + (w * (1 - f)) / 2;
      const sy = y + (h * (1 - f)) / 2;
      const geo = shadowGeometry(layer.shadow, sx, sy, w * f, h * f, r * f, k);
      if (geo) out.push({ label: 'sombra', live: false, plain: true, rect: box(geo.dx, geo.dy, geo.dw, geo.dh), draw: faded((ctx) => this.paintShadow(ctx, geo, layer.shadow.alpha, null)) });
      out.push({
        label: name, live: moving, plain: true, unseen, note, rect: box(...projectedBox(x, y, w, h, turn.axis, turn.deg, k)),
        draw: faded((ctx) => {
          const view = this.view;
          const shows = view ? (r) => !view.hides(touched(r[0], r[1], r[2], r[3], fw, fh)) : null;
          if (this.turnStraight(layer)) {
            this.drawTurned(ctx, layer, x, y, w, h, r, k, turn, shows);
            return;
          }
          const cw = Math.max(1, Math.ceil(w));
          const ch = Math.max(1, Math.ceil(h));
          const lc = this.layerCanvas(layer.id, k, cw, ch);
          const lctx = lc.getContext('2d');
          // A little beyond the layer too, so that filtering at its edge never meets an older frame.
          lctx.clearRect(0, 0, cw + 2, ch + 2);
          this.drawFlat(lctx, layer, 0, 0, w, h, r, k);
          projectStrips(ctx, lc, x, y, w, h, turn.axis, turn.deg, k, 1, cw, ch, shows);
        }),
      });
      return;
    }
    const geo = shadowGeometry(layer.shadow, x, y, w, h, r, k);
    if (geo) {
      // Under an opaque body the middle of the shadow is never seen; a kept frame skips painting it.
      const opaque = lean && alpha >= 1 && (!shown?.picture || layer.fit === 'contain' || live);
      const hiddenTo = opaque ? Math.floor(y + h) - 1 : null;
      out.push({ label: 'sombra', live: false, plain: true, rect: box(geo.dx, geo.dy, geo.dw, geo.dh), draw: faded((ctx) => this.paintShadow(ctx, geo, layer.shadow.alpha, hiddenTo)) });
    }
    // Pixels well inside an opaque body never show what lies beneath it.
    const opaque = alpha >= 1 && (!shown?.picture || layer.fit === 'contain' || live);
    const inset = r * (1 - Math.SQRT1_2) + 1;
    const cover = opaque
      ? [Math.ceil(x + inset), Math.ceil(y + inset), Math.floor(x + w - inset), Math.floor(y + h - inset)].map((v, i) => clamp(v, 0, i % 2 ? fh : fw))
      : null;
    out.push({ label: name, live: moving, unseen, note, rect: box(x, y, w, h), cover, draw: faded((ctx) => this.drawFlat(ctx, layer, x, y, w, h, r, k)) });
  }

  drawBackground(ctx, w, h, bg) {
    this.backgrounds.draw(ctx, w, h, bg, this.bgOverride, this.livePicture('screen'));
  }

  get blurSmall() {
    return this.backgrounds.small;
  }

  get blurMid() {
    return this.backgrounds.mid;
  }

  fill(template) {
    return this.strips.fill(template);
  }

  // A morph's text of a width in between is kept at its own width only at one of its scenes' heights.
  textImage(layer, w, h, k, flat = false) {
    const m = this.morphing;
    const keep = !m || m.sizes.has(`${Math.round(w)}x${Math.round(h)}`);
    return this.strips.image(layer, w, h, k, keep, flat && (!m || m.heights.has(Math.round(h))));
  }

  // The brand seal's rectangle (x, y, w, h), or null before the logo has loaded.
  sealBox(k, w, h) {
    const logo = this.logo;
    if (!logo || !logo.complete || !logo.naturalWidth || !logo.naturalHeight) return null;
    const lh = 38 * k;
    const lw = (lh * logo.naturalWidth) / logo.naturalHeight;
    const sw = lw + 56 * k;
    const sh = lh + 48 * k;
    return [w - MARCA_MARGEM * k - sw, h - MARCA_MARGEM * k - sh, sw, sh];
  }

  drawSeal(ctx, k, [x, y, sw, sh]) {
    const logo = this.logo;
    const lh = 38 * k;
    const lw = (lh * logo.naturalWidth) / logo.naturalHeight;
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

  cached(key, make) {
    let v = this.caches.get(key);
    if (v !== undefined) return v;
    if (this.caches.size > CACHE_LIMIT) this.caches.clear();
    v = make();
    this.caches.set(key, v);
    return v;
  }

  // A layer canvas only grows: the layer is drawn into its top-left w×h. Resizing a canvas
  // allocates it anew, which a morph (a new size every frame) or a change between two scenes
  // turning the same layer at different sizes (two sizes every frame) would otherwise pay.
  layerCanvas(id, k, w, h) {
    const key = `${id}:${k.toFixed(3)}`;
    let c = this.layerCanvases.get(key);
    if (!c) {
      c = makeCanvas(Math.max(1, w), Math.max(1, h));
      this.layerCanvases.set(key, c);
    } else if (c.width < w || c.height < h) {
      c.width = Math.max(c.width, w);
      c.height = Math.max(c.height, h);
    }
    return c;
  }

  drawFlat(ctx, layer, x, y, w, h, r, k) {
    const shown = this.pictures?.[layer.src];
    const picture = shown ? shown.picture : null;
    ctx.save();
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, r);
    ctx.clip();
    if (picture) {
      this.drawContent(ctx, layer, shown, picture, x, y, w, h, k);
    } else {
      this.placeholder(ctx, layer, x, y, w, h, k);
    }
    ctx.restore();
    this.strokeBorder(ctx, layer, k, w, h, [x, y, w, h], (bw) => {
      ctx.beginPath();
      ctx.roundRect(x + bw / 2, y + bw / 2, w - bw, h - bw, Math.max(0, r - bw / 2));
    });
  }

  // The layer's inner border, when it has one: `outline(bw)` puts the path of the border's middle line,
  // `box` is where the accent gradient runs.
  strokeBorder(ctx, layer, k, w, h, box, outline) {
    const b = layer.border;
    if (!b || !(b.w > 0.2)) return;
    const bw = b.w * k;
    if (!(w - bw > 0 && h - bw > 0)) return;
    ctx.lineWidth = bw;
    ctx.strokeStyle = b.color === 'accent' ? this.accentGradient(ctx, ...box) : b.color;
    outline(bw);
    ctx.stroke();
  }

  // A turned screen goes straight from its picture to the output. The camera (mirror, look) and a
  // highlighted cursor are drawn flat first and that drawing is turned.
  turnStraight(layer) {
    if (layer.src !== 'screen' || !this.livePicture('screen')) return false;
    return !(this.highlight && this.cursor.inside);
  }

  drawTurned(ctx, layer, x, y, w, h, r, k, turn, shows) {
    const shown = this.pictures.screen;
    const g = this.contentGeometry(layer, shown, 0, 0, w, h);
    this.noteScreenSize(shown, g.sw, g.sh, g.dw, g.dh);
    ctx.save();
    projectedOutline(ctx, x, y, w, h, r, 0, turn.axis, turn.deg, k);
    ctx.clip();
    // Contain leaves black bars where the picture's shape differs from the layer's.
    if (g.contain && (g.dw < w - 1 || g.dh < h - 1)) {
      ctx.fillStyle = '#000';
      ctx.fillRect(...projectedBox(x, y, w, h, turn.axis, turn.deg, k));
    }
    projectPicture(ctx, shown.picture, [g.sx, g.sy, g.sw, g.sh], [x + g.dx, y + g.dy, g.dw, g.dh], [x, y, w, h], turn.axis, turn.deg, k, shows);
    ctx.restore();
    const box = projectedBox(x, y, w, h, turn.axis, turn.deg, k);
    this.strokeBorder(ctx, layer, k, w, h, box, (bw) => projectedOutline(ctx, x, y, w, h, r, bw / 2, turn.axis, turn.deg, k));
  }

  // The size of the whole screen frame at which the part drawn here would be drawn pixel for pixel; the
  // largest of an output frame goes to the screen source after the frame.
  noteScreenSize(src, sw, sh, dw, dh) {
    if (!(sw > 0) || !(sh > 0)) return;
    const w = Math.round((src.width * dw) / sw);
    const h = Math.round((src.height * dh) / sh);
    const [mw, mh] = this.screenSize ?? [0, 0];
    this.screenSize = [Math.max(mw, w), Math.max(mh, h)];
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

  // Which part of a source's picture a layer at x, y, w×h shows, and where: the camera's zoom and offset or
  // the mouse zoom, then the layer's fit.
  contentGeometry(layer, src, x, y, w, h) {
    const fw = src.width;
    const fh = src.height;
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
    const contain = layer.fit === 'contain';
    if (contain) {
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
    return { sx, sy, sw, sh, dx, dy, dw, dh, mag, contain, isCamera };
  }

  // Without `ctx`, only notes how large the camera is drawn.
  drawContent(ctx, layer, src, picture, x, y, w, h, k) {
    const fw = src.width;
    const fh = src.height;
    if (!(fw > 0) || !(fh > 0)) return;
    const { sx, sy, sw, sh, dx, dy, dw, dh, mag, contain, isCamera } = this.contentGeometry(layer, src, x, y, w, h);
    if (contain && ctx) {
      ctx.fillStyle = '#000';
      ctx.fillRect(x, y, w, h);
    }
    // How large the camera's pictures are worth making: as many of their pixels as this drawing shows.
    if (isCamera && this.sources?.camera?.wantScale) this.cameraScale = Math.max(this.cameraScale, dw / sw);
    if (!isCamera) this.noteScreenSize(src, sw, sh, dw, dh);
    if (!ctx) return;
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

  // The 9-slice shadow; rows of the middle piece above `hiddenTo` are left out when given.
  paintShadow(ctx, geo, opacity, hiddenTo) {
    const { blur, rq, pad, c, dx, dy, dw, dh, S } = geo;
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
    ctx.globalAlpha = prev * opacity;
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
        let top = ty;
        let height = th;
        if (hiddenTo !== null && sy === c && sx === c) {
          top = Math.max(ty, hiddenTo);
          height = ty + th - top;
        }
        if (tw > 0 && height > 0) ctx.drawImage(sprite, sx, sy, sw, sh, tx, top, tw, height);
      }
    }
    ctx.imageSmoothingEnabled = smooth;
    ctx.globalAlpha = prev;
  }
}

// Where the 9-slice shadow of a (x, y, w, h) rectangle with corner radius r lands, or null when
// there is none: no shadow, no opacity, or a rectangle too small for its corners.
function shadowGeometry(s, x, y, w, h, r, k) {
  if (!s || !(s.alpha > 0)) return null;
  const blur = Math.max(4, Math.round((s.blur * k) / 4) * 4);
  const rq = Math.max(0, Math.round(r / 4) * 4);
  const pad = Math.ceil(1.5 * blur) + 2;
  const c = pad + rq + 1;
  const dx = x - pad;
  const dy = y - pad + (s.y || 0) * k;
  const dw = w + 2 * pad;
  const dh = h + 2 * pad;
  if (dw < 2 * c || dh < 2 * c) return null;
  return { blur, rq, pad, c, dx, dy, dw, dh, S: 2 * c + 2 };
}
