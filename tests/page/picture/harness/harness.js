// Test bench for the compositor: real canvases as sources, pixel reading, PNG export.
import * as layouts from '/js/layouts.js';
import * as compositor from '/js/compositor.js';

function canvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

// A source as the compositor sees it: a drawable picture with its size and kind.
function source(kind, frame) {
  return { kind, frame, width: frame ? frame.width : 0, height: frame ? frame.height : 0 };
}

// Paints the whole canvas `c` in one colour, as a source's next frame would.
function repaint(c, color) {
  const g = c.getContext('2d');
  g.fillStyle = color;
  g.fillRect(0, 0, c.width, c.height);
}

// A screen source of frame number 1 showing `color` over a 1920x1080 picture, and a compositor
// without the brand that draws it (no camera picture).
function versionedScreen(color) {
  const picture = canvas(1920, 1080);
  repaint(picture, color);
  const screen = { ...source('screen', picture), version: 1 };
  const comp = makeComp({ screen, camera: source('camera', null) });
  comp.identity.marca = false;
  return { picture, screen, comp };
}

function solid(kind, w, h, color) {
  const c = canvas(w, h);
  repaint(c, color);
  return source(kind, c);
}

// Red grows with x and green with y, so a pixel of the output tells where in the source it came from.
function ramp(kind, w, h) {
  const c = canvas(w, h);
  const g = c.getContext('2d');
  const img = g.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      img.data[i] = Math.round((x / (w - 1)) * 255);
      img.data[i + 1] = Math.round((y / (h - 1)) * 255);
      img.data[i + 2] = 128;
      img.data[i + 3] = 255;
    }
  }
  g.putImageData(img, 0, 0);
  return source(kind, c);
}

// A recognisable test picture: colour quadrants, a grid and a label.
function pattern(kind, w, h, label) {
  const c = canvas(w, h);
  const g = c.getContext('2d');
  const colors = kind === 'screen' ? ['#2b6cb0', '#2f855a', '#c05621', '#6b46c1'] : ['#d69e2e', '#b83280', '#319795', '#e53e3e'];
  colors.forEach((col, i) => {
    g.fillStyle = col;
    g.fillRect((i % 2) * (w / 2), Math.floor(i / 2) * (h / 2), w / 2, h / 2);
  });
  g.strokeStyle = 'rgba(255,255,255,0.35)';
  for (let x = 0; x < w; x += w / 16) g.strokeRect(x, 0, w / 16, h);
  for (let y = 0; y < h; y += h / 9) g.strokeRect(0, y, w, h / 9);
  g.fillStyle = '#fff';
  g.font = `bold ${Math.round(h / 8)}px sans-serif`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(label, w / 2, h / 2);
  return source(kind, c);
}

function makeComp(sources = { screen: source('screen', null), camera: source('camera', null) }, w = 1920, h = 1080) {
  const out = canvas(w, h);
  const comp = new compositor.Compositor(out, sources);
  return comp;
}

function px(c, x, y) {
  const g = c.getContext('2d');
  return Array.from(g.getImageData(Math.round(x), Math.round(y), 1, 1).data);
}

async function logoReady(comp) {
  if (!comp.logo.complete || !comp.logo.naturalWidth) await comp.logo.decode();
}

// A scene with no layers over one colour, for transition checks.
function plain(color, id = color) {
  return { id, name: id, hint: '', bg: { type: 'solid', color }, layers: [] };
}

window.T = { ...layouts, ...compositor, canvas, source, repaint, versionedScreen, solid, ramp, pattern, makeComp, px, logoReady, plain };
window.T_READY = true;
