// The page's one door to the host: builds window.velko over the shell's script bridge (window.__CASCA__)
// and the shared-buffer event of window.chrome.webview. Every other page module talks to the host only
// through window.velko.

// Byte view over the camera's shared buffer, or null while none is ready.
let shared = null;
// Resolver of the promise vcam.start waits on.
let sharedReady = null;
// True while a vcam_commit is in flight: frames that arrive meanwhile are skipped, never queued.
let committing = false;
let committed = Promise.resolve();
// Resolver of the promise tela.iniciar returns.
let telaPronta = null;

const TELA_ESPERA_MS = 5000;
const VCAM_ESPERA_MS = 3000;

function invoke(cmd, args = {}, options = undefined) {
  return options === undefined ? window.__CASCA__.invoke(cmd, args) : window.__CASCA__.invoke(cmd, args, options);
}

// A Uint8Array goes as it is; any other buffer is viewed as bytes without copying.
function bytes(buf) {
  if (buf instanceof Uint8Array) return buf;
  if (ArrayBuffer.isView(buf)) return new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
  return new Uint8Array(buf);
}

// subscribe(name)(fn) listens to a host event with fn receiving the payload; the returned function
// unsubscribes once the shell has handed over its unlisten function (before that it does nothing).
function subscribe(name) {
  return (fn) => {
    let unlisten = null;
    window.__CASCA__.listen(name, (event) => fn(event.payload)).then((u) => {
      unlisten = u;
    });
    return () => {
      if (unlisten) unlisten();
    };
  };
}

function chunkCall(cmd, id, buf) {
  return invoke(cmd, bytes(buf), { headers: { 'x-id': String(id) } });
}

window.chrome?.webview?.addEventListener('sharedbufferreceived', (event) => {
  const tag = event.additionalData?.velko;
  if (tag === 'tela') {
    if (telaPronta) telaPronta(event.getBuffer());
    return;
  }
  if (tag !== 'vcam') return;
  shared = new Uint8Array(event.getBuffer());
  if (sharedReady) sharedReady();
});

window.velko = {
  native: 'vorlen',

  listSources: (kind, thumbs) => invoke('tela_listar', { tipo: kind, miniaturas: Boolean(thumbs) }),

  tela: {
    async iniciar(id, largura, altura, fps, cursor = true) {
      const chegada = new Promise((resolve, reject) => {
        telaPronta = resolve;
        // Not cancelled: once the buffer has arrived this late rejection has no effect.
        setTimeout(() => reject(new Error('a memória da captura não chegou')), TELA_ESPERA_MS);
      });
      // Without a handler the timer's rejection would be reported as unhandled when the call below fails.
      chegada.catch(() => {});
      await invoke('tela_iniciar', { id, largura, altura, fps, cursor });
      return chegada;
    },
    tamanho: (largura, altura) => invoke('tela_tamanho', { largura, altura }),
    parar: () => invoke('tela_parar'),
    onFim: subscribe('tela:fim'),
  },

  monitors: () => invoke('monitors'),
  hideFromCapture: (on) => invoke('hide_from_capture', { on }),

  celular: {
    start: () => invoke('celular_start'),
    send: (msg) => invoke('celular_send', { msg: JSON.stringify(msg) }),
    onSignal: subscribe('celular:sinal'),
  },

  trackCursor: (bounds) => invoke('cursor_track', { bounds: bounds || null }),
  onCursor: subscribe('cursor'),
  onHotkey: subscribe('hotkey'),
  bandejaDica: (texto) => invoke('bandeja_dica', { texto }),

  atualizacao: {
    procurar: () => invoke('atualizacao_procurar'),
    instalar: () => invoke('atualizacao_instalar'),
    onProgresso: subscribe('atualizacao-progresso'),
  },

  settings: {
    get: () => invoke('settings_get'),
    set: (patch) => invoke('settings_set', { patch }),
    pickFolder: () => invoke('settings_pick_folder'),
  },

  ffmpegProbe: () => invoke('ffmpeg_probe'),

  rec: {
    open: (ext) => invoke('rec_open', { ext }),
    chunk: (id, buf) => chunkCall('rec_chunk', id, buf),
    close: (id) => invoke('rec_close', { id }),
    reveal: (file) => invoke('rec_reveal', { file }),
  },

  stream: {
    start: (opts) => invoke('stream_start', { videoCodec: opts?.videoCodec }),
    chunk: (id, buf) => chunkCall('stream_chunk', id, buf),
    stop: (id) => invoke('stream_stop', { id }),
    onStatus: subscribe('stream:status'),
  },

  vcam: {
    async start(w, h, fps) {
      shared = null;
      const pronto = new Promise((resolve) => {
        sharedReady = resolve;
      });
      const r = await invoke('vcam_start', { width: w, height: h, fps });
      if (r?.ok === true) {
        let timer;
        await Promise.race([pronto, new Promise((resolve) => (timer = setTimeout(resolve, VCAM_ESPERA_MS)))]);
        clearTimeout(timer);
        if (shared === null) return { ok: false, error: 'A memória compartilhada da câmera não chegou.' };
      }
      return r;
    },

    // True while a commit is on its way: a frame written now would be skipped.
    busy() {
      return committing;
    },

    // Resolves once no commit is on its way.
    idle() {
      return committed;
    },

    write(frame) {
      if (shared === null || committing) return false;
      shared.set(frame.length > shared.length ? frame.subarray(0, shared.length) : frame);
      committing = true;
      const done = () => {
        committing = false;
      };
      committed = invoke('vcam_commit').then(done, done);
      return true;
    },

    stop() {
      shared = null;
      return invoke('vcam_stop');
    },

    info: () => invoke('vcam_info'),
    install: () => invoke('vcam_install'),
    running: () => shared !== null,
  },
};
