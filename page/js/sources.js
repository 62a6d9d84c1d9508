// The studio's two live video inputs, the screen and the camera. A source keeps only the newest frame of
// its input: a frame that arrives before the previous one was drawn replaces it, so the scene never lags
// and nothing piles up while the page is slow or hidden. A source is fed by a media stream (read frame by
// frame from its video track) or by the host's native screen capture (NV12 frames in a shared buffer,
// converted to RGB on the graphics card only when the frame number changed).

// The screen frame buffer the host writes: a header of little-endian 32-bit words, then two NV12 slots.
// The host uses the same names for the same byte offsets (host/tela_frame.h).
const HEADER_BYTES = 64;
const OFFSET_SEQUENCE = 0;
const OFFSET_SLOT = 4;
const OFFSET_WIDTH = 8;
const OFFSET_HEIGHT = 12;
const OFFSET_CAPACITY = 16;
const word = (offset) => offset / 4;
const LABEL_TRIES = 4;
const LABEL_WAIT_MS = 400;

const VERTEX = `#version 300 es
in vec2 p;
out vec2 t;
void main() {
  t = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);
  gl_Position = vec4(p, 0.0, 1.0);
}`;

// BT.709, full range (luma and chroma over 0-255).
const FRAGMENT = `#version 300 es
precision mediump float;
uniform sampler2D ty;
uniform sampler2D tuv;
in vec2 t;
out vec4 cor;
void main() {
  float y = texture(ty, t).r;
  vec2 c = texture(tuv, t).rg - 0.50196;
  float u = c.x;
  float v = c.y;
  cor = vec4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1.0);
}`;

// Where the engine has no WebGL, loses it, or has only its software WebGL (no graphics card), frames are drawn
// as NV12 VideoFrames on a 2D canvas instead: the browser's software WebGL takes about four times as long per
// 1920x1080 frame, and its read-back into the 2D output canvas stalls the page's thread. The host writes full
// range because the browser's own conversion is exact to a level for it (for studio range, strong blues come
// out up to nine levels off). The page says once which path it took.
let pathLogged = false;
function logPath(text) {
  if (pathLogged) return;
  pathLogged = true;
  console.info(`[fontes] quadros da tela: ${text}`);
}

// The colours of the host's frames: BT.709 matrix, full range. The transfer is given as the canvas's own
// (sRGB), so that only the matrix is applied, exactly as the WebGL program does.
const NV12_COLOUR = { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: true };

// Converts NV12 frames to RGB with WebGL2 (or VideoFrames where WebGL is missing); `canvas` holds the last
// converted frame.
const SOFTWARE_RENDERER = /swiftshader|llvmpipe|softpipe|software/i;

export class NV12NaPlaca {
  // `softwareGl` keeps WebGL even when the engine only emulates it, for checking the program's colours.
  constructor({ softwareGl = false } = {}) {
    this.canvas = new OffscreenCanvas(2, 2);
    this.w = 0;
    this.h = 0;
    this.bytes = null;
    this.ctx2d = null;
    const gl = this.canvas.getContext('webgl2', {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: true,
    });
    this.gl = gl;
    if (!gl) {
      this.#withoutGl();
      return;
    }
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
    if (!softwareGl && SOFTWARE_RENDERER.test(renderer)) {
      this.#withoutGl('VideoFrame NV12 num canvas 2D (WebGL só em software)');
      return;
    }
    logPath(renderer ? `WebGL2 (${renderer})` : 'WebGL2');

    const program = gl.createProgram();
    for (const [type, text] of [
      [gl.VERTEX_SHADER, VERTEX],
      [gl.FRAGMENT_SHADER, FRAGMENT],
    ]) {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, text);
      gl.compileShader(shader);
      gl.attachShader(program, shader);
    }
    gl.linkProgram(program);
    gl.useProgram(program);

    const corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const p = gl.getAttribLocation(program, 'p');
    gl.enableVertexAttribArray(p);
    gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0);

    this.ty = this.#texture(0);
    this.tuv = this.#texture(1);
    gl.uniform1i(gl.getUniformLocation(program, 'ty'), 0);
    gl.uniform1i(gl.getUniformLocation(program, 'tuv'), 1);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  }

  #texture(unit) {
    const gl = this.gl;
    const tex = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return tex;
  }

  #withoutGl(why = 'VideoFrame NV12 num canvas 2D (sem WebGL)') {
    this.gl = null;
    // A canvas whose WebGL context failed or was lost cannot take another kind of context.
    this.canvas = new OffscreenCanvas(2, 2);
    this.ctx2d = this.canvas.getContext('2d', { alpha: false });
    this.w = 0;
    this.h = 0;
    logPath(why);
  }

  #drawVideoFrame(buf, offset, w, h) {
    if (w !== this.w || h !== this.h) {
      this.w = w;
      this.h = h;
      this.canvas.width = w;
      this.canvas.height = h;
    }
    const frame = new VideoFrame(new Uint8Array(buf, offset, (w * h * 3) / 2), {
      format: 'NV12',
      codedWidth: w,
      codedHeight: h,
      timestamp: 0,
      colorSpace: NV12_COLOUR,
    });
    try {
      this.ctx2d.drawImage(frame, 0, 0);
    } finally {
      frame.close();
    }
  }

  // Converts the w × h NV12 frame that starts at byte `offset` of `buf` into the canvas.
  desenhar(buf, offset, w, h) {
    if (this.gl && this.gl.isContextLost()) this.#withoutGl();
    if (!this.gl) {
      this.#drawVideoFrame(buf, offset, w, h);
      return;
    }
    const gl = this.gl;
    if (w !== this.w || h !== this.h) {
      this.w = w;
      this.h = h;
      this.canvas.width = w;
      this.canvas.height = h;
      gl.viewport(0, 0, w, h);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.ty);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, w, h, 0, gl.RED, gl.UNSIGNED_BYTE, null);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, this.tuv);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RG8, w / 2, h / 2, 0, gl.RG, gl.UNSIGNED_BYTE, null);
    }
    // A view over the shared memory itself: the planes are uploaded from it without a copy.
    if (!this.bytes || this.bytes.buffer !== buf) this.bytes = new Uint8Array(buf);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.ty);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RED, gl.UNSIGNED_BYTE, this.bytes, offset);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.tuv);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w / 2, h / 2, gl.RG, gl.UNSIGNED_BYTE, this.bytes, offset + w * h);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
}

export class VideoSource {
  // The converter of the last native feed; like `label` and `rotate` it outlives stop().
  #gpu = null;

  constructor(kind) {
    this.kind = kind;
    this.stream = null;
    this.latest = null;
    this.video = null;
    this.reader = null;
    this.rotate = 0;
    this.rotCanvas = null;
    this.rotVersion = -1;
    this.version = 0;
    this.label = '';
    this.onEnded = null;
    this.native = null;
  }

  get raw() {
    if (this.native) return this.quadroNativo();
    if (this.latest) return this.latest;
    if (this.video && this.video.readyState >= 2) return this.video;
    return null;
  }

  get rawSize() {
    if (this.native) {
      const frame = this.quadroNativo();
      return frame ? [frame.width, frame.height] : [0, 0];
    }
    if (this.latest) return [this.latest.displayWidth, this.latest.displayHeight];
    if (this.video) return [this.video.videoWidth, this.video.videoHeight];
    return [0, 0];
  }

  get frame() {
    const raw = this.raw;
    if (!raw || this.rotate === 0) return raw;
    const [w, h] = this.rawSize;
    const turned = this.rotate % 180 !== 0;
    const rw = turned ? h : w;
    const rh = turned ? w : h;
    if (!this.rotCanvas) {
      this.rotCanvas = new OffscreenCanvas(rw, rh);
    } else if (this.rotCanvas.width !== rw || this.rotCanvas.height !== rh) {
      this.rotCanvas.width = rw;
      this.rotCanvas.height = rh;
      // Resizing wiped the canvas: draw again, or the picture would stay blank until the next frame.
      this.rotVersion = -1;
    }
    if (this.rotVersion !== this.version) {
      const ctx = this.rotCanvas.getContext('2d');
      ctx.save();
      ctx.translate(rw / 2, rh / 2);
      ctx.rotate((this.rotate * Math.PI) / 180);
      ctx.drawImage(raw, -w / 2, -h / 2, w, h);
      ctx.restore();
      this.rotVersion = this.version;
    }
    return this.rotCanvas;
  }

  get width() {
    const [w, h] = this.rawSize;
    return this.rotate % 180 !== 0 ? h : w;
  }

  get height() {
    const [w, h] = this.rawSize;
    return this.rotate % 180 !== 0 ? w : h;
  }

  async setStream(stream, label = '') {
    this.stop();
    this.stream = stream;
    this.label = label;
    const track = stream.getVideoTracks()[0];
    if (!track) return;
    track.addEventListener('ended', () => {
      // A stream that was replaced meanwhile no longer concerns this source.
      if (this.stream !== stream) return;
      this.stop();
      if (this.onEnded) this.onEnded();
    });
    if (typeof MediaStreamTrackProcessor !== 'undefined') {
      const processor = new MediaStreamTrackProcessor({ track, maxBufferSize: 1 });
      const reader = processor.readable.getReader();
      this.reader = reader;
      this.#readFrames(reader);
      return;
    }
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    video.play().catch(() => {});
    this.video = video;
    if (typeof video.requestVideoFrameCallback === 'function') {
      const presented = () => {
        if (this.video !== video) return;
        this.version++;
        video.requestVideoFrameCallback(presented);
      };
      video.requestVideoFrameCallback(presented);
    }
  }

  // Runs while `reader` is this source's reader; every frame replaces (and closes) the previous one.
  async #readFrames(reader) {
    while (this.reader === reader) {
      let result;
      try {
        result = await reader.read();
      } catch {
        return;
      }
      if (result.done) return;
      if (this.reader !== reader) {
        result.value.close();
        return;
      }
      if (this.latest) this.latest.close();
      this.latest = result.value;
      this.version++;
    }
  }

  // Feeds the source from a native capture's buffer. `release` ends that capture (the caller's way of asking
  // the host); stop() calls it once, a later setNative() does not.
  setNative(buffer, label = '', release = null) {
    const gpu = this.native?.gpu ?? this.#gpu;
    // Cleared before stop(): the host already ended the previous capture when it started this one, and
    // releasing it now would stop the new capture.
    this.native = null;
    this.stop();
    this.native = { buf: buffer, u32: new Uint32Array(buffer, 0, HEADER_BYTES / 4), seq: 0, frame: null, gpu, release };
    this.label = label;
  }

  quadroNativo() {
    const n = this.native;
    if (!n) return null;
    // A buffer the host has closed reads as undefined: no new frame.
    const seq = n.u32[word(OFFSET_SEQUENCE)];
    if (!seq || seq === n.seq) return n.frame;
    const slot = n.u32[word(OFFSET_SLOT)];
    const w = n.u32[word(OFFSET_WIDTH)];
    const h = n.u32[word(OFFSET_HEIGHT)];
    const capacity = n.u32[word(OFFSET_CAPACITY)];
    const offset = HEADER_BYTES + slot * capacity;
    // A header that does not describe a frame inside the buffer is not drawn.
    if (!(w >= 2 && h >= 2) || offset + (w * h * 3) / 2 > n.buf.byteLength) return n.frame;
    if (!n.gpu) n.gpu = new NV12NaPlaca();
    this.#gpu = n.gpu;
    n.gpu.desenhar(n.buf, offset, w, h);
    n.seq = seq;
    n.frame = n.gpu.canvas;
    this.version++;
    return n.frame;
  }

  stop() {
    if (this.native) {
      const { release } = this.native;
      this.native = null;
      try {
        const released = release?.();
        if (released && typeof released.catch === 'function') released.catch(() => {});
      } catch {
        // The capture's end does not change what the page does next.
      }
    }
    const reader = this.reader;
    this.reader = null;
    if (reader) {
      try {
        reader.cancel().catch(() => {});
      } catch {
        // Already released.
      }
    }
    if (this.latest) {
      this.latest.close();
      this.latest = null;
    }
    if (this.video) {
      this.video.srcObject = null;
      this.video = null;
    }
    if (this.stream) {
      for (const track of this.stream.getTracks()) track.stop();
      this.stream = null;
    }
  }
}

export function captureCamera(deviceId, fps) {
  const video = { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: fps } };
  if (deviceId) video.deviceId = { exact: deviceId };
  return navigator.mediaDevices.getUserMedia({ audio: false, video });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The studio's own virtual camera ("Velko") and OBS's are never offered: the studio would film its output.
function ownVirtualCamera(label) {
  return /obs virtual camera/i.test(label) || label.toLowerCase() === 'velko';
}

export async function listDevices() {
  const media = navigator.mediaDevices;
  let devices = await media.enumerateDevices();
  const unnamed = () => devices.some((d) => !d.label);
  if (unnamed()) {
    // The engine hides names until access is granted; the host's automatic permission becomes active a
    // few milliseconds after the page has started.
    for (let tryNo = 0; tryNo < LABEL_TRIES && unnamed(); tryNo++) {
      if (tryNo > 0) await sleep(LABEL_WAIT_MS);
      try {
        const stream = await media.getUserMedia({ video: true, audio: true });
        for (const track of stream.getTracks()) track.stop();
      } catch {
        // Refused or no device: the names stay hidden.
      }
      devices = await media.enumerateDevices();
    }
  }
  return {
    cameras: devices.filter((d) => d.kind === 'videoinput' && !ownVirtualCamera(d.label)),
    mics: devices.filter((d) => d.kind === 'audioinput' && d.deviceId !== 'communications'),
  };
}
