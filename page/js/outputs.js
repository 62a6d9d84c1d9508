// The studio's outputs: the output stream (canvas video plus the mix) encoded by the engine's MediaRecorder
// and handed in order to the host, as a recording file or as the live stream's ffmpeg.

// ---- Recording and live stream ----

// [MIME type, file extension, video codec name], in order of preference.
export const RECORD_TYPES = [
  ['video/x-matroska;codecs=avc1,opus', 'mkv', 'h264'],
  ['video/mp4;codecs=avc1,mp4a.40.2', 'mp4', 'h264'],
  ['video/webm;codecs=vp9,opus', 'webm', 'vp9'],
  ['video/webm;codecs=vp8,opus', 'webm', 'vp8'],
];

export const STREAM_TYPES = [
  ['video/x-matroska;codecs=avc1,opus', 'mkv', 'h264'],
  ['video/webm;codecs=vp8,opus', 'webm', 'vp8'],
];

const AUDIO_BPS = 192000;
// Live platforms ask for a key frame every 2 seconds.
const KEY_FRAME_INTERVAL_MS = 2000;
const RECORD_SLICE_MS = 1000;
const STREAM_SLICE_MS = 250;
// A hand-over the host has not answered by then counts as failed: the output stops instead of queueing
// chunks behind it for ever.
export const HAND_OVER_MS = 10000;

const errorText = (e) => String(e?.message ?? e);

export function firstSupported(types, isSupported = (t) => MediaRecorder.isTypeSupported(t)) {
  return types.find(([mime]) => isSupported(mime));
}

export function supportedFormats(isSupported) {
  return { record: firstSupported(RECORD_TYPES, isSupported), stream: firstSupported(STREAM_TYPES, isSupported) };
}

function withTimeout(promise, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`o programa não respondeu em ${Math.round(ms / 1000)} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// MediaRecorder plus an ordered delivery chain. A hand-over that fails or goes unanswered ends the encoding:
// later chunks are not handed over (a file or stream with a hole would be worse than one that ends), `failure`
// keeps the error and `onFail` hears it once; the chain itself never stays pending, so `stop` always resolves.
export class Encoder {
  constructor(stream, [mime], bitrateKbps, timeslice, onChunk, { onFail = () => {}, handOverMs = HAND_OVER_MS } = {}) {
    this.chain = Promise.resolve();
    this.failure = null;
    this.rec = new MediaRecorder(stream, {
      mimeType: mime,
      videoBitsPerSecond: bitrateKbps * 1000,
      audioBitsPerSecond: AUDIO_BPS,
      videoKeyFrameIntervalDuration: KEY_FRAME_INTERVAL_MS,
    });
    this.rec.ondataavailable = (e) => {
      if (!e.data || e.data.size === 0) return;
      const blob = e.data;
      this.chain = this.chain
        .then(() => (this.failure ? null : blob.arrayBuffer()))
        .then((buf) => (buf === null || this.failure ? null : withTimeout(Promise.resolve(onChunk(buf)), handOverMs)))
        .catch((err) => {
          if (this.failure) return;
          this.failure = err instanceof Error ? err : new Error(errorText(err));
          if (this.rec.state !== 'inactive') this.rec.stop();
          onFail(this.failure);
        });
    };
    this.rec.start(timeslice);
  }

  stop() {
    if (this.rec.state === 'inactive') return this.chain;
    return new Promise((resolve) => {
      this.rec.onstop = () => this.chain.then(resolve);
      this.rec.stop();
    });
  }

  pause() {
    if (this.rec.state === 'recording') this.rec.pause();
  }

  resume() {
    if (this.rec.state === 'paused') this.rec.resume();
  }
}

// A recording file on the host fed with one chunk per second. When a chunk cannot be handed over, the
// recording closes itself with what was written and `onFail(error, closeResult)` tells the controls.
export class Recorder {
  constructor({ handOverMs = HAND_OVER_MS } = {}) {
    this.enc = null;
    this.id = 0;
    this.startedAt = 0;
    this.pausedMs = 0;
    this.pausedAt = 0;
    this.handOverMs = handOverMs;
    this.onFail = null;
  }

  get active() {
    return this.enc !== null;
  }

  get paused() {
    return this.pausedAt !== 0;
  }

  get elapsed() {
    if (!this.enc) return 0;
    return (this.pausedAt || performance.now()) - this.startedAt - this.pausedMs;
  }

  async start(stream, bitrateKbps) {
    const format = firstSupported(RECORD_TYPES);
    if (!format) throw new Error('Nenhum formato de gravação suportado.');
    const opened = await window.velko.rec.open(format[1]);
    const id = opened.id;
    this.id = id;
    let enc;
    try {
      enc = new Encoder(stream, format, bitrateKbps, RECORD_SLICE_MS, (buf) => window.velko.rec.chunk(id, buf), {
        handOverMs: this.handOverMs,
        onFail: (err) => this.failed(enc, err),
      });
    } catch (e) {
      // The engine refused the stream: the empty file opened for it is closed again.
      Promise.resolve(window.velko.rec.close(id)).catch(() => {});
      throw e;
    }
    this.enc = enc;
    this.startedAt = performance.now();
    this.pausedMs = 0;
    this.pausedAt = 0;
    return { file: opened.file, format };
  }

  async failed(enc, err) {
    if (this.enc !== enc) return;
    let result = null;
    try {
      result = await this.stop();
    } catch (e) {
      console.warn('[gravação] não consegui fechar:', errorText(e));
    }
    this.onFail?.(err, result);
  }

  togglePause() {
    if (!this.enc) return;
    if (this.pausedAt) {
      this.pausedMs += performance.now() - this.pausedAt;
      this.pausedAt = 0;
      this.enc.resume();
    } else {
      this.pausedAt = performance.now();
      this.enc.pause();
    }
  }

  async stop() {
    const enc = this.enc;
    if (!enc) return null;
    this.enc = null;
    this.pausedAt = 0;
    await enc.stop();
    return window.velko.rec.close(this.id);
  }
}

// The live stream: chunks four times a second into the host's ffmpeg. A chunk that cannot be handed over
// ends the stream and `onFail(error)` tells the controls.
export class Streamer {
  constructor({ handOverMs = HAND_OVER_MS } = {}) {
    this.enc = null;
    this.id = 0;
    this.startedAt = 0;
    this.handOverMs = handOverMs;
    this.onFail = null;
  }

  get active() {
    return this.enc !== null;
  }

  async start(stream, bitrateKbps) {
    const format = firstSupported(STREAM_TYPES);
    if (!format) throw new Error('Nenhum formato de transmissão suportado.');
    const r = await window.velko.stream.start({ videoCodec: format[2] });
    if (!r?.ok) throw new Error(r?.error ?? 'a transmissão não começou');
    const id = r.id;
    this.id = id;
    const enc = new Encoder(stream, format, bitrateKbps, STREAM_SLICE_MS, (buf) => window.velko.stream.chunk(id, buf), {
      handOverMs: this.handOverMs,
      onFail: (err) => {
        if (this.enc !== enc) return;
        this.stop().then(() => this.onFail?.(err));
      },
    });
    this.enc = enc;
    this.startedAt = performance.now();
  }

  async stop() {
    const enc = this.enc;
    if (!enc) return;
    this.enc = null;
    await enc.stop();
    Promise.resolve(window.velko.stream.stop(this.id)).catch((e) => console.warn('[transmissão]', errorText(e)));
  }
}

// ---- Virtual camera ----

// At most this many frames between push and the worker's answer; a further frame is skipped, not delayed.
const VCAM_MAX_IN_FLIGHT = 2;

// The virtual camera output: scales the program canvas to the camera size, has the conversion worker turn the
// pixels into the format the host's camera start reported, and writes each result into the camera's shared
// buffer through the bridge. The interface thread only hands frames over, or while the recording or the
// stream captures the canvas, only asks the worker for the newest frame of that capture (`feedFrom`).
export class VirtualCamOut {
  constructor() {
    this.worker = null;
    this.inflight = 0;
    this.w = 0;
    this.h = 0;
    this.sent = 0;
    this.dropped = 0;
    this.waiting = null; // a converted frame waiting for the commit on its way
    this.fedBy = null; // the outputs' capture track the frames come from, or null: the canvas itself
    this.clone = null; // this camera's own clone of it
  }

  // Takes the frames from `track` (a capture of the program canvas) instead of the canvas, or from the canvas
  // again with null. While a capture runs, taking a picture of the canvas itself stalls the page's thread for
  // 25-35 ms a frame on this engine; the capture's own frames cost that thread nothing.
  feedFrom(track) {
    if (track === this.fedBy) return;
    this.fedBy = track;
    this.clone?.stop();
    this.clone = null;
    const worker = this.worker;
    if (!worker) return;
    let readable = null;
    if (track && typeof MediaStreamTrackProcessor !== 'undefined') {
      try {
        this.clone = track.clone();
        readable = new MediaStreamTrackProcessor({ track: this.clone, maxBufferSize: 1 }).readable;
      } catch {
        // Not readable here: the canvas itself it is.
        this.clone?.stop();
        this.clone = null;
        readable = null;
      }
    }
    worker.postMessage({ type: 'feed', readable }, readable ? [readable] : []);
  }

  get active() {
    return this.worker !== null;
  }

  async start(w, h, fps) {
    const r = await window.velko.vcam.start(w, h, fps);
    if (!r?.ok) return r;
    this.w = w;
    this.h = h;
    let worker;
    try {
      worker = new Worker(new URL('./nv12-worker.js', import.meta.url), { type: 'module' });
    } catch (e) {
      // Without its worker the camera would only show a still picture: it is switched off again.
      Promise.resolve(window.velko.vcam.stop()).catch(() => {});
      return { ok: false, error: `A conversão da câmera virtual não começou: ${errorText(e)}` };
    }
    worker.onmessage = async (e) => {
      if (this.worker !== worker) return;
      const buf = e.data;
      this.inflight--;
      // A frame the worker could not convert: skipped, and no longer in flight.
      if (!buf?.byteLength) return;
      const bridge = window.velko.vcam;
      if (bridge.busy?.()) {
        // Converted while the previous commit is on its way: it waits for that one, replacing an older
        // frame that waited too, so that converting and committing overlap.
        if (this.waiting) {
          this.dropped++;
          worker.postMessage({ type: 'recycle', buf: this.waiting }, [this.waiting]);
        }
        this.waiting = buf;
        await bridge.idle();
        if (this.waiting !== buf || this.worker !== worker) return;
        this.waiting = null;
      }
      // A frame that still finds a commit on its way is skipped by the bridge: not sent.
      if (bridge.write(new Uint8Array(buf))) this.sent++;
      else this.dropped++;
      worker.postMessage({ type: 'recycle', buf }, [buf]);
    };
    this.worker = worker;
    worker.postMessage({ type: 'init', w, h, format: r.format });
    const fedBy = this.fedBy;
    this.fedBy = null;
    this.feedFrom(fedBy);
    return r;
  }

  async push(canvas) {
    const worker = this.worker;
    if (!worker) return;
    // A converted frame already waits for the commit on its way: a newer one would only replace it.
    if (this.inflight >= VCAM_MAX_IN_FLIGHT || this.waiting) {
      this.dropped++;
      return;
    }
    this.inflight++;
    if (this.clone) {
      worker.postMessage({ type: 'take' });
      return;
    }
    let frame;
    try {
      // The whole picture as it is; the worker scales it to the camera's size, off this thread (scaling here
      // took this machine 30-50 ms of the page's thread per frame).
      frame = new VideoFrame(canvas, { timestamp: Math.round(performance.now() * 1000) });
    } catch (e) {
      // A canvas that cannot be read this time: the frame is skipped, the next one is tried.
      if (this.worker === worker) this.inflight--;
      return;
    }
    if (this.worker !== worker) {
      frame.close();
      return;
    }
    worker.postMessage({ type: 'frame', frame }, [frame]);
  }

  stop() {
    this.worker?.terminate();
    this.worker = null;
    this.inflight = 0;
    this.waiting = null;
    this.clone?.stop();
    this.clone = null;
    this.fedBy = null;
    Promise.resolve(window.velko.vcam.stop()).catch((e) => console.warn('[câmera virtual]', errorText(e)));
  }
}

// ---- Output controls ----

const CLOCK_EVERY_MS = 250;
const VCAM_DEFAULT = { width: 1280, height: 720 };
const VCAM_HINT_AGAIN_MS = 8000;
const STREAM_ERROR_WORDS = /error|failed|refused|denied|invalid/i;
const NO_FFMPEG = 'ffmpeg não encontrado (só gravação em .mkv/.webm)';
const VCAM_INSTALL_MESSAGE = 'Confirme o "Sim" do Windows. Depois de instalar, desligue e ligue a câmera virtual.';
const OUTPUT_LOCKED = 'Pare gravação, transmissão e câmera virtual antes de mudar a saída.';
const FPS_LOCKED = 'Pare as saídas antes de mudar os quadros/s.';

const two = (n) => String(n).padStart(2, '0');

// "mm:ss", or "h:mm:ss" from one hour on.
export function clockText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const rest = `${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return h > 0 ? `${h}:${rest}` : rest;
}

export function rateText(kbps) {
  return `${(Number(kbps) / 1000).toFixed(1)} Mb/s`;
}

export function isStreamError(message) {
  return STREAM_ERROR_WORDS.test(String(message ?? ''));
}

export function fileName(path) {
  return String(path).split(/[\\/]/).pop();
}

// The ffmpeg probe's version line without its rights notice ("ffmpeg version 6.1 Copyright ...").
export function ffmpegText(probe) {
  const line = probe?.ok ? String(probe.version ?? '') : '';
  if (!line) return NO_FFMPEG;
  const cut = line.search(/ (Copyright|\(c\)|©)/i);
  return cut > 0 ? line.slice(0, cut) : line;
}

export function formatsLine(formats, probe) {
  const rec = formats.record?.[0] ?? 'nenhum';
  const live = formats.stream?.[0] ?? 'nenhum';
  return `Gravação: ${rec} · Transmissão: ${live} · ${ffmpegText(probe)}`;
}

// The conversation indicator's texts for a state report of the conversation recording.
export function conversationView(state) {
  const on = Boolean(state?.ligado);
  const mine = on && Boolean(state?.souOGravador);
  const people = Array.isArray(state?.pessoas) ? state.pessoas.length : 0;
  const queued = Number(state?.naFila) || 0;
  let status = 'Parada';
  if (mine) status = `Gravando a conversa · ${people} ${people === 1 ? 'pessoa' : 'pessoas'}`;
  else if (on) status = `Gravando na máquina de ${state?.quemGrava || 'outra pessoa'}`;
  let tip = 'Vandrel Pradnel';
  if (mine) tip += ' · gravando a conversa' + (queued > 0 ? ` · ${queued} na fila` : '');
  return {
    shown: on,
    dot: mine ? 'ponto gravando' : 'ponto',
    status,
    button: mine ? 'Pausar gravação' : 'Gravar a conversa',
    queue: queued > 0 ? `${queued} ${queued === 1 ? 'pedaço esperando' : 'pedaços esperando'} para subir.` : '',
    error: state?.ultimoErro ? String(state.ultimoErro) : '',
    tip,
  };
}

// "1920x1080" -> { width, height }, or null.
function size(value) {
  const m = /^(\d+)x(\d+)$/.exec(String(value));
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

// The recording, live-stream, virtual-camera and output-setting controls. `studio` gives the bridge (`api`),
// the canvas, the settings store, the toast, the mixer, the three outputs, the frame clock, the shell (for
// the settings screen), `emReuniao` and optional `reabrirTela`/`reabrirCamera` to restart the chosen
// sources after a size or rate change. Returns the hooks the controller calls.
export function controles(studio, doc = document) {
  const { api, canvas, store, toast, mixer, recorder, streamer } = studio;
  const byId = (id) => doc.getElementById(id);
  const el = Object.fromEntries(
    [
      'btnRec', 'btnPause', 'pillRec', 'recTime', 'lastFile', 'btnLive', 'pillLive', 'liveRate', 'btnVcam',
      'pillVcam', 'vcamHint', 'btnProjector', 'outRes', 'outFps', 'recBitrate', 'recFolder', 'rtmpServer',
      'rtmpKey', 'liveBitrate', 'vcamRes', 'fmtInfo', 'cvBloco', 'cvPonto', 'cvEstado', 'cvPausar', 'cvMarcar',
      'cvFila', 'cvErro',
    ].map((id) => [id, byId(id)]),
  );
  let output = null;
  let vcamBusy = false;

  const settings = () => store.settings;
  const section = (name) => settings()[name] ?? {};
  const save = (patch) => store.set(patch);

  // Canvas video plus the mix, made on first use and kept while the recording or the stream runs.
  function outputStream() {
    if (!output) {
      const tracks = canvas.captureStream(store.output().fps).getVideoTracks();
      if (mixer?.track) tracks.push(mixer.track);
      output = new MediaStream(tracks);
    }
    return output;
  }

  function dropOutputStream() {
    if (!output) return;
    for (const t of output.getVideoTracks()) t.stop();
    output = null;
  }

  // Recording or stream starts under way: their stream must not be let go meanwhile.
  let starting = 0;

  // A live capture of the canvas costs the page most of a core on this engine, whether anything reads it or
  // not: it lives only while the recording or the stream uses it, and the virtual camera takes its frames
  // from it meanwhile instead of from the canvas.
  function shareOutput() {
    const used = recorder?.active || streamer?.active;
    if (!used && !starting) dropOutputStream();
    studio.vcam?.feedFrom?.(used && output ? output.getVideoTracks()[0] ?? null : null);
  }

  const outputsBusy = () =>
    Boolean(recorder?.active || streamer?.active || studio.vcam?.active || studio.emReuniao || studio.reuniao?.ativa);

  // ---- Recording ----

  function recordingShown(on) {
    el.btnRec.classList.toggle('on', on);
    el.btnRec.textContent = on ? 'Parar gravação' : 'Gravar';
    el.btnPause.hidden = !on;
    el.btnPause.textContent = 'Pausar gravação';
    el.pillRec.hidden = !on;
    if (on) el.recTime.textContent = clockText(0);
  }

  function showSaved(file) {
    el.lastFile.textContent = 'Salvo: ';
    const a = doc.createElement('a');
    a.href = '#';
    a.textContent = fileName(file);
    a.addEventListener('click', (e) => {
      e.preventDefault();
      Promise.resolve(api.rec.reveal(file)).catch((err) => toast(errorText(err), true));
    });
    el.lastFile.append(a);
  }

  async function startRecording() {
    starting++;
    try {
      mixer?.ctx.resume().catch(() => {});
      await recorder.start(outputStream(), Number(section('record').bitrateKbps) || 10000);
      recordingShown(true);
    } catch (e) {
      toast(`Não consegui gravar: ${errorText(e)}`, true);
    } finally {
      starting--;
      shareOutput();
    }
  }

  function finished(result) {
    el.btnRec.disabled = false;
    recordingShown(false);
    if (result?.file) showSaved(result.file);
    shareOutput();
  }

  async function stopRecording() {
    el.btnRec.disabled = true;
    el.btnRec.textContent = 'Finalizando…';
    let result = null;
    try {
      result = await recorder.stop();
    } catch (e) {
      finished(null);
      toast(`Não consegui fechar a gravação: ${errorText(e)}`, true);
      return;
    }
    finished(result);
    if (!result) return;
    if (result.warning) toast(result.warning, true);
    else toast('Gravação salva.');
  }

  // The recording could not hand a chunk to the host: it has already closed itself with what was written.
  function recordingFailed(err, result) {
    finished(result);
    const kept = result?.file ? ' O que foi gravado até ali ficou salvo.' : '';
    toast(`A gravação parou: ${errorText(err)}.${kept}`, true);
  }

  const toggleRecord = () => (recorder.active ? stopRecording() : startRecording());

  function togglePause() {
    recorder.togglePause();
    el.btnPause.textContent = recorder.paused ? 'Continuar gravação' : 'Pausar gravação';
  }

  function tickClock() {
    if (!recorder.active) return;
    el.recTime.textContent = (recorder.paused ? '⏸ ' : '') + clockText(recorder.elapsed);
  }

  // ---- Live stream ----

  function liveShown(on) {
    el.btnLive.classList.toggle('on', on);
    el.btnLive.textContent = on ? 'Encerrar transmissão' : 'Transmitir';
    el.pillLive.hidden = !on;
    if (on) el.liveRate.textContent = 'conectando…';
  }

  async function startLive() {
    if (!String(section('stream').key ?? '').trim()) {
      studio.casca?.irAjustes?.('gravar');
      el.rtmpKey.focus();
      toast('Coloque a chave de transmissão em Configurações (fica criptografada no Windows).', true);
      return;
    }
    starting++;
    try {
      mixer?.ctx.resume().catch(() => {});
      await streamer.start(outputStream(), Number(section('stream').bitrateKbps) || 4500);
      liveShown(true);
    } catch (e) {
      toast(`Não consegui transmitir: ${errorText(e)}`, true);
    } finally {
      starting--;
      shareOutput();
    }
  }

  async function stopLive() {
    liveShown(false);
    await streamer.stop();
    shareOutput();
  }

  // A stream that ends while still wanted fell: ffmpeg's end always reports code 0, so the code alone
  // cannot tell a fall from a normal end, and the user's own stop has already made the streamer inactive.
  function onStreamStatus(s) {
    if (s?.state === 'live') el.liveRate.textContent = rateText(s.kbps);
    else if (s?.state === 'log' && isStreamError(s.message)) toast(`Transmissão: ${s.message}`, true);
    else if (s?.state === 'stopped' && streamer.active) {
      stopLive();
      toast('A transmissão caiu. Confira servidor, chave e internet.', true);
    }
  }

  function streamFailed(err) {
    liveShown(false);
    shareOutput();
    toast(`A transmissão parou: ${errorText(err)}`, true);
  }

  // ---- Virtual camera ----

  async function refreshHint(name = 'Velko') {
    el.vcamHint.textContent = 'No Meet, Zoom, Teams ou Orbeza, escolha a câmera ';
    const b = doc.createElement('b');
    b.textContent = name;
    el.vcamHint.append(b, '.');
    let info = null;
    try {
      info = await api.vcam.info();
    } catch {
      return;
    }
    if (info?.velkoInstalled !== false) return;
    const link = doc.createElement('a');
    link.href = '#';
    link.textContent = 'Instalar a câmera "Velko"';
    link.addEventListener('click', async (e) => {
      e.preventDefault();
      let r;
      try {
        r = await api.vcam.install();
      } catch (err) {
        r = { ok: false, error: errorText(err) };
      }
      if (!r?.ok) {
        toast(r?.error ?? 'A instalação não começou.', true);
        return;
      }
      toast(VCAM_INSTALL_MESSAGE);
      setTimeout(() => refreshHint(name), VCAM_HINT_AGAIN_MS);
    });
    el.vcamHint.append(' ', link, ' para ter nome próprio e funcionar sem o OBS.');
  }

  function vcamShown(on) {
    el.btnVcam.classList.toggle('on', on);
    el.pillVcam.hidden = !on;
  }

  async function startVcam() {
    const cam = studio.vcam;
    const stored = section('vcam');
    const { width: w, height: h } = Number(stored.width) > 0 ? { width: Number(stored.width), height: Number(stored.height) } : VCAM_DEFAULT;
    let r;
    try {
      r = await cam.start(w, h, store.output().fps);
    } catch (e) {
      r = { ok: false, error: errorText(e) };
    }
    if (!r?.ok) {
      toast(r?.error ?? 'A câmera virtual não ligou.', true);
      return;
    }
    vcamShown(true);
    shareOutput();
    refreshHint(r.name || 'Velko');
  }

  function stopVcam() {
    studio.vcam.stop();
    vcamShown(false);
  }

  async function toggleVcam() {
    if (vcamBusy || !studio.vcam) return;
    vcamBusy = true;
    try {
      if (studio.vcam.active) stopVcam();
      else await startVcam();
    } finally {
      vcamBusy = false;
    }
  }

  // ---- Output settings ----

  function bindSettings() {
    const out = store.output();
    el.outRes.value = `${out.width}x${out.height}`;
    el.outFps.value = String(out.fps);
    el.recBitrate.value = String(section('record').bitrateKbps ?? '');
    el.rtmpServer.value = String(section('stream').server ?? '');
    el.rtmpKey.value = String(section('stream').key ?? '');
    el.liveBitrate.value = String(section('stream').bitrateKbps ?? '');
    const vc = section('vcam');
    el.vcamRes.value = Number(vc.width) ? `${vc.width}x${vc.height}` : '1280x720';

    const failedSave = (e) => toast(`Não consegui guardar: ${errorText(e)}`, true);

    el.outRes.addEventListener('change', async () => {
      const now = store.output();
      const want = size(el.outRes.value);
      if (outputsBusy() || !want) {
        el.outRes.value = `${now.width}x${now.height}`;
        toast(OUTPUT_LOCKED, true);
        return;
      }
      try {
        await save({ output: want });
      } catch (e) {
        el.outRes.value = `${now.width}x${now.height}`;
        failedSave(e);
        return;
      }
      canvas.width = want.width;
      canvas.height = want.height;
      studio.sources?.camera?.setMost(want.width, want.height);
      dropOutputStream();
      studio.reabrirTela?.();
    });

    el.outFps.addEventListener('change', async () => {
      const now = store.output();
      const fps = Number(el.outFps.value);
      if (outputsBusy()) {
        el.outFps.value = String(now.fps);
        toast(FPS_LOCKED, true);
        return;
      }
      try {
        await save({ output: { fps } });
      } catch (e) {
        el.outFps.value = String(now.fps);
        failedSave(e);
        return;
      }
      studio.clock?.start(fps);
      dropOutputStream();
      studio.reabrirTela?.();
      studio.reabrirCamera?.();
    });

    const stored = (input, patch) =>
      input.addEventListener('change', () => {
        save(patch(input.value)).catch(failedSave);
      });
    stored(el.recBitrate, (v) => ({ record: { bitrateKbps: Number(v) } }));
    stored(el.rtmpServer, (v) => ({ stream: { server: v.trim() } }));
    stored(el.rtmpKey, (v) => ({ stream: { key: v.trim() } }));
    stored(el.liveBitrate, (v) => ({ stream: { bitrateKbps: Number(v) } }));

    el.recFolder.addEventListener('click', async () => {
      try {
        const folder = await api.settings.pickFolder();
        if (typeof folder === 'string' && folder) await save({ record: { folder } });
      } catch (e) {
        failedSave(e);
      }
    });

    el.vcamRes.addEventListener('change', async () => {
      const want = size(el.vcamRes.value);
      if (!want) return;
      try {
        await save({ vcam: want });
      } catch (e) {
        failedSave(e);
        return;
      }
      if (!studio.vcam?.active || vcamBusy) return;
      vcamBusy = true;
      try {
        stopVcam();
        await startVcam();
      } finally {
        vcamBusy = false;
      }
    });
  }

  // ---- Conversation indicator and tray tip ----

  let lastTip = null;
  let recordsHere = false;

  function drawConversation(state) {
    const v = conversationView(state);
    recordsHere = v.dot === 'ponto gravando';
    el.cvBloco.hidden = !v.shown;
    el.cvPonto.className = v.dot;
    el.cvEstado.textContent = v.status;
    el.cvPausar.textContent = v.button;
    el.cvPausar.hidden = false;
    el.cvFila.textContent = v.queue;
    el.cvErro.textContent = v.error;
    el.cvErro.hidden = !v.error;
    // The tip lets someone whose window stays minimised all day see that the room is being recorded.
    if (v.tip !== lastTip) {
      lastTip = v.tip;
      Promise.resolve(api.bandejaDica(v.tip)).catch((e) => console.warn('[bandeja]', errorText(e)));
    }
  }

  function bindConversation() {
    el.cvBloco.hidden = true;
    el.cvPausar.addEventListener('click', () => {
      if (recordsHere) studio.conversa?.parar?.();
      else studio.reuniao?.gravarConversa?.();
    });
    el.cvMarcar.addEventListener('click', () => studio.conversa?.marcar?.());
  }

  async function fillFormats() {
    let probe = null;
    try {
      probe = await api.ffmpegProbe();
    } catch {
      probe = null;
    }
    el.fmtInfo.textContent = formatsLine(supportedFormats(), probe);
  }

  return {
    toggleRecord,
    toggleVcam,
    aoMudarConversa: drawConversation,
    init() {
      bindConversation();
      if (el.btnProjector) el.btnProjector.hidden = true;
      if (recorder) {
        recorder.onFail = recordingFailed;
        el.btnRec.addEventListener('click', toggleRecord);
        el.btnPause.addEventListener('click', togglePause);
        setInterval(tickClock, CLOCK_EVERY_MS);
      }
      if (streamer) {
        streamer.onFail = streamFailed;
        el.btnLive.addEventListener('click', () => (streamer.active ? stopLive() : startLive()));
        api.stream.onStatus(onStreamStatus);
      }
      el.btnVcam.addEventListener('click', toggleVcam);
      bindSettings();
      refreshHint();
      fillFormats();
    },
  };
}
