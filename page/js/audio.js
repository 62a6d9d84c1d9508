// The studio's sound: the microphone and the computer's sound, each with its gain and meter, summed through a
// soft limiter into the one audio track that every output and the meeting carry. Beside the mixer, the sound
// controls of the studio (device choice, gains, meters) that the controller wires with one call.

const SAMPLE_RATE = 48000;
const METER_SAMPLES = 1024;
const GAIN_TIME_CONSTANT_S = 0.02;
const METER_FLOOR_DB = -60;

// A peak of the last samples on a 0..1 scale, linear in decibels from -60 dBFS (0) to 0 dBFS (1).
export function meterLevel(samples) {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    const a = Math.abs(samples[i]);
    if (a > peak) peak = a;
  }
  const db = 20 * Math.log10(peak === 0 ? 1e-6 : peak);
  return Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

export class Mixer {
  constructor() {
    this.ctx = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'playback' });
    this.dest = this.ctx.createMediaStreamDestination();
    this.limiter = new DynamicsCompressorNode(this.ctx, {
      threshold: -3,
      knee: 0,
      ratio: 20,
      attack: 0.003,
      release: 0.1,
    });
    this.limiter.connect(this.dest);
    // Once nothing feeds the destination, a recording of its track gets one empty chunk and then no data at
    // all, so a recording would lose its sound for good when the last source goes away. A constant source of
    // zero keeps the track flowing: silence is recorded where there is no sound.
    this.keepAlive = new ConstantSourceNode(this.ctx, { offset: 0 });
    this.keepAlive.connect(this.limiter);
    this.keepAlive.start();
    this.channels = {};
    this.buf = new Float32Array(METER_SAMPLES);
  }

  get track() {
    return this.dest.stream.getAudioTracks()[0];
  }

  channel(name) {
    let ch = this.channels[name];
    if (ch) return ch;
    const gain = new GainNode(this.ctx, { gain: 1 });
    const analyser = new AnalyserNode(this.ctx, { fftSize: METER_SAMPLES });
    gain.connect(analyser);
    gain.connect(this.limiter);
    ch = { gain, analyser, node: null, stream: null, muted: false, volume: 1 };
    this.channels[name] = ch;
    return ch;
  }

  attach(name, stream) {
    const ch = this.channel(name);
    this.detach(name);
    if (!stream) return;
    ch.stream = stream;
    ch.node = this.ctx.createMediaStreamSource(stream);
    ch.node.connect(ch.gain);
    this.ctx.resume().catch(() => {});
  }

  detach(name) {
    const ch = this.channels[name];
    if (!ch) return;
    if (ch.node) ch.node.disconnect();
    if (ch.stream) for (const t of ch.stream.getTracks()) t.stop();
    ch.node = null;
    ch.stream = null;
  }

  setVolume(name, v) {
    const ch = this.channel(name);
    ch.volume = v;
    ch.gain.gain.setTargetAtTime(ch.muted ? 0 : v, this.ctx.currentTime, GAIN_TIME_CONSTANT_S);
  }

  setMuted(name, m) {
    const ch = this.channel(name);
    ch.muted = Boolean(m);
    this.setVolume(name, ch.volume);
  }

  level(name) {
    const ch = this.channels[name];
    if (!ch || !ch.node) return 0;
    ch.analyser.getFloatTimeDomainData(this.buf);
    return meterLevel(this.buf);
  }
}

export function captureMic(deviceId, noiseSuppression, echoCancellation = false) {
  const audio = {
    noiseSuppression: Boolean(noiseSuppression),
    echoCancellation: Boolean(echoCancellation),
    autoGainControl: false,
    channelCount: 1,
  };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return navigator.mediaDevices.getUserMedia({ audio, video: false });
}

// ---- Sound controls ----

const METER_EVERY_MS = 66;
const NO_SYSTEM_AUDIO = 'marque "Compartilhar áudio do sistema" no seletor';

// Some media errors carry only a name (an unknown device: OverconstrainedError with an empty message).
const errorText = (e) => String(e?.message || e?.name || e);

// The picker gives the computer's sound as part of a screen share; only its audio is kept.
async function captureSystemSound(mediaDevices = navigator.mediaDevices) {
  const stream = await mediaDevices.getDisplayMedia({
    video: true,
    audio: true,
    systemAudio: 'include',
    selfBrowserSurface: 'exclude',
  });
  for (const t of stream.getVideoTracks()) {
    t.stop();
    stream.removeTrack(t);
  }
  if (stream.getAudioTracks().length === 0) throw new Error(NO_SYSTEM_AUDIO);
  return stream;
}

// The user closing the picker is a choice, not a failure.
function cancelled(e) {
  return e?.name === 'NotAllowedError' || e?.name === 'AbortError';
}

// The microphone and computer-sound controls: device choice, noise suppression, gains and meters. `studio`
// gives the mixer, the settings store (its UI record), the toast and `emReuniao`; returns the hooks the
// controller calls.
export function controles(studio, doc = document) {
  const { mixer, store, toast } = studio;
  if (!mixer) return null;
  const { ui } = store;
  const byId = (id) => doc.getElementById(id);
  const el = {
    micSelect: byId('micSelect'),
    micVol: byId('micVol'),
    micNoise: byId('micNoise'),
    micMeter: byId('micMeter'),
    sysAudio: byId('sysAudio'),
    sysVol: byId('sysVol'),
    sysMeter: byId('sysMeter'),
  };
  // Each opening gets a number: a slow opening overtaken by a newer choice is dropped, never attached.
  let micOpening = 0;

  async function openMic() {
    const n = ++micOpening;
    const id = el.micSelect.value;
    // Released before it is opened again: while a device is open, the browser hands out its tracks with the
    // processing it already has, so echo cancellation could not follow the meeting.
    mixer.detach('mic');
    if (!id) return;
    try {
      const stream = await captureMic(id, ui.micNoise, Boolean(studio.emReuniao));
      if (n !== micOpening) {
        for (const t of stream.getTracks()) t.stop();
        return;
      }
      mixer.attach('mic', stream);
      mixer.setVolume('mic', ui.micVol);
    } catch (e) {
      if (n === micOpening) toast(`Microfone indisponível: ${errorText(e)}`, true);
    }
  }

  async function systemSound(on) {
    ui.sysAudio = on;
    store.saveUi();
    if (!on) {
      mixer.detach('system');
      return;
    }
    try {
      const stream = await captureSystemSound();
      if (!el.sysAudio.checked) {
        for (const t of stream.getTracks()) t.stop();
        return;
      }
      mixer.attach('system', stream);
      mixer.setVolume('system', ui.sysVol);
    } catch (e) {
      el.sysAudio.checked = false;
      ui.sysAudio = false;
      store.saveUi();
      if (!cancelled(e)) toast(`Som do computador indisponível: ${errorText(e)}`, true);
    }
  }

  function slider(input, channel, key) {
    input.value = String(ui[key]);
    input.addEventListener('input', () => {
      const v = Number(input.value);
      ui[key] = v;
      mixer.setVolume(channel, v);
      store.saveUi();
    });
  }

  function meters() {
    el.micMeter.style.width = `${Math.round(mixer.level('mic') * 100)}%`;
    el.sysMeter.style.width = `${Math.round(mixer.level('system') * 100)}%`;
  }

  return {
    init() {
      mixer.setVolume('mic', ui.micVol);
      mixer.setVolume('system', ui.sysVol);
      el.micNoise.checked = ui.micNoise !== false;
      slider(el.micVol, 'mic', 'micVol');
      slider(el.sysVol, 'system', 'sysVol');
      el.micSelect.addEventListener('change', () => {
        ui.micId = el.micSelect.value;
        store.saveUi();
        openMic();
      });
      el.micNoise.addEventListener('change', () => {
        ui.micNoise = el.micNoise.checked;
        store.saveUi();
        openMic();
      });
      el.sysAudio.addEventListener('change', () => systemSound(el.sysAudio.checked));
      setInterval(meters, METER_EVERY_MS);
    },
    // The device lists are filled: the preselected microphone is opened.
    aposDispositivos: () => openMic(),
    // Echo cancellation follows the meeting, where the other side's voice comes out of the loudspeakers.
    modoReuniao() {
      if (el.micSelect.value) openMic();
    },
  };
}
