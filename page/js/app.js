// The studio's start-up: creates every page module in its order and hands each its callbacks. The logic of
// the controls lives in casca.js (studio controls and the shell) and in the module of each concern; this file
// only wires. Modules that a build does not serve yet are skipped, so the studio works with what exists.

import { VideoSource, listDevices } from './sources.js';
import { Compositor } from './compositor.js';
import {
  createSettingsStore,
  createToast,
  createFrameClock,
  createFrameLoop,
  createScenes,
  createScreen,
  createCamera,
  createImage,
  criarCasca,
  sceneKey,
} from './casca.js';

const DEFAULT_PORTAL = 'https://portal.vandrel.com.br';

// A module that is not served (404) or fails to load leaves its part of the studio out, never the page.
async function optional(path) {
  try {
    return await import(path);
  } catch (e) {
    console.info(`[início] ${path} fica de fora: ${e?.message ?? e}`);
    return null;
  }
}

const [som, saidas, celular, reuniaoJs, conversaJs, demandasJs, atualizacaoJs] = await Promise.all(
  ['./audio.js', './outputs.js', './celular.js', './reuniao.js', './conversa.js', './demandas.js', './atualizacao.js'].map(
    optional,
  ),
);

// Filled in as the start-up reaches them; callbacks read them when they run.
let casca = null;
let conversa = null;
let demandas = null;
let reuniao = null;

// 1. Bridge, sources, compositor, mixer and outputs.
const api = window.velko;
const canvas = document.getElementById('out');
const sources = { screen: new VideoSource('screen'), camera: new VideoSource('camera') };
const comp = new Compositor(canvas, sources);
const mixer = som?.Mixer ? new som.Mixer() : null;
const recorder = saidas?.Recorder ? new saidas.Recorder() : null;
const streamer = saidas?.Streamer ? new saidas.Streamer() : null;
const vcam = saidas?.VirtualCamOut ? new saidas.VirtualCamOut() : null;
const toast = createToast();

// 2. Settings, UI state record, scenes, and the last scene on air.
const store = createSettingsStore(
  api,
  await api.settings.get().catch((e) => {
    console.error('[início] sem os ajustes:', e?.message ?? e);
    return null;
  }),
);
const scenes = createScenes({ comp, store, onChange: () => casca?.atualizarBarra() });

// 3. Canvas size, frame clock, thumbnails.
const { width, height, fps } = store.output();
if (canvas.width !== width) canvas.width = width;
if (canvas.height !== height) canvas.height = height;
sources.camera.setMost(width, height);
const clock = createFrameClock(createFrameLoop({ comp, scenes, canvas, vcam: () => vcam }));
clock.start(fps);
scenes.startThumbnails();

// The studio's functions that the controls, the workspace modules and the debugging handle reach.
const screen = createScreen({ api, sources, store, scenes, toast });
const image = createImage({ comp, store, accountName: () => store.settings.portal?.nome ?? '' });
const estudio = {
  api, sources, comp, canvas, store, toast, scenes, screen, mixer, recorder, streamer, vcam, clock,
  goTo: (i) => scenes.goTo(i),
  useScreen: (entry) => screen.use(entry),
  // After the output size or frame rate changed, the chosen screen and camera device open again with them.
  reabrirTela: () => (screen.info ? screen.use(screen.info) : null),
  reabrirCamera: () => {
    const chosen = document.getElementById('camSelect').value;
    if (chosen && chosen !== 'celular') camera.choose();
  },
  setZoom: (on) => image.setZoom(on),
  setHighlight: (on) => image.setHighlight(on),
  toggleRecord: () => gancho('toggleRecord')?.(),
  toggleVcam: () => gancho('toggleVcam')?.(),
  emReuniao: false,
  get casca() {
    return casca;
  },
  get reuniao() {
    return reuniao;
  },
  get conversa() {
    return conversa;
  },
  get demandas() {
    return demandas;
  },
};
const camera = createCamera({ sources, comp, store, toast, phone: () => gancho('celular') });

// 4. Cursor, phone receiver, timers of the sound and output controls, hotkeys and page keys.
api.onCursor((c) => {
  if (c && typeof c === 'object') Object.assign(comp.cursor, c);
});
// The sound, output and phone controls come with their modules: each may export controles(estudio), which
// registers its handlers and timers and returns any of the hooks that gancho() looks up.
const grupos = [som, saidas, celular].map((m) => m?.controles?.(estudio)).filter(Boolean);
function gancho(nome) {
  return grupos.find((g) => g[nome])?.[nome] ?? null;
}
const porAtalho = {
  scene: (arg) => estudio.goTo(Number(arg)),
  record: () => estudio.toggleRecord(),
  vcam: () => estudio.toggleVcam(),
  zoom: () => estudio.setZoom(!comp.zoom.on),
  highlight: () => estudio.setHighlight(!comp.highlight),
  marcar: () => conversa?.marcar?.(),
  capturar: () => demandas?.abrirCaptura?.(),
};
api.onHotkey((h) => porAtalho[h?.action]?.(h.arg));
document.addEventListener('keydown', (e) => {
  const i = sceneKey(e, casca?.tela);
  if (i >= 0) estudio.goTo(i);
});

// 5. Workspace modules, the shell, the meeting and the update prompt.
const portal = () => String(store.settings.portal?.url || DEFAULT_PORTAL).replace(/\/$/, '');
const token = () => store.settings.portal?.token ?? '';
conversa = conversaJs?.criarConversa?.({
  portal,
  token,
  microfone: () => mixer?.channels?.mic?.stream?.getAudioTracks()[0] ?? null,
  aoMudar: (estado) => gancho('aoMudarConversa')?.(estado),
  toast,
}) ?? null;
demandas = demandasJs?.criarDemandas?.({
  portal,
  token,
  euId: () => store.settings.portal?.id ?? '',
  toast,
  aoContar: (n) => {
    const selo = document.getElementById('seloAtrasadas');
    selo.textContent = String(n);
    selo.hidden = !n;
  },
  irPara: (alvo) => casca.ir(alvo),
}) ?? null;
casca = criarCasca({
  demandas: () => demandas,
  reuniao: () => reuniao,
  token,
  nomeDaConta: () => store.settings.portal?.nome ?? '',
  canvas,
  fps: () => store.output().fps,
  nivel: () => mixer?.level?.('mic') ?? 0,
  aoAbrirCenas: () => scenes.drawThumbnails(),
});
reuniao = reuniaoJs?.iniciarReuniao?.({
  api,
  conversa,
  settings: () => store.settings,
  setSettings: (s) => store.replace(s),
  video: () => canvas.captureStream(store.output().fps).getVideoTracks()[0],
  audio: () => mixer?.track ?? null,
  nomeDaConta: (nome) => image.takeAccountName(nome),
  modoReuniao: (on) => {
    estudio.emReuniao = Boolean(on);
    gancho('modoReuniao')?.(on);
  },
  minimizada: () => casca.minimizada(),
  aoMudarSala: () => casca.aoMudarSala(),
  aoMudarConta: () => casca.aoMudarConta(),
  toast,
}) ?? null;
casca.aoMudarSala();
// Without the meeting module nobody reports the account state, so the first screen is shown from here.
if (!reuniao) casca.aoMudarConta();
atualizacaoJs?.iniciarAtualizacao?.({
  api,
  toast,
  ocupado: () => {
    if (reuniao?.ativa) return 'Saia da reunião';
    if (recorder?.active) return 'Pare a gravação';
    if (streamer?.active) return 'Pare a transmissão';
    if (vcam?.active) return 'Desligue a câmera virtual';
    if (conversa?.ligado) return 'Pare a gravação da conversa';
    return '';
  },
});
window.__velko = {
  comp, sources, mixer, recorder, streamer, vcam, reuniao, conversa, demandas, casca, store,
  phone: gancho('phone'),
  scenes: scenes.list,
  goTo: estudio.goTo,
  useScreen: estudio.useScreen,
  releaseScreen: (text) => screen.release(text),
  toggleRecord: estudio.toggleRecord,
  toggleVcam: estudio.toggleVcam,
  setZoom: estudio.setZoom,
  setHighlight: estudio.setHighlight,
  get active() {
    return scenes.active;
  },
  get transition() {
    return scenes.transition;
  },
  get screenInfo() {
    return screen.info;
  },
};

// 6. Controls, device lists, and what the sound and output controls fill in.
scenes.init();
screen.init();
camera.init();
image.init();
for (const g of grupos) g.init?.();
const devices = await listDevices().catch((e) => {
  console.warn('[início] dispositivos:', e?.message ?? e);
  return { cameras: [], mics: [] };
});
await camera.fill(devices);
for (const g of grupos) await g.aposDispositivos?.(devices);
document.getElementById('sysAudio').checked = false;
window.__velko.pronto = true;
