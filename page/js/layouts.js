// Scene model: the reference space, the built-in scene layouts, the background
// choices and the camera looks. Pure data; the compositor draws it.

export const W = 1920;
export const H = 1080;

const SOFT = { blur: 60, y: 24, alpha: 0.55 };
const HARD = { blur: 40, y: 18, alpha: 0.6 };

const white = (a) => `rgba(255,255,255,${a})`;

// Every name strip of the layouts has the same shape; only position and width vary.
function lower(x, y, w = 620) {
  return {
    id: 'lower', src: 'text', x, y, w, h: 112, radius: 20,
    text: { kind: 'lower', line1: '{name}', line2: '{role}' },
  };
}

// Shadow presets are shared objects in this table; cloneLayout gives every scene its own copy.
export const LAYOUTS = [
  {
    id: 'tela', name: 'Tela cheia', hint: 'Só a tela, sem moldura',
    bg: { type: 'solid', color: '#000000' },
    layers: [
      { id: 'screen', src: 'screen', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'contain' },
    ],
  },
  {
    id: 'bolha', name: 'Tela + bolha', hint: 'Tela cheia com você num círculo',
    bg: { type: 'solid', color: '#000000' },
    layers: [
      { id: 'screen', src: 'screen', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1564, y: 724, w: 300, h: 300, radius: 'full',
        border: { w: 6, color: 'accent' }, shadow: { ...HARD }, fit: 'cover' },
    ],
  },
  {
    id: 'cartao', name: 'Foco na tela', hint: 'Tela em cartão sobre fundo, câmera no canto',
    bg: { type: 'aurora' },
    layers: [
      { id: 'screen', src: 'screen', x: 96, y: 54, w: 1728, h: 972, radius: 22, shadow: { ...SOFT },
        border: { w: 1.5, color: white(0.14) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1580, y: 748, w: 300, h: 300, radius: 44,
        border: { w: 4, color: 'accent' }, shadow: { ...HARD }, fit: 'cover' },
    ],
  },
  {
    id: 'apresentador', name: 'Apresentador', hint: 'Tela à esquerda, você em pé à direita',
    bg: { type: 'grid' },
    layers: [
      { id: 'screen', src: 'screen', x: 64, y: 96, w: 1312, h: 738, radius: 20, shadow: { ...SOFT },
        border: { w: 1.5, color: white(0.12) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1416, y: 96, w: 440, h: 738, radius: 20, shadow: { ...SOFT },
        border: { w: 1.5, color: white(0.12) }, fit: 'cover' },
      lower(64, 878, 760),
    ],
  },
  {
    id: 'velko3d', name: 'Velko 3D', hint: 'Tela e câmera em perspectiva, frente a frente',
    bg: { type: 'aurora', tone: 'deep' },
    layers: [
      { id: 'screen', src: 'screen', x: 70, y: 150, w: 1320, h: 742, radius: 22, rotY: 16,
        shadow: { ...SOFT }, border: { w: 2, color: white(0.18) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1450, y: 230, w: 400, h: 520, radius: 28, rotY: -18,
        shadow: { ...SOFT }, border: { w: 4, color: 'accent' }, fit: 'cover' },
      lower(70, 940, 700),
    ],
  },
  {
    id: 'mesa', name: 'Tela na mesa', hint: 'Tela inclinada para trás, como um velko',
    bg: { type: 'aurora', tone: 'sunset' },
    layers: [
      { id: 'screen', src: 'screen', x: 200, y: 250, w: 1520, h: 855, radius: 24, rotX: 22,
        shadow: { ...SOFT }, border: { w: 2, color: white(0.2) }, fit: 'contain' },
      { id: 'camera', src: 'camera', x: 840, y: 40, w: 240, h: 240, radius: 'full',
        border: { w: 6, color: 'accent' }, shadow: { ...HARD }, fit: 'cover' },
    ],
  },
  {
    id: 'lado', name: 'Lado a lado', hint: 'Metade tela, metade você',
    bg: { type: 'blur' },
    layers: [
      { id: 'screen', src: 'screen', x: 48, y: 252, w: 1080, h: 608, radius: 20, shadow: { ...SOFT },
        fit: 'contain' },
      { id: 'camera', src: 'camera', x: 1168, y: 252, w: 704, h: 608, radius: 20, shadow: { ...SOFT },
        fit: 'cover' },
      { id: 'title', src: 'text', x: 48, y: 120, w: 1824, h: 100,
        text: { kind: 'heading', line1: '{title}' } },
    ],
  },
  {
    id: 'conversa', name: 'Conversa', hint: 'Você em destaque, tela de apoio',
    bg: { type: 'aurora', tone: 'night' },
    layers: [
      { id: 'camera', src: 'camera', x: 72, y: 72, w: 1100, h: 936, radius: 28, shadow: { ...SOFT },
        fit: 'cover' },
      { id: 'screen', src: 'screen', x: 1220, y: 300, w: 640, h: 360, radius: 16, rotY: -14,
        shadow: { ...SOFT }, border: { w: 2, color: white(0.2) }, fit: 'contain' },
      lower(112, 880, 640),
    ],
  },
  {
    id: 'camera', name: 'Câmera cheia', hint: 'Só você, com nome na tela',
    bg: { type: 'solid', color: '#000000' },
    layers: [
      { id: 'camera', src: 'camera', x: 0, y: 0, w: 1920, h: 1080, radius: 0, fit: 'cover' },
      lower(64, 900, 720),
    ],
  },
  {
    id: 'abertura', name: 'Abertura', hint: 'Título do vídeo com você em círculo',
    bg: { type: 'aurora' },
    layers: [
      { id: 'camera', src: 'camera', x: (W - 280) / 2, y: 170, w: 280, h: 280, radius: 'full',
        border: { w: 6, color: 'accent' }, shadow: { ...HARD }, fit: 'cover' },
      { id: 'title', src: 'text', x: 160, y: 520, w: 1600, h: 300,
        text: { kind: 'title', line1: '{title}', line2: '{name} · {role}' } },
    ],
  },
  {
    id: 'pausa', name: 'Já volto', hint: 'Tela desfocada com aviso',
    bg: { type: 'blur' },
    layers: [
      { id: 'title', src: 'text', x: 160, y: 400, w: 1600, h: 280,
        text: { kind: 'title', line1: 'Já volto', line2: '{title}' } },
    ],
  },
];

// Offered as the global override; "Do layout" (no override) is added by the picker itself.
export const BACKGROUNDS = [
  { id: 'aurora', name: 'Aurora' },
  { id: 'night', name: 'Noite' },
  { id: 'sunset', name: 'Pôr do sol' },
  { id: 'grid', name: 'Grade' },
  { id: 'blur', name: 'Tela desfocada' },
  { id: 'solid', name: 'Preto' },
];

// Camera looks: Canvas 2D filter strings, applied to camera layers only.
export const LOOKS = {
  natural: { name: 'Natural', filter: '' },
  vivo: { name: 'Vívido', filter: 'saturate(1.25) contrast(1.06)' },
  quente: { name: 'Quente', filter: 'sepia(0.18) saturate(1.15) brightness(1.03)' },
  frio: { name: 'Frio', filter: 'hue-rotate(-8deg) saturate(0.95) brightness(1.02)' },
  cinema: { name: 'Cinema', filter: 'contrast(1.14) saturate(0.82) brightness(0.97)' },
  pb: { name: 'P&B', filter: 'grayscale(1) contrast(1.1)' },
  claro: { name: 'Clarear', filter: 'brightness(1.18) contrast(1.04)' },
};

// Layout records hold only plain data, so a JSON round trip is a full deep copy.
export function cloneLayout(layout) {
  return JSON.parse(JSON.stringify(layout));
}
